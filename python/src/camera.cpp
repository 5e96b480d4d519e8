// ICamera: an opened camera, shared with the camera service. The library's
// threading contract (include/quorvix/driver/camera/base/i_camera.h) holds;
// the binding differs from it only where Python needs it to:
//
//   - Calls that wait for a camera thread (the lifecycle, the recording, the
//     registrations, the configuration files, get_next_batch) run with the
//     interpreter lock released, since the camera's threads take it to call
//     Python; the exit hook waits for them before the interpreter finalises.
//     The rest keep the lock. Of those, is_connected alone asks the device:
//     its control transfer holds every other Python thread for the wire time.
//   - Those calls from several Python threads into one camera take turns on
//     the camera's guard, also where the library would let them overlap;
//     EvCameraService.open takes the guards of every camera of its serial, so
//     init runs as the only caller. A registration from a callback of another
//     camera takes no guard: a stop holds it while it waits for a callback
//     that may be registering on that other camera, whose stop waits the
//     same way. is_connected, the tool look-ups, the
//     description, the size and the batching setters take no guard:
//     is_connected answers beside an init, on the link of that moment.
//   - From any callback of the camera, every guarded call raises RuntimeError
//     (the library logs and answers false for some, and lets the last
//     statistics report call the camera): the last report runs on the thread
//     that is in stop and holds the guard, which a call from it would wait for
//     for ever. Registrations are refused there too.
//   - get_next_batch waits in short slices on a thread of its own, so that
//     Ctrl-C reaches the caller; it answers None once no batch can come:
//     before the first start, after close, after an ended stream, and after
//     stop once the batches queued before it are taken (the library answers
//     empty batches there).
//   - Every method refuses a camera inherited through a fork, and a tool
//     taken from it.
#include "bindings.h"

#include "batch_waiter.h"
#include "event_arrays.h"
#include "interpreter_events.h"
#include "object_guards.h"
#include "path_argument.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/i_camera.h>

#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::python {
namespace {

using CameraPtr = std::shared_ptr<ICamera>;

void refuseInOwnCallback(const ICamera& camera, const char* method) {
    if (CallbackScope::insideCallbackOf(&camera)) {
        throw std::runtime_error(std::string("ICamera.") + method +
                                 " cannot be called from a callback of the same camera");
    }
}

void refuseInherited(const CameraPtr& camera) { refuseInheritedCamera(camera); }

// A tool that Python holds refuses in a forked child as its camera does.
std::shared_ptr<CameraTool> holdTool(std::shared_ptr<CameraTool> tool) { return holdWithoutLock(std::move(tool)); }

// Runs fn with the interpreter lock held.
template <typename Fn>
auto held(const CameraPtr& camera, Fn&& fn) {
    refuseInherited(camera);
    return fn();
}

// Runs fn without the interpreter lock, as the only caller into this camera.
template <typename Fn>
auto exclusive(const CameraPtr& camera, const char* method, Fn&& fn) {
    refuseInherited(camera);
    refuseInOwnCallback(*camera, method);
    auto guard = guardOf(camera);
    return withoutLock([&] {
        std::lock_guard<std::mutex> lock(*guard);
        return fn();
    });
}

// Runs a registration or an unregister without the interpreter lock: as the
// only caller from an application thread, beside any call from a callback.
template <typename Fn>
auto registering(const CameraPtr& camera, const char* method, Fn&& fn) {
    if (!CallbackScope::insideAnyCallback()) return exclusive(camera, method, std::forward<Fn>(fn));
    refuseInherited(camera);
    refuseInOwnCallback(*camera, method);
    return withoutLock(fn);
}

// A batching mode chosen here makes a false answer of get_next_batch mean that no batch can come.
template <typename Setter>
void chooseBatching(const CameraPtr& camera, Setter setter, uint64_t n) {
    held(camera, [&] {
        batchWaiterOf(camera)->chooseBatching();
        ((*camera).*setter)(n);
    });
}

// The longest that a wait for a batch keeps signals such as Ctrl-C waiting.
constexpr std::chrono::milliseconds kSignalSlice{20};

// None once no batch can come: before the first start (a batching mode
// chosen), the stream ended, the camera was closed (or went away) before the
// call, or it was stopped and the batches queued before the stop are taken. The call that a close wakes keeps its empty array. An
// empty array with batching off.
std::optional<py::array> nextBatch(const CameraPtr& camera) {
    refuseInherited(camera);
    // Waiting here for a batch that this very thread has to deliver would never end.
    refuseInOwnCallback(*camera, "get_next_batch");
    std::shared_ptr<BatchWaiter> waiter = batchWaiterOf(camera);
    // A wait given up on must not keep the Python object alive: its last release closes the camera.
    const std::shared_ptr<ICamera> library = libraryShareOf(camera);
    // Before the first start the library answers empty batches at once, for ever.
    if (waiter->batchingChosen() && !waiter->everStarted()) return std::nullopt;
    // A camera being closed or closed answers empty batches for ever.
    const bool closed = closeAsked(camera);
    std::vector<Event2D> batch;
    BatchWaiter::Outcome outcome = BatchWaiter::Outcome::kBatch;
    while (!withoutLock([&] {
        waiter->ask(library);
        return waiter->take(batch, outcome, kSignalSlice);
    })) {
        // A handler that raises ends the wait; the batch being waited for is kept for the next call.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (outcome == BatchWaiter::Outcome::kNoneQueued) return std::nullopt;
    if (outcome == BatchWaiter::Outcome::kFalse || batch.empty()) {
        // One gone from the bus hands out what it queued, then empty batches
        // for ever. Asked only here, and without the interpreter lock: the
        // question is a control transfer. The call that a close woke keeps
        // its empty array.
        const bool gone =
            closed || (!closeAsked(camera) && !withoutLock([&] { return library->isConnected(); }));
        if (gone) return std::nullopt;
        if (outcome == BatchWaiter::Outcome::kFalse) {
            if (waiter->batchingChosen()) return std::nullopt;
            return empty_event_array();
        }
    }
    py::array events = events_to_array(batch.data(), batch.data() + batch.size());
    waiter->giveBack(std::move(batch));
    return events;
}

// Hands `callable` to the library as the callback that `registration` takes,
// as the only caller into the camera; `toPython` makes its argument from the
// library's.
template <typename LibraryCallback, typename ToPython, typename Register>
auto registerPython(const CameraPtr& camera, const char* method, py::function callable, ToPython toPython,
                    Register&& registration) {
    refuseInherited(camera);
    const void* owner = camera.get();
    PythonCallback wrapped = make_python_callback(std::move(callable), owner);
    LibraryCallback callback = [wrapped, owner, toPython](const auto&... arguments) {
        invokePython(wrapped, owner, [&] { return toPython(arguments...); });
    };
    // A callback that this one replaces is released here, without the lock; its deleter takes it.
    return registering(camera, method, [&] { return registration(std::move(callback)); });
}

uint32_t registerEvents(const CameraPtr& camera, py::function callable, bool copy, const char* method) {
    auto registration = [&](ICamera::EventBatchCallback cb) {
        return camera->registerEventBatchCallback(std::move(cb));
    };
    if (copy) {
        return registerPython<ICamera::EventBatchCallback>(
            camera, method, std::move(callable),
            [](Event2D* first, Event2D* last) { return events_to_array(first, last); }, registration);
    }
    return registerPython<ICamera::EventBatchCallback>(
        camera, method, std::move(callable), [](Event2D* first, Event2D* last) { return events_view(first, last); },
        registration);
}

constexpr const char* kNextBatchDoc =
    "Get next event batch as structured numpy array with fields: x, y, polarity, timestamp. None once no batch "
    "can come: before the first start, after stop, once the batches queued before it are taken (until the next "
    "start), after the stream ended, and on a camera closed before the call (a call waiting when another thread "
    "closes the camera returns an empty array)";
constexpr const char* kCopyDoc =
    "Register event batch callback (copy). The events array is an owning copy and may be safely stored or used "
    "outside the callback. Returns callback id.";
constexpr const char* kNoCopyDoc =
    "Register event batch callback (no-copy). The events array is a read-only zero-copy view into the SDK buffer. "
    "It is only valid inside the callback; storing it and accessing it afterwards is undefined behaviour and may "
    "crash the process. Returns the same callback id as the copy variant.";

}  // namespace

void bindCamera(CameraClass& cls) {
    cls.def(
           "is_connected",
           [](const CameraPtr& self) { return held(self, [&] { return self->isConnected(); }); },
           "Check if the camera is physically connected")
        .def(
            "get_description", [](const CameraPtr& self) { return held(self, [&] { return self->getDescription(); }); },
            "Get camera description")
        .def(
            "register_event_batch_callback",
            [](const CameraPtr& self, py::function callback) {
                return registerEvents(self, std::move(callback), true, "register_event_batch_callback");
            },
            py::arg("callback"), kCopyDoc)
        .def(
            "register_event_batch_callback_nocopy",
            [](const CameraPtr& self, py::function callback) {
                return registerEvents(self, std::move(callback), false, "register_event_batch_callback_nocopy");
            },
            py::arg("callback"), kNoCopyDoc)
        .def(
            "unregister_event_batch_callback",
            [](const CameraPtr& self, uint32_t callback_id) {
                return registering(self, "unregister_event_batch_callback",
                                 [&] { return self->unregisterEventBatchCallback(callback_id); });
            },
            py::arg("callback_id"), "Unregister event batch callback by id")
        .def(
            "register_trigger_in_callback",
            [](const CameraPtr& self, py::function callback) {
                return registerPython<ICamera::TriggerInCallback>(
                    self, "register_trigger_in_callback", std::move(callback),
                    [](const EventTriggerIn& trigger) { return py::cast(trigger); },
                    [&](ICamera::TriggerInCallback cb) { return self->registerTriggerInCallback(std::move(cb)); });
            },
            py::arg("callback"), "Register trigger-in callback, returns callback id")
        .def(
            "unregister_trigger_in_callback",
            [](const CameraPtr& self, uint32_t callback_id) {
                return registering(self, "unregister_trigger_in_callback",
                                 [&] { return self->unregisterTriggerInCallback(callback_id); });
            },
            py::arg("callback_id"), "Unregister trigger-in callback by id")
        .def(
            "set_statistics_callback",
            [](const CameraPtr& self, std::optional<py::function> callback) {
                if (!callback) {
                    // None removes the callback, as an empty function does in C++.
                    registering(self, "set_statistics_callback", [&] { self->setStatisticsCallback({}); });
                    return;
                }
                registerPython<ICamera::StatisticsCallback>(
                    self, "set_statistics_callback", std::move(*callback),
                    [](const EvCameraStatisticInfo& info) { return py::cast(info); },
                    [&](ICamera::StatisticsCallback cb) { self->setStatisticsCallback(std::move(cb)); });
            },
            py::arg("callback"), "Set statistics callback")
        .def("get_next_batch", &nextBatch,
            kNextBatchDoc)
        .def(
            "set_batch_events_num",
            [](const CameraPtr& self, uint64_t n) { chooseBatching(self, &ICamera::setBatchEventsNum, n); },
            py::arg("n"), "Set the number of events per batch")
        .def(
            "set_batch_events_time",
            [](const CameraPtr& self, uint64_t n) { chooseBatching(self, &ICamera::setBatchEventsTime, n); },
            py::arg("n"), "Set the time interval (us) for event batching")
        .def(
            "start",
            [](const CameraPtr& self) {
                refuseInherited(self);
                std::shared_ptr<BatchWaiter> waiter = batchWaiterOf(self);
                return exclusive(self, "start", [&] {
                    const bool started = self->start();
                    if (started) waiter->started();
                    return started;
                });
            },
            "Start the camera (returns true on success)")
        .def(
            "stop",
            [](const CameraPtr& self) {
                refuseInherited(self);
                std::shared_ptr<BatchWaiter> waiter = batchWaiterOf(self);
                return exclusive(self, "stop", [&] {
                    // Before the library's stop, which wakes the waiting calls.
                    waiter->stopAsked();
                    return self->stop();
                });
            },
            "Stop the camera (returns true on success)")
        .def(
            "close",
            [](const CameraPtr& self) {
                refuseInherited(self);
                refuseInOwnCallback(*self, "close");
                noteCloseAsked(self);
                exclusive(self, "close", [&] { return self->close(); });
            },
            "Close the camera and release all resources")
        .def(
            "start_recording",
            [](const CameraPtr& self, const FilePath& file_path) {
                return exclusive(self, "start_recording", [&] { return self->startRecording(file_path.bytes); });
            },
            py::arg("file_path"), "Start recording events to file")
        .def(
            "stop_recording",
            [](const CameraPtr& self) {
                return exclusive(self, "stop_recording", [&] { return self->stopRecording(); });
            },
            "Stop recording events")
        .def(
            "get_width", [](const CameraPtr& self) { return held(self, [&] { return self->getWidth(); }); },
            "Get sensor width in pixels")
        .def(
            "get_height", [](const CameraPtr& self) { return held(self, [&] { return self->getHeight(); }); },
            "Get sensor height in pixels")
        .def(
            "get_tools_info",
            [](const CameraPtr& self) { return held(self, [&] { return self->getToolsInfo(); }); },
            "Get info of all available tools")
        .def(
            "get_tool_info",
            [](const CameraPtr& self, ToolType type) {
                return held(self, [&] { return self->getToolInfo(type); });
            },
            py::arg("type"), "Get tool info by ToolType")
        .def(
            "get_tool",
            [](const CameraPtr& self, ToolType type) {
                return held(self, [&] { return holdTool(self->getTool(type)); });
            },
            py::arg("type"), "Get camera tool by ToolType")
        .def(
            "get_tool_by_name",
            [](const CameraPtr& self, const std::string& tool_name) {
                return held(self, [&] { return holdTool(self->getTool(tool_name)); });
            },
            py::arg("tool_name"), "Get camera tool by name")
        .def(
            "export_camera_config",
            [](const CameraPtr& self, const FilePath& json_file_path) {
                return exclusive(self, "export_camera_config",
                                 [&] { return self->exportCameraConfig(json_file_path.bytes); });
            },
            py::arg("json_file_path"), "Export camera config to JSON file")
        .def(
            "import_camera_config",
            [](const CameraPtr& self, const FilePath& json_file_path) {
                return exclusive(self, "import_camera_config",
                                 [&] { return self->importCameraConfig(json_file_path.bytes); });
            },
            py::arg("json_file_path"), "Import camera config from JSON file");
    closeCamerasAtExit();
    forgetParentAtFork();
}

}  // namespace quorvix::python
