#pragma once

// What the binding does at the interpreter's events that reach the library
// objects Python holds: the collector's passes on other threads, the exit,
// and a fork. Every function here needs the interpreter lock.
#include <chrono>
#include <string>

namespace quorvix {
class EvCameraService;
}  // namespace quorvix

namespace quorvix::python {

// Follows the collector's passes from now on: before Python holds a camera
// that a pass could release.
void watchCollections();

// Waits, with the interpreter lock released, until no pass of the cyclic
// collector runs on another thread, at most `limit`; false when the limit
// passed first. Only while a pass could release an open camera of `serial`
// (collectableOpenCamera): none holds the device otherwise. The cameras such
// a pass collects are closed (or handed to the closer) by the time it ends.
bool waitForCollectionsElsewhere(const std::string& serial, const EvCameraService& service,
                                 std::chrono::milliseconds limit);

// Registers the hook that runs before the interpreter finalises: it closes
// every camera still alive, side by side, which wakes every waiter, ends the
// batch waiters, and waits (bounded) until the calls made without the
// interpreter lock have returned. A close that a callback holds up past its
// bound is left to run on beside the finalisation, and the process's end.
void closeCamerasAtExit();

// Registers the hook that runs in the child of every os.fork: the cameras,
// services, waiters and callbacks that the child inherits are forgotten, never
// closed, joined or freed there (their threads did not come along), and the
// exit hook leaves them alone.
void forgetParentAtFork();

}  // namespace quorvix::python
