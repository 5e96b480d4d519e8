#pragma once

// What keeps Python threads, library threads and the interpreter's shutdown
// apart for the library objects that run threads (cameras) or own them (the
// camera service). Every function here needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

namespace quorvix {
class ICamera;
}  // namespace quorvix

namespace quorvix::python {

namespace py = pybind11;

class BatchWaiter;

// A holder for Python that shares `object` and, when Python lets go of the
// last share, destroys it with the interpreter lock released: a camera's
// destructor joins threads that may be waiting for that lock.
template <typename T>
std::shared_ptr<T> holdWithoutLock(std::shared_ptr<T> object);

// As holdWithoutLock, and the camera is closed when the interpreter exits
// (before it shuts down, while its threads can still finish their callbacks).
std::shared_ptr<ICamera> holdCamera(std::shared_ptr<ICamera> camera);

// True when no library object and no call in progress shares the camera:
// only its Python object keeps it alive.
bool heldByPythonAlone(const ICamera& camera);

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
    return std::shared_ptr<T>(raw, [held = std::shared_ptr<void>(std::move(object))](T*) mutable {
        releaseWithoutLock(std::move(held));
    });
}

// The camera's batch waiter, made on first use.
std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera);

// Registers the hook that runs before the interpreter finalises: it closes
// every camera still alive, which wakes every waiter, ends the batch waiters,
// and waits (bounded) until the calls made without the interpreter lock have
// returned.
void closeCamerasAtExit();

}  // namespace quorvix::python
