// The IMX636 camera. Its register table is file-local to this unit and handed to
// the register controller when the camera initialises.
#include <quorvix/driver/camera/base/imx636_camera.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/decoder_factory.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>
#include <quorvix/hal/pipeline/data_pipeline.h>
#include <quorvix/hal/register/register_controller.h>
#include <quorvix/hal/sensor/imx6x6_sensor.h>
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>
#include <quorvix/hal/tools/biases/imx636_biases.h>
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>
#include <quorvix/hal/tools/roi/imx636_roi.h>
#include <quorvix/hal/tools/trigger/imx636_sync.h>
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include "hal/register/imx636_register_table.inc"

#include <iterator>
#include <utility>

static_assert(std::size(Imx636RegisterInfos) == 2879, "the IMX636 register table has 2879 entries");

namespace quorvix {

namespace {

constexpr uint32_t kBufferSize = 1048576;
constexpr uint8_t kTransfersInFlight = 10;
constexpr uint32_t kChipIdAddress = 0x14;
constexpr uint32_t kChipId = 0xA0401806;
constexpr uint32_t kSensorStatusAddress = 0xF128;
constexpr uint32_t kSensorFaultBits = 0x3;

}  // namespace

Imx636Camera::Imx636Camera(CameraDescription description) : EventCamera(std::move(description)) {}

// Does nothing when a model destructor has ended the camera already.
Imx636Camera::~Imx636Camera() { endOfLife(); }

// Any thread, beside init and close too: the share taken keeps the link alive while it answers.
bool Imx636Camera::isConnected() const {
    const std::shared_ptr<Interface> current = link();
    return current && current->isConnected();
}

uint16_t Imx636Camera::getWidth() { return kWidth; }

uint16_t Imx636Camera::getHeight() { return kHeight; }

RawEventStreamFormat Imx636Camera::getRawEventStreamFormat() {
    return RawEventStreamFormat("EVT3;height=720;width=1280");
}

bool Imx636Camera::checkSensor() {
    const std::shared_ptr<Interface> current = link();
    if (!current) return false;
    uint32_t chip_id = 0;
    uint32_t status = 0;
    current->readRegister(kChipIdAddress, chip_id);
    current->readRegister(kSensorStatusAddress, status);
    return chip_id == kChipId && (status & kSensorFaultBits) == 0;
}

bool Imx636Camera::bringUp() {
    if (inited_) return true;
    // Only USB has a device link; everything below needs one.
    if (getDescription().interface_type != InterfaceType::USB) {
        Logger::Instance().error(__FILE__, __LINE__, "Unsupported interface type");
        return false;
    }
    if (!openLink()) return false;
    const std::shared_ptr<Interface> current = link();

    register_controller_ = std::make_shared<RegisterController>(
        current, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
    sensor_ = std::make_unique<Imx6x6Sensor>();
    sensor_->register_access_ = register_controller_;
    sensor_->init(current);

    auto pipeline = std::make_unique<DataPipeline>("event_camera_pipeline");
    if (auto usb = std::dynamic_pointer_cast<UsbInterface>(current)) {
        pipeline->setSource(std::make_unique<UsbDataTransfer>(usb, kBufferSize, kTransfersInFlight, EP_DATA_IN_0));
    }
    pipeline->setDecoder(DecoderFactory::createUniqueDecoder(getRawEventStreamFormat()));
    replacePipeline(std::move(pipeline));

    buildTools();
    inited_ = true;
    return true;
}

// A second link to the same device cannot claim the camera interface while the
// first one holds it, so a link that still answers is kept (init after stop).
bool Imx636Camera::openLink() {
    std::shared_ptr<Interface> current = link();
    if (!current || !current->isConnected()) {
        if (current) {
            // The old source must be quiet before its link closes. Tools kept from
            // before would talk to the closed link: they are rebuilt on the new one.
            if (pipeline_) pipeline_->stop();
            current->close();
            clearTools();
        }
        // Held once open: from here on other probes of the model pass it by.
        current = UsbInterface::openUsbInterface(getDescription());
        setLink(current);
        if (!current) return false;
    }
    if (!current->isOpen()) {
        Logger::Instance().error(__FILE__, __LINE__, "USB interface open failed.");
        return false;
    }
    if (!current->isConnected()) {
        Logger::Instance().error(__FILE__, __LINE__, "USB interface is not connected after open.");
        return false;
    }
    return true;
}

// Every constructor runs, with its device accesses, even when the camera keeps
// the tool it already has of that type.
template <typename Tool>
void Imx636Camera::addTool(ToolType type) {
    auto tool = std::make_shared<Tool>(register_controller_);
    if (!hasTool(type)) setTool(type, std::move(tool));
}

void Imx636Camera::buildTools() {
    addTool<Imx636Biases>(ToolType::TOOL_BIAS);
    addTool<Imx636TriggerIn>(ToolType::TOOL_TRIGGER_IN);
    addTool<Imx636AntiFlicker>(ToolType::TOOL_ANTI_FLICKER);
    addTool<Imx636EventRateControl>(ToolType::TOOL_EVENT_RATE_CONTROL);
    addTool<Imx636EventTrailFilter>(ToolType::TOOL_EVENT_TRAIL_FILTER);
    addTool<Imx636ROI>(ToolType::TOOL_ROI);
    addTool<Imx636Sync>(ToolType::TOOL_SYNC);
}

}  // namespace quorvix
