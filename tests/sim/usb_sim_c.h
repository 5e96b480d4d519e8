#pragma once

/* C API of the simulated camera, for ctypes. Devices are named by the id that
 * qvxsim_add_* returns. Functions answering int answer -1 for an unknown
 * device. Strings returned stay valid until the next call from the same thread. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 while libusb contexts are still alive. */
int qvxsim_reset(void);
/* model: 0 EVK4, 1 EVK5, 2 Halo, 3 DEZ3, 4 Zarvo Vision S1. */
int qvxsim_add_camera(int model, const char* serial);
int qvxsim_add_foreign(uint16_t vendor_id, uint16_t product_id);
int qvxsim_device_count(void);

int qvxsim_unplug(int device);
int qvxsim_replug(int device);
/* Moves the device to that position of the bus (clamped to its end). */
int qvxsim_move_device(int device, int position);
int qvxsim_set_serial_text(int device, const char* serial);
int qvxsim_set_serial_number(int device, uint64_t number);
int qvxsim_set_firmware_version(int device, uint32_t word);

int qvxsim_peek(int device, uint32_t address, uint32_t* value);
int qvxsim_poke(int device, uint32_t address, uint32_t value);
int qvxsim_reset_registers(int device);
/* kind 0 read / 1 write, path 0 frame / 1 vendor. Answers the log length. */
int qvxsim_access_log_size(int device);
int qvxsim_access_log_entry(int device, int index, int* kind, int* path, uint32_t* address, uint32_t* value);
int qvxsim_clear_access_log(int device);
/* Forgets the control frames and setups recorded so far (they grow with every
 * register access, which a long run of bring-ups would count as its own). */
int qvxsim_clear_request_logs(int device);
/* The sensor's status bit `flag` (0 window done, 1 trail filter init done,
 * 2 anti-flicker init done) sets after `reads` reads; reads < 0: never. */
int qvxsim_set_flag_rule(int device, int flag, int reads);

/* kind: the FrameFaultKind values in order (0 SendError ... 14 UnplugAfterSend).
 * command / address < 0: any. times < 0: for ever. */
int qvxsim_inject_frame_fault(int device, int kind, int64_t arg, int64_t command, int64_t address, int skip,
                              int times);
/* kind 0 error (arg = libusb code), 1 short (arg = bytes); request < 0: any. */
int qvxsim_inject_control_fault(int device, int kind, int arg, int request, int skip, int times);
int qvxsim_set_probe_fails(int device, int fails);
int qvxsim_set_open_error(int device, int code);
int qvxsim_set_claim_error(int device, int interface_number, int code);
int qvxsim_clear_faults(int device);
void qvxsim_set_init_error(int code, int times);

int qvxsim_push_data(int device, uint8_t endpoint, const uint8_t* bytes, int length);

/* The rotating bar of sim_scene.h on the device's data endpoint 0x82 while its
 * sensor streams, in place of an earlier scene; trigger_period_us 0: no
 * trigger edges. It plays until stopped or the bus is reset. */
int qvxsim_play_scene(int device, double events_per_second, double turns_per_second, uint32_t trigger_period_us);
int qvxsim_stop_scene(int device);
/* What the scene last played on the device sent and lost (SceneStats of
 * sim_scene.h); any pointer may be null. -1 when no scene was played there. */
int qvxsim_scene_stats(int device, uint64_t* events_sent, uint64_t* events_dropped, uint64_t* first_us,
                       uint64_t* last_us, uint64_t* stream_events_sent, uint64_t* stream_events_dropped);
/* The events a scene of this rate draws in the microseconds first_us to
 * last_us of a stream (sceneEventsIn of sim_scene.h). */
uint64_t qvxsim_scene_events_in(double events_per_second, uint64_t first_us, uint64_t last_us);

int qvxsim_live_contexts(void);
int qvxsim_open_handles(void);
int qvxsim_violation_count(void);
const char* qvxsim_violation(int index);
void qvxsim_clear_violations(void);
/* Empty when clean (see quorvix::sim::checkClean). */
const char* qvxsim_check_clean(void);

#ifdef __cplusplus
}
#endif
