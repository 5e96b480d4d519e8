#pragma once

/* C API of the simulated camera's firmware updater (see sim_updater.h), for
 * ctypes. Devices are named as in usb_sim_c.h; functions answer -1 for an
 * unknown device or one without an updater. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int qvxsim_install_updater(int device);
int qvxsim_updater_set_identity(int device, const uint8_t* bytes, int length);
int qvxsim_updater_set_erase_polls(int device, int polls);
int qvxsim_updater_set_reenumeration_delay_ms(int device, int ms);
/* word < 0: the version in the flashed image. */
int qvxsim_updater_set_version_after_reset(int device, int64_t word);
int qvxsim_updater_corrupt_read(int device, uint32_t offset);
/* step: 0 identity, 1 status, 2 erase, 3 write, 4 read, 5 reset; kind: 0 error,
 * 1 short, 2 unplug, 3 ignore, 4 busy (the UpdaterFaultKind values in order). */
int qvxsim_updater_inject_fault(int device, int step, int kind, int arg, int skip, int times);
int qvxsim_updater_clear_faults(int device);
/* Answers the number of bytes copied. */
int qvxsim_updater_read_flash(int device, uint32_t offset, uint8_t* bytes, int length);
int qvxsim_updater_request_count(int device);
int qvxsim_updater_request(int device, int index, int* step, uint16_t* value, uint16_t* windex, uint16_t* length,
                           int* result);
int qvxsim_updater_resets(int device);

#ifdef __cplusplus
}
#endif
