#include "python_callback.h"

#include "object_guards.h"
#include "released_call.h"

#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvix::python {
namespace {

thread_local const void* current_owner = nullptr;
thread_local KeptInterrupt* current_keeper = nullptr;

using Held = std::unordered_map<const void*, std::unordered_set<py::function*>>;

// Touched only with the interpreter lock held; never destroyed, since library
// threads may release callables until the process ends.
Held& held() {
    static auto* map = new Held();
    return *map;
}

}  // namespace

bool interpreterAlive() {
    if (ReleasedCalls::doorClosed()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

namespace {

// The deleter of a wrapped callable; it may run on any thread, with or without the lock.
struct Release {
    const void* owner;
    unsigned process;  // processGeneration() when the callable was wrapped

    void operator()(py::function* function) const {
        DoorHeldOpen door;
        if (!door.open() || !interpreterAlive()) return;  // too late to touch Python: leave it
        InterpreterLock lock;
        auto it = held().find(owner);
        if (it != held().end()) {
            it->second.erase(function);
            if (it->second.empty()) held().erase(it);
        }
        delete function;
        lock.release();
    }
};

}  // namespace

PythonCallback make_python_callback(py::function callable, const void* owner) {
    auto* function = new py::function(std::move(callable));
    held()[owner].insert(function);
    return PythonCallback(function, Release{owner, processGeneration()});
}

bool wrappedInParentProcess(const PythonCallback& callable) {
    const auto* release = std::get_deleter<Release>(callable);
    return release != nullptr && release->process != processGeneration();
}

int visitCallbacksOf(const void* owner, visitproc visit, void* arg) {
    auto it = held().find(owner);
    if (it == held().end()) return 0;
    for (py::function* function : it->second) {
        Py_VISIT(function->ptr());
    }
    return 0;
}

void clearCallbacksOf(const void* owner) {
    auto it = held().find(owner);
    if (it == held().end()) return;
    // Released one by one: a release may run code that hands out or drops callables of this owner.
    std::vector<py::function*> functions(it->second.begin(), it->second.end());
    for (py::function* function : functions) {
        auto now = held().find(owner);
        if (now == held().end() || now->second.count(function) == 0) continue;  // released meanwhile
        py::function dropped = std::move(*function);
    }
}

CallbackScope::CallbackScope(const void* owner) : previous_(current_owner) { current_owner = owner; }

CallbackScope::~CallbackScope() { current_owner = previous_; }

bool CallbackScope::insideCallbackOf(const void* owner) { return owner != nullptr && current_owner == owner; }

bool CallbackScope::insideAnyCallback() { return current_owner != nullptr; }

KeptInterrupt::KeptInterrupt() : previous_(current_keeper) { current_keeper = this; }

KeptInterrupt::~KeptInterrupt() {
    current_keeper = previous_;
    // Still here only when the call ends by another exception, or the thread
    // is being ended: that one wins, and freeing this would need the interpreter lock.
    static_cast<void>(kept_.release());
}

void KeptInterrupt::raiseKept() {
    if (!kept_) return;
    std::unique_ptr<py::error_already_set> kept = std::move(kept_);
    throw py::error_already_set(std::move(*kept));
}

bool KeptInterrupt::interrupted() { return current_keeper != nullptr && current_keeper->kept_ != nullptr; }

void KeptInterrupt::handleSignals() {
    if (current_keeper != nullptr && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {

// A signal that arrives while a callback's own code runs is handled there: the
// handler's exception then comes out of the callback, its frame in the traceback.
bool raisedBySignalHandler(const py::error_already_set& error) {
    py::module_ signal = py::module_::import("signal");
    std::unordered_set<PyObject*> handlers;
    std::vector<py::object> codes;
    for (py::handle number : signal.attr("valid_signals")()) {
        py::object code = py::getattr(signal.attr("getsignal")(number), "__code__", py::none());
        if (!code.is_none()) {
            handlers.insert(code.ptr());
            codes.push_back(std::move(code));
        }
    }
    if (handlers.empty()) return false;
    for (py::object tb = error.trace(); !tb.is_none(); tb = tb.attr("tb_next")) {
        if (handlers.count(tb.attr("tb_frame").attr("f_code").ptr()) != 0) return true;
    }
    return false;
}

}  // namespace

bool KeptInterrupt::keep(py::error_already_set& error, bool fromSignal) {
    KeptInterrupt* keeper = current_keeper;
    if (keeper == nullptr) return false;
    if (!fromSignal && error.matches(PyExc_Exception) && !raisedBySignalHandler(error)) return false;
    if (!keeper->kept_) keeper->kept_ = std::make_unique<py::error_already_set>(std::move(error));
    return true;
}

namespace detail {

void reportCallbackError(py::error_already_set& error) {
    if (!interpreterAlive()) return;
    py::object exception = error.value();
    error.discard_as_unraisable(exception);
}

void reportCurrentException() {
    if (isForcedUnwind()) throw;  // a thread being ended must unwind
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const py::builtin_exception& e) {
        e.set_error();  // the type that a method's caller gets: ImportError for numpy missing, say
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a callback");
    }
    if (interpreterAlive()) {
        PyErr_WriteUnraisable(nullptr);
    } else {
        PyErr_Clear();
    }
}

}  // namespace detail
}  // namespace quorvix::python
