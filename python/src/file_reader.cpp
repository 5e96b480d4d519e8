// EvFileReader: a recording read back on the calling thread. Opening, seeks,
// reads and exports run with the interpreter lock released; a reader is used
// by one call at a time, and a second call (another thread, or a trigger
// callback of the running call) is refused instead of corrupting its state.
#include "bindings.h"

#include "event_arrays.h"
#include "file_reader_handle.h"
#include "path_argument.h"
#include "python_callback.h"
#include "released_call.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvix::python {
namespace {

using Events = std::shared_ptr<std::vector<Event2D>>;

// Marks the handle busy for exactly one call. exchange returns the old flag, so a second caller
// sees true and throws before it reaches the reader. A constructor that throws leaves the first
// call's flag untouched, and the destructor clears it even when the call itself throws.
class BusyScope {
public:
    explicit BusyScope(FileReaderHandle& handle) : handle_(handle) {
        if (handle_.busy.exchange(true)) {
            throw std::runtime_error("EvFileReader is busy: another call on this reader has not returned");
        }
    }
    ~BusyScope() { handle_.busy.store(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    FileReaderHandle& handle_;
};

// Used for short getters, which keep the interpreter lock. Overlapping calls are still refused,
// because BusyScope wraps the reader call.
template <typename Fn>
auto heldCall(FileReaderHandle& handle, Fn&& fn) {
    BusyScope busy(handle);
    return fn(*handle.reader);
}

// The reader call runs in withoutLock, so other Python threads proceed while it works. The busy
// flag stays set across the release, so a thread arriving meanwhile throws instead of entering the
// reader.
template <typename Fn>
auto releasedCall(FileReaderHandle& handle, Fn&& fn) {
    BusyScope busy(handle);
    KeptInterrupt interrupt;
    auto result = withoutLock([&] { return fn(*handle.reader); });
    // This runs only after withoutLock has returned the reader's result. If it raises, the result
    // is dropped, and busy still clears the flag as the stack unwinds.
    interrupt.raiseKept();
    return result;
}

// The reader refills its vector on the next read: the array is a copy, made
// while this call still owns the reader.
template <typename Fn>
py::array readCall(FileReaderHandle& handle, Fn&& fn) {
    // BusyScope is declared first, so it also covers the copy at the end. No other call can refill
    // the reader's vector between the read and the memcpy.
    BusyScope busy(handle);
    KeptInterrupt interrupt;
    Events events = withoutLock([&] { return fn(*handle.reader); });
    interrupt.raiseKept();
    // A null pointer and an empty vector both give a fresh (0,) array. events_to_array never sees
    // a null range.
    if (!events || events->empty()) return empty_event_array();
    // The copy spans data() to data()+size(). For 1000 events that is 16000 bytes, given Event2D's
    // 16-byte layout.
    return events_to_array(events->data(), events->data() + events->size());
}

// The getter reports success through its bool and writes through the reference. On false the call
// gives None, and otherwise a Python int of the uint64 value, with the lock held throughout.
template <typename Get>
py::object valueOrNone(FileReaderHandle& handle, Get&& get) {
    return heldCall(handle, [&](EvFileReader& reader) -> py::object {
        uint64_t value = 0;
        if (!get(reader, value)) return py::none();
        return py::int_(value);
    });
}

}  // namespace

// Every method except the callback registrations goes through heldCall, releasedCall, readCall or
// valueOrNone. Each of those sets the busy flag for the length of its call.
void bindFileReader(FileReaderClass& cls) {
    using H = FileReaderHandle;
    using R = EvFileReader;
    cls.def_static(
           "create_file_reader",
           [](const FilePath& filepath) -> std::unique_ptr<H> {
               // The path is passed as bytes, as FilePath holds it. A null reader from the factory
               // makes create_file_reader return None rather than raise.
               auto reader = EvFileReader::createFileReader(filepath.bytes);
               if (!reader) return nullptr;
               // The handle is made only once a reader exists. Every handle built here therefore
               // holds a non-null reader, and busy starts false.
               auto handle = std::make_unique<H>();
               handle->reader = std::move(reader);
               return handle;
           },
           py::arg("filepath"), "Create a file reader from filepath")
        .def(
            "open", [](H& h) { return releasedCall(h, [](R& r) { return r.open(); }); },
            "Load and index the file (may take time for large files)")
        .def(
            "get_start_time",
            [](H& h) { return valueOrNone(h, [](R& r, uint64_t& v) { return r.getStartTime(v); }); },
            "Get start timestamp (returns None if unavailable)")
        .def(
            "get_end_time", [](H& h) { return valueOrNone(h, [](R& r, uint64_t& v) { return r.getEndTime(v); }); },
            "Get end timestamp (returns None if unavailable)")
        .def(
            "get_event_count",
            [](H& h) { return valueOrNone(h, [](R& r, uint64_t& v) { return r.getEventCount(v); }); },
            "Get total number of events (returns None if unavailable)")
        .def(
            "get_file_metadata",
            [](H& h) {
                // The metadata is copied into a Python object while the busy flag and the lock are
                // held. The reader cannot change it during the conversion.
                return heldCall(h, [](R& r) -> py::object {
                    EvFileInfo info;
                    if (!r.getFileMetadata(info)) return py::none();
                    // A serial number need not be UTF-8: readable with its other bytes escaped.
                    info.serial_number = escapedUtf8(info.serial_number);
                    return py::cast(std::move(info));
                });
            },
            "Get file metadata (returns None if unavailable)")
        .def(
            "is_end_reached", [](H& h) { return heldCall(h, [](R& r) { return r.isEndReached(); }); },
            "Check if all events have been read")
        .def(
            "seek_to_timestamp",
            [](H& h, uint64_t t) { return releasedCall(h, [&](R& r) { return r.seekToTimestamp(t); }); },
            py::arg("t"), "Seek to a specific timestamp")
        .def(
            "seek_to_event_index",
            [](H& h, uint64_t n_event) {
                // Seeks release the lock, like open. Another call on this reader made during the
                // seek is refused, not queued.
                return releasedCall(h, [&](R& r) { return r.seekToEventIndex(n_event); });
            },
            py::arg("n_event"), "Seek to the n-th event")
        .def(
            "get_current_timestamp", [](H& h) { return heldCall(h, [](R& r) { return r.getCurrentTimestamp(); }); },
            "Get timestamp at current position")
        .def(
            "get_current_event_index",
            [](H& h) { return heldCall(h, [](R& r) { return r.getCurrentEventIndex(); }); },
            "Get event index at current position")
        .def(
            "read_events", [](H& h, uint64_t n) { return readCall(h, [&](R& r) { return r.readEvents(n); }); },
            py::arg("n"), "Read n events from current position")
        .def(
            "read_events_from_timestamp",
            [](H& h, uint64_t start, uint64_t n) {
                // The start timestamp and the count are captured by reference. This holds because
                // readCall invokes the lambda before this call returns.
                return readCall(h, [&](R& r) { return r.readEventsFromTimestamp(start, n); });
            },
            py::arg("start"), py::arg("n"), "Read n events starting from a given timestamp")
        .def(
            "read_events_from_event_index",
            [](H& h, uint64_t event_num, uint64_t n) {
                return readCall(h, [&](R& r) { return r.readEventsFromEventIndex(event_num, n); });
            },
            py::arg("event_num"), py::arg("n"), "Read n events starting from the event_num-th event")
        .def(
            "read_events_by_time_interval",
            [](H& h, uint64_t interval) {
                return readCall(h, [&](R& r) { return r.readEventsByTimeInterval(interval); });
            },
            py::arg("interval"), "Read events within a time interval (us) from current position")
        .def(
            "read_events_by_time_interval_from_timestamp",
            [](H& h, uint64_t start, uint64_t interval) {
                return readCall(h, [&](R& r) { return r.readEventsByTimeIntervalFromTimestamp(start, interval); });
            },
            py::arg("start"), py::arg("interval"),
            "Read events within a time interval starting from a given timestamp")
        .def(
            "read_events_by_time_interval_from_event_index",
            [](H& h, uint64_t event_num, uint64_t interval) {
                return readCall(h,
                                [&](R& r) { return r.readEventsByTimeIntervalFromEventIndex(event_num, interval); });
            },
            py::arg("event_num"), py::arg("interval"),
            "Read events within a time interval starting from the event_num-th event")
        .def(
            "export_events_to_raw",
            [](H& h, uint64_t start, uint64_t end, const FilePath& out_file_path) {
                // The export can be long, so it runs without the lock. The output path goes to the
                // reader as bytes, and the start and end bound the exported events.
                return releasedCall(h, [&](R& r) { return r.exportEventsToRaw(start, end, out_file_path.bytes); });
            },
            py::arg("start"), py::arg("end"), py::arg("out_file_path"),
            "Extract event data in [start, end] to output raw file")
        .def(
            "register_trigger_in_callback",
            [](H& h, py::function callback) {
                // The handle's address keys the wrapped callable. The same key goes to
                // invokePython on every edge, tying each invocation to this reader's record.
                const void* owner = &h;
                PythonCallback wrapped = make_python_callback(std::move(callback), owner);
                // The library callback captures wrapped by value, so it lives as long as the
                // reader keeps the std::function. Each edge is cast to Python only inside
                // invokePython's lambda.
                std::function<void(const EventTriggerIn&)> library = [wrapped, owner](const EventTriggerIn& edge) {
                    invokePython(wrapped, owner, [&] { return py::cast(edge); });
                };
                // Not refused while a call runs: the reader takes registrations at any time.
                return withoutLock([&] { return h.reader->registerTriggerInCallback(std::move(library)); });
            },
            py::arg("callback"), "Register trigger-in callback for file reader")
        .def(
            "unregister_trigger_in_callback",
            [](H& h, uint32_t callback_id) {
                // Like registration, this skips BusyScope. A trigger callback can therefore
                // unregister itself while the read that delivered it is still running.
                return withoutLock([&] { return h.reader->unregisterTriggerInCallback(callback_id); });
            },
            py::arg("callback_id"), "Unregister trigger-in callback by id")
        .def(
            "get_width", [](H& h) { return heldCall(h, [](R& r) { return r.getWidth(); }); },
            "Get sensor width in pixels")
        .def(
            "get_height", [](H& h) { return heldCall(h, [](R& r) { return r.getHeight(); }); },
            "Get sensor height in pixels");
}

}  // namespace quorvix::python
