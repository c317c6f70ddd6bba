// The bridge's hold on the interpreter lock, and the release of Python references from
// threads that do not hold it.
//
// Every entry into the bridge (an export, the module initialisation) holds one
// `InterpreterGuard` for its duration. The guard asks the interpreter whether the thread
// already holds the lock (its thread state is the current one) instead of trusting the
// bridge's own count:
// Python code called by an export may give the lock away (a blocking call, time.sleep, a
// ctypes call back into the bridge) while the thread is still inside the bridge.
//
// Handles holding Python objects are copied and dropped by the runtime on any thread without
// the lock. `release_reference` gives the reference back at once when the thread holds the
// lock through the bridge, and otherwise queues it; every guard drains the queue once it
// holds the lock, so a queued object lives until the next entry into the bridge on any
// thread (and to the end of the process when none comes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korva::python_bridge {

class InterpreterGuard {
 public:
  // Takes the lock unless this thread already holds it inside the bridge, then drains the
  // queued releases. Throws BridgeError when the process has not initialised the
  // interpreter: the bridge never starts one.
  InterpreterGuard();
  ~InterpreterGuard();
  InterpreterGuard(const InterpreterGuard&) = delete;
  InterpreterGuard& operator=(const InterpreterGuard&) = delete;

 private:
  int* depth_;  // this thread's attach depth
  bool ensured_ = false;
  PyGILState_STATE state_{};
};

// For code the interpreter enters with its lock already held (the module initialisation):
// counts the thread as inside the bridge and drains the queued releases, without asking the
// lock-state API for anything. That API is bound to the main interpreter, and an import
// from a sub-interpreter must be refused, not deadlocked.
class AttachedScope {
 public:
  AttachedScope() noexcept;
  ~AttachedScope();
  AttachedScope(const AttachedScope&) = delete;
  AttachedScope& operator=(const AttachedScope&) = delete;
  // Gives back the references queued by threads without the lock.
  void drain() noexcept;
};

// Number of guards the calling thread holds (0 outside the bridge).
int attach_depth() noexcept;

// Whether the calling thread may touch Python objects right now through the bridge: it is
// inside a guard and the interpreter confirms that it holds the lock.
bool holds_lock_through_bridge() noexcept;

// Gives up one strong reference from any thread, with or without the lock (see above).
void release_reference(PyObject* object) noexcept;

}  // namespace korva::python_bridge
