/*
 * Drives the sensor through fixed register operation sequences and named field writes, all sent
 * through register_access_. The four sequences are built on first use and kept for the life of the
 * process. init resets the device by applying the stop, power-down and bring-up sequences in that
 * order, then sets the temperature, mirror, LIFO and time-base fields and marks the sensor
 * initialized. startStreaming requires that mark; stopStreaming does not.
 */
#include <quorvix/hal/sensor/imx6x6_sensor.h>

#include <quorvix/base/logging/logger.h>

#include "hal/register/microsecond_sleep.h"

#include <vector>

namespace quorvix {

namespace {
// A close may run on the camera closer's thread while the process ends: the
// sequences are never destroyed, so exit handlers cannot free them under it.

// Bring-up, applied after the stop and destroy sequences.
const std::vector<RegisterOperation>& initSequence() {
    // Built once on the first call, which C++11 makes thread-safe for function-local statics, and
    // returned by reference. The DELAY entries add up to just over 2.5 s, so init blocks at least
    // that long.
    static const auto* const operations = new std::vector<RegisterOperation>{
        {WRITE, 0x1C, 0x1, 0, 0},
        {DELAY, 0, 0, 0, 1000000},
        {WRITE, 0x400004, 0x1, 0, 0},
        {DELAY, 0, 0, 0, 500000},
        {WRITE, 0x400004, 0x0, 0, 0},
        {DELAY, 0, 0, 0, 1000000},
        {WRITE, 0xB000, 0x158, 0, 0},  // mipi_csi/mipi_control
        {DELAY, 0, 0, 0, 300},
        {WRITE, 0xB044, 0x0, 0, 0},
        {WRITE, 0xB004, 0xA, 0, 0},
        {WRITE, 0xB040, 0x0, 0, 0},
        {WRITE, 0xB0C8, 0x0, 0, 0},
        {WRITE, 0xB040, 0x0, 0, 0},
        {WRITE, 0xB040, 0x0, 0, 0},
        {WRITE, 0x0, 0x4F006442, 0, 0},
        {WRITE, 0x0, 0xF006442, 0, 0},
        {WRITE, 0xB8, 0x400, 0, 0},
        {WRITE, 0xB8, 0x400, 0, 0},
        {WRITE, 0xB07C, 0x0, 0, 0},
        {WRITE, 0xB074, 0x2, 0, 0},
        {WRITE, 0xB078, 0xA0, 0, 0},
        {WRITE, 0xC0, 0x110, 0, 0},
        {WRITE, 0xC0, 0x210, 0, 0},
        {WRITE, 0xB120, 0x1, 0, 0},
        {WRITE, 0xE120, 0x0, 0, 0},
        {WRITE, 0xB068, 0x4, 0, 0},
        {WRITE, 0xB07C, 0x1, 0, 0},
        {DELAY, 0, 0, 0, 10},
        {WRITE, 0xB07C, 0x3, 0, 0},
        {DELAY, 0, 0, 0, 1000},
        {WRITE, 0xB8, 0x401, 0, 0},
        {WRITE, 0xB8, 0x409, 0, 0},
        {WRITE, 0x0, 0x4F006442, 0, 0},
        {WRITE, 0x0, 0x4F00644A, 0, 0},
        {WRITE, 0xB080, 0x77, 0, 0},
        {WRITE, 0xB084, 0xF, 0, 0},
        {WRITE, 0xB088, 0x37, 0, 0},
        {WRITE, 0xB08C, 0x37, 0, 0},
        {WRITE, 0xB090, 0xDF, 0, 0},
        {WRITE, 0xB094, 0x57, 0, 0},
        {WRITE, 0xB098, 0x37, 0, 0},
        {WRITE, 0xB09C, 0x67, 0, 0},
        {WRITE, 0xB0A0, 0x37, 0, 0},
        {WRITE, 0xB0A4, 0x2F, 0, 0},
        {WRITE, 0xB0AC, 0x28, 0, 0},
        {WRITE, 0xB0CC, 0x1, 0, 0},
        {WRITE, 0xB000, 0x2F8, 0, 0},  // mipi_csi/mipi_control
        {WRITE, 0xB004, 0x8A, 0, 0},
        {WRITE, 0xB01C, 0x30, 0, 0},
        {WRITE, 0xB020, 0x2000, 0, 0},  // mipi_csi/mipi_packet_size
        {WRITE, 0xB02C, 0xFF, 0, 0},  // mipi_csi/mipi_line_blanking
        {WRITE, 0xB030, 0x3E80, 0, 0},  // mipi_csi/mipi_frame_blanking
        {WRITE, 0xB028, 0xFA0, 0, 0},  // mipi_csi/mipi_frame_period
        {WRITE, 0xA000, 0xB0501, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA008, 0x2405, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA004, 0xB0501, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA020, 0x150, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xB040, 0x7, 0, 0},
        {WRITE, 0xB064, 0x6, 0, 0},
        {WRITE, 0xB040, 0xF, 0, 0},
        {DELAY, 0, 0, 0, 100},
        {WRITE, 0xB004, 0x8A, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xB0C8, 0x3, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xB044, 0x1, 0, 0},
        {WRITE, 0xB000, 0x2F9, 0, 0},  // mipi_csi/mipi_control
        {WRITE, 0x7008, 0x1, 0, 0},
        {WRITE, 0x7000, 0x70001, 0, 0},  // edf/pipeline_control
        {WRITE, 0x8000, 0x1E085, 0, 0},  // eoi/Reserved_8000
        {WRITE, 0x9008, 0x644, 0, 0},  // ro/time_base_ctrl
        {WRITE, 0x4, 0xF0005042, 0, 0},  // roi_ctrl
        {WRITE, 0x18, 0x200, 0, 0},  // spare0
        {WRITE, 0x1014, 0x11A1504D, 0, 0},  // bias/bias_diff
        {WRITE, 0x9004, 0x0, 0, 0},  // ro/ro_fsm_ctrl
        {DELAY, 0, 0, 0, 1000},
        {WRITE, 0x9000, 0x200, 0, 0},  // ro/readout_ctrl
    };
    return *operations;
}

// Starts the event output.
const std::vector<RegisterOperation>& startSequence() {
    // The masked writes here and in stopSequence read the register first and change only the
    // masked bits, so what earlier writes left outside the mask is kept across start and stop.
    static const auto* const operations = new std::vector<RegisterOperation>{
        {WRITE, 0xB000, 0x2F9, 0, 0},  // mipi_csi/mipi_control
        {WRITE, 0x9028, 0x0, 0, 0},  // ro/ro_ctrl
        {MASKED_WRITE, 0x9008, 0x645, 0x1, 0},  // ro/time_base_ctrl
        {WRITE, 0x2C, 0x22C724, 0, 0},
        {MASKED_WRITE, 0x4, 0xF0005442, 0x400, 0},  // roi_ctrl
    };
    return *operations;
}

// Stops the event output; also the first step of the bring-up.
const std::vector<RegisterOperation>& stopSequence() {
    // Applied alone by stopStreaming and as the first step of init. Its two delays total 1300 µs.
    static const auto* const operations = new std::vector<RegisterOperation>{
        {MASKED_WRITE, 0x4, 0xF0005042, 0x400, 0},  // roi_ctrl
        {WRITE, 0x2C, 0x22C324, 0, 0},
        {WRITE, 0x9028, 0x2, 0, 0},  // ro/ro_ctrl
        {DELAY, 0, 0, 0, 1000},
        {MASKED_WRITE, 0x9008, 0x644, 0x1, 0},  // ro/time_base_ctrl
        {WRITE, 0xB000, 0x2F8, 0, 0},  // mipi_csi/mipi_control
        {DELAY, 0, 0, 0, 300},
    };
    return *operations;
}

// Powers the analog parts down; applied by the bring-up after the stop sequence.
const std::vector<RegisterOperation>& destroySequence() {
    // Only init applies it. Its delays total 2000 µs.
    static const auto* const operations = new std::vector<RegisterOperation>{
        {WRITE, 0x70, 0x400008, 0, 0},
        {WRITE, 0x6C, 0xEE47114, 0, 0},
        {DELAY, 0, 0, 0, 500},
        {WRITE, 0xA00C, 0x20400, 0, 0},
        {DELAY, 0, 0, 0, 500},
        {WRITE, 0xA010, 0x8068, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0x1104, 0x0, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA020, 0x50, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA004, 0xB0500, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA008, 0x2404, 0, 0},
        {DELAY, 0, 0, 0, 200},
        {WRITE, 0xA000, 0xB0500, 0, 0},
        {WRITE, 0xB044, 0x0, 0, 0},
        {WRITE, 0xB004, 0xA, 0, 0},
        {WRITE, 0xB040, 0xE, 0, 0},
        {WRITE, 0xB0C8, 0x0, 0, 0},
        {WRITE, 0xB040, 0x6, 0, 0},
        {WRITE, 0xB040, 0x4, 0, 0},
        {WRITE, 0x0, 0x4F006442, 0, 0},
        {WRITE, 0x0, 0xF006442, 0, 0},
        {WRITE, 0xB8, 0x401, 0, 0},
        {WRITE, 0xB8, 0x400, 0, 0},
        {WRITE, 0xB07C, 0x0, 0, 0},
    };
    return *operations;
}

}  // namespace

Imx6x6Sensor::~Imx6x6Sensor() = default;

// Returns -1 without touching the device when register_access_ is unset. Otherwise it sets
// initialized_ and returns 0 whatever the sequences and field writes report.
int Imx6x6Sensor::init(std::shared_ptr<Interface> /*interface*/) {
    if (!register_access_) {
        Logger::Instance().error(__FILE__, __LINE__, "Imx6x6Sensor init failed! No register controller provided!");
        return -1;
    }
    applyRegisterOperationSequence(stopSequence());
    applyRegisterOperationSequence(destroySequence());
    applyRegisterOperationSequence(initSequence());
    temperatureInit();
    controlIphMirror(true);
    sleepMicroseconds(1000);
    controlLifo(true, true, true);
    // Passing false and true selects the internal time base: time_base_mode and
    // external_mode_enable get 0, external_mode gets 1, and dig_pad2_ctrl is not written.
    timeBaseConfig(false, true);
    initialized_ = true;
    return 0;
}

// Checks initialized_ before register_access_, so an uninitialized sensor reports that first. A
// failed start operation makes it return -1, but the operations before and after it have still
// been applied.
int Imx6x6Sensor::startStreaming() {
    if (!initialized_) {
        Logger::Instance().error(__FILE__, __LINE__, "Please initialize the Imx6x6Sensor first!");
        return -1;
    }
    if (!register_access_) {
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Imx6x6Sensor startStreaming failed! No register controller provided!");
        return -1;
    }
    // Without every step the sensor may not stream at all: the camera must not report a start.
    if (!applyRegisterOperationSequence(startSequence())) {
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Imx6x6Sensor startStreaming failed! The start sequence did not reach the device");
        return -1;
    }
    return 0;
}

int Imx6x6Sensor::stopStreaming() {
    if (!register_access_) {
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Imx6x6Sensor stopStreaming failed! No register controller provided!");
        return -1;
    }
    // Failures in the stop sequence are not reported; 0 is returned once register access exists.
    applyRegisterOperationSequence(stopSequence());
    return 0;
}

int Imx6x6Sensor::getRawEventSizeBytes() const { return 2; }

// Enables the ADC and its clock, then the temperature buffers with 100 µs pauses, and finally
// turns the ADC clock off again while leaving adc_en set.
void Imx6x6Sensor::temperatureInit() {
    writeRegisterField("adc_control", "adc_en", 1);
    writeRegisterField("adc_control", "adc_clk_en", 1);
    writeRegisterField("adc_misc_ctrl", "adc_buf_cal_en", 1);
    sleepMicroseconds(100);
    writeRegisterField("temp_ctrl", "temp_buf_en", 1);
    writeRegisterField("temp_ctrl", "temp_buf_cal_en", 1);
    sleepMicroseconds(100);
    writeRegisterField("adc_control", "adc_clk_en", 0);
}

// When both flags are set, lifo_en and then lifo_out_en are enabled with 1 ms after each. When
// only one is set, only its own bit is set and the other is left as it was. When neither is set,
// both are cleared. lifo_cnt_en is written in every case.
void Imx6x6Sensor::controlLifo(bool enable, bool output_enable, bool counter_enable) {
    if (enable && output_enable) {
        writeRegisterField("lifo_ctrl", "lifo_en", 1);
        sleepMicroseconds(1000);
        writeRegisterField("lifo_ctrl", "lifo_out_en", 1);
        sleepMicroseconds(1000);
    } else if (enable) {
        writeRegisterField("lifo_ctrl", "lifo_en", 1);
    } else if (output_enable) {
        writeRegisterField("lifo_ctrl", "lifo_out_en", 1);
    } else {
        writeRegisterField("lifo_ctrl", "lifo_en", 0);
        writeRegisterField("lifo_ctrl", "lifo_out_en", 0);
    }
    writeRegisterField("lifo_ctrl", "lifo_cnt_en", counter_enable);
}

void Imx6x6Sensor::controlIphMirror(bool enable) {
    writeRegisterField("iph_mirr_ctrl", "iph_mirr_en", enable);
    sleepMicroseconds(20);
    writeRegisterField("iph_mirr_ctrl", "iph_mirr_amp_en", enable);
    sleepMicroseconds(20);
}

// Reserved_10_4 gets 100 on every call. pad_sync is written only for an external time base: 12 for
// master and 15 otherwise.
void Imx6x6Sensor::timeBaseConfig(bool external, bool master) {
    writeRegisterField("ro/time_base_ctrl", "time_base_mode", external);
    writeRegisterField("ro/time_base_ctrl", "external_mode", master);
    writeRegisterField("ro/time_base_ctrl", "external_mode_enable", external);
    writeRegisterField("ro/time_base_ctrl", "Reserved_10_4", 100);
    if (external) writeRegisterField("dig_pad2_ctrl", "pad_sync", master ? 12 : 15);
}

}  // namespace quorvix
