#pragma once

// What the binding keeps of each library object that Python holds: the share
// behind the Python object and its release, the guard that serialises the
// calls of Python threads into it, and, for cameras, the batch waiter and the
// services that handed it out. Every function here needs the interpreter lock.
#include <pybind11/pybind11.h>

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

// Python asked to close the camera: from then on no batch can come.
void noteCloseAsked(const std::shared_ptr<ICamera>& camera);
bool closeAsked(const std::shared_ptr<ICamera>& camera);
// A service's open answered the camera: it is open again.
void noteOpened(const std::shared_ptr<ICamera>& camera);

// True when a pass of the collector could close a camera of `serial` as it
// releases it: its Python object exists, Python did not close it, and
// `service`, whose open asks, did not hand it out (that one is reachable).
bool collectableOpenCamera(const std::string& serial, const EvCameraService& service);

// The camera's batch waiter, made on first use.
std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera);

// Ends waiter threads with the interpreter lock released: a thread that ran
// Python gives its state back as it ends.
void endWaiters(std::vector<std::shared_ptr<BatchWaiter>>& waiters);

// A camera that Python holds (null once it is gone), the guard of its calls,
// and its batch waiter, which is taken out of the binding's keeping.
struct HeldCamera {
    std::shared_ptr<ICamera> camera;
    std::shared_ptr<std::mutex> guard;
    std::shared_ptr<BatchWaiter> waiter;
};
std::vector<HeldCamera> takeHeldCameras();

// From now on the shares that Python lets go of are kept until the process
// ends: a camera's close did not end within the exit's bound, and another
// close or the last release would wait for it.
void keepSharesUntilExit();

// In a forked child: every object inherited is forgotten, never closed,
// joined or freed (its threads did not come along), and the shares made in
// the parent are never let go of here.
void forgetInheritedRecords();

}  // namespace quorvix::python
