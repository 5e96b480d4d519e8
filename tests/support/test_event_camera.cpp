/*
 * Gives the test camera a fixed description, an EVT 3.0 format of 1280 x 720, and a bringUp that
 * builds a fake sensor, a source, a decoder and a pipeline and hands the pipeline to the base
 * camera through replacePipeline. The recording counters read the base camera's recorder_.
 */
#include "support/test_event_camera.h"

#include <quorvix/hal/data_stream/decoder_factory.h>

#include "driver/camera/base/recording_writer.h"

#include <memory>
#include <utility>

namespace quorvix::test {

TestEventCamera::TestEventCamera(CameraDescription description) : EventCamera(std::move(description)) {}

// As every camera class that is instantiated: the last report runs while the whole object exists.
TestEventCamera::~TestEventCamera() { endOfLife(); }

CameraDescription TestEventCamera::defaultDescription() {
    CameraDescription description;
    description.serial = "TEST0001";
    description.product = "Test camera";
    description.manufacturer = "Quorvix";
    description.interface_type = InterfaceType::MIPI;
    return description;
}

RawEventStreamFormat TestEventCamera::getRawEventStreamFormat() {
    return RawEventStreamFormat("EVT3;height=720;width=1280");
}

bool TestEventCamera::bringUp() {
    // Once inited_ is set, repeat calls return at once and keep the existing pipeline.
    if (inited_) return true;
    sensor_ = std::make_unique<FakeSensor>();
    sensor_->init(nullptr);
    auto pipeline = std::make_unique<DataPipeline>("event_camera_pipeline");
    if (make_source_) {
        // A source from make_source_ is not a MemoryDataTransfer, so source_ is cleared and
        // source() returns null.
        source_ = nullptr;
        pipeline->setSource(make_source_());
    } else {
        auto source = std::make_unique<MemoryDataTransfer>(static_cast<uint32_t>(buffer_size_), 10);
        source_ = source.get();
        // on_init_ sees the source before the pipeline takes it, so a feed or an armed fault is in
        // place before any start.
        if (on_init_) on_init_(*source_);
        pipeline->setSource(std::move(source));
    }
    pipeline->setDecoder(DecoderFactory::createUniqueDecoder(getRawEventStreamFormat()));
    replacePipeline(std::move(pipeline));
    inited_ = true;
    return true;
}

size_t TestEventCamera::recordQueuePeak() { return recorder_->queuePeak(); }

size_t TestEventCamera::recordSpares() { return recorder_->spares(); }

}  // namespace quorvix::test
