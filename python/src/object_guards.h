#pragma once

// What keeps Python threads, library threads and the interpreter's shutdown
// apart for the library objects that run threads (cameras) or own them (the
// camera service). Every function here needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvix {
class EvCameraService;
class ICamera;
}  // namespace quorvix

namespace quorvix::python {

namespace py = pybind11;

class BatchWaiter;

// The deleter of every share that Python holds of a library object. The
// object is let go of with the interpreter lock released: a camera's
// destructor joins threads that may be waiting for that lock. In a process
// forked from the one that made the share it is never let go of: the threads
// it would join and the holders of its locks stayed in the parent.
struct PythonShare {
    std::shared_ptr<void> held;
    unsigned process;  // processGeneration() when the share was made
    void (*afterRelease)(const void* address) noexcept = nullptr;  // interpreter lock held
    void operator()(const void* address) noexcept;
};

// Counts the forks that this process descends from since the module loaded.
unsigned processGeneration();

// True for a share that Python took in the parent of this forked process.
bool madeInParentProcess(const std::shared_ptr<void>& object);

// Raises RuntimeError for a camera, or a tool taken from one, that Python took
// in the parent of this forked process.
void refuseInheritedCamera(const std::shared_ptr<void>& object);

// The library's own share behind a Python share, the one that a library
// thread may hold without keeping the Python object alive.
template <typename T>
std::shared_ptr<T> libraryShareOf(const std::shared_ptr<T>& object) {
    const auto* share = std::get_deleter<PythonShare>(object);
    return share != nullptr ? std::static_pointer_cast<T>(share->held) : object;
}

// A holder for Python that shares `object` (see PythonShare).
template <typename T>
std::shared_ptr<T> holdWithoutLock(std::shared_ptr<T> object);

// As holdWithoutLock, and the camera is closed when the interpreter exits
// (before it shuts down, while its threads can still finish their callbacks).
std::shared_ptr<ICamera> holdCamera(std::shared_ptr<ICamera> camera);

// The same for a camera service.
std::shared_ptr<EvCameraService> holdService(std::shared_ptr<EvCameraService> service);

// True when no library object and no call in progress shares the camera:
// only its Python object, and the services that Python holds, keep it alive.
bool heldByPythonAlone(const ICamera& camera);

// The Python camera that the service handed out (None: nothing), kept by the
// service's Python object while the service's map holds the camera.
void handedOut(const EvCameraService& service, py::object camera);
// After a refresh of the service: the cameras that its map dropped are let go of.
void forgetDropped(const EvCameraService& service);
// The collector's view of the cameras that the service keeps.
int visitHandedOut(const EvCameraService& service, visitproc visit, void* arg);
void clearHandedOut(const EvCameraService& service);

// The mutex that serialises the calls of Python threads into one object.
// Taken with the interpreter lock released.
std::shared_ptr<std::mutex> guardOf(const std::shared_ptr<void>& object);

// Drops a library reference with the interpreter lock released when this
// thread holds it and the interpreter is not shutting down.
void releaseWithoutLock(std::shared_ptr<void> object) noexcept;

template <typename T>
std::shared_ptr<T> holdWithoutLock(std::shared_ptr<T> object) {
    if (!object) return nullptr;
    T* raw = object.get();
    return std::shared_ptr<T>(raw, PythonShare{std::move(object), processGeneration()});
}

// The guards of the cameras of `serial` that Python holds, in the order in
// which they are to be taken: an initialisation of one of them by the service
// runs as the only caller into it.
std::vector<std::shared_ptr<std::mutex>> guardsOfCameras(const std::string& serial);

// Waits, with the interpreter lock released, until no pass of the cyclic
// collector runs on another thread, at most `limit`; false when the limit
// passed first. Only while Python holds a camera of `serial`: a pass holds
// none otherwise. The cameras such a pass collects are closed (or handed to
// the closer) by the time it ends.
bool waitForCollectionsElsewhere(const std::string& serial, std::chrono::milliseconds limit);

// Python asked to close the camera: from then on no batch can come.
void noteCloseAsked(const std::shared_ptr<ICamera>& camera);
bool closeAsked(const std::shared_ptr<ICamera>& camera);

// The camera's batch waiter, made on first use.
std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera);

// Registers the hook that runs before the interpreter finalises: it closes
// every camera still alive, which wakes every waiter, ends the batch waiters,
// and waits (bounded) until the calls made without the interpreter lock have
// returned.
void closeCamerasAtExit();

// Registers the hook that runs in the child of every os.fork: the cameras,
// services, waiters and callbacks that the child inherits are forgotten, never
// closed, joined or freed there (their threads did not come along), and the
// exit hook leaves them alone.
void forgetParentAtFork();

}  // namespace quorvix::python
