#pragma once

/* C API of the simulated camera's data endpoints (see sim_data_endpoint.h),
 * for ctypes. Devices are named as in usb_sim_c.h; functions answering int
 * answer -1 for an unknown device or generator. Transfer statuses and error
 * codes are libusb's numbers. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* short_packet != 0: the transfer receiving the last byte completes at once. */
int qvxsim_data_push(int device, uint8_t endpoint, const uint8_t* bytes, int64_t length, int short_packet);
int qvxsim_data_push_after(int device, uint8_t endpoint, int delay_ms, const uint8_t* bytes, int64_t length,
                           int short_packet);
int qvxsim_data_zero_length_packet(int device, uint8_t endpoint);
int qvxsim_data_preload_stale(int device, uint8_t endpoint, int64_t count);
int qvxsim_data_pause(int device, uint8_t endpoint);
int qvxsim_data_resume(int device, uint8_t endpoint);
int qvxsim_data_reset(int device, uint8_t endpoint);

/* Generators answer an id (> 0) for qvxsim_data_stop_generator. bytes_per_second
 * 0: every transfer is filled as soon as it is submitted. The buffer is copied. */
int qvxsim_data_start_counter(int device, uint8_t endpoint, uint32_t first, double bytes_per_second, int chunk);
int qvxsim_data_start_buffer(int device, uint8_t endpoint, const uint8_t* bytes, int64_t length, int loop,
                             double bytes_per_second, int chunk);
/* Answers the bytes the generator produced. */
int64_t qvxsim_data_stop_generator(int generator);

int qvxsim_data_fail_at(int device, uint8_t endpoint, uint64_t at_byte, int transfer_status);
int qvxsim_data_fail_now(int device, uint8_t endpoint, int transfer_status);
int qvxsim_data_fail_submissions(int device, uint8_t endpoint, int error_code, int skip, int times);
int qvxsim_data_fail_cancellations(int device, uint8_t endpoint, int error_code, int times);
void qvxsim_fail_event_handling(int error_code, int skip, int times);
/* The device FIFO's size in bytes; the bound on the memory of all transfers in flight. */
int qvxsim_data_set_fifo_capacity(int device, uint8_t endpoint, int64_t bytes);
void qvxsim_set_transfer_memory_limit(uint64_t bytes);
/* Bytes a full FIFO dropped, submissions refused for transfer memory. */
int qvxsim_data_losses(int device, uint8_t endpoint, uint64_t* bytes_dropped, uint64_t* memory_refusals);

/* Any output pointer may be null. */
int qvxsim_data_stats(int device, uint8_t endpoint, uint64_t* bytes_produced, uint64_t* bytes_transferred,
                      uint64_t* stale_transferred, uint64_t* submissions, uint64_t* completions,
                      uint64_t* timeouts, uint64_t* pending);
int qvxsim_data_queued(int device, uint8_t endpoint);
/* Transfers the host cancelled on the endpoint; -1 for an unknown one. A stop cancels those in flight. */
int64_t qvxsim_data_cancellations(int device, uint8_t endpoint);

#ifdef __cplusplus
}
#endif
