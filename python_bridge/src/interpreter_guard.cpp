#include "interpreter_guard.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "bridge_error.hpp"

namespace korva::python_bridge {

namespace {

// Trivially initialised, so an access is one TLS address lookup with no init check; the
// guard looks it up once and keeps the address (the lookup is a __tls_get_addr call in a
// dlopen'ed library, about 6% of a trivial call before it was cached).
thread_local int tls_attach_depth = 0;

// References dropped by threads that could not take the lock. Never destroyed: handles may
// still be dropped by static destructors or by threads running while the process exits.
//
// Memory ordering of `nonempty`: written only under `mutex` (set by `push`, cleared by
// `drain`), read without it by `drain` as a hint so that the common empty case costs one
// load instead of a lock round trip. Acquire pairs with the release store of `push`; a
// reader that misses an entry being pushed at that moment leaves it for the next drain,
// which is exactly the deferral the queue promises anyway.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};

  void push(PyObject* object) {
    std::lock_guard lock(mutex);
    objects.push_back(object);
    nonempty.store(true, std::memory_order_release);
  }

  // Takes the entries out under the mutex and releases them after unlocking it: freeing an
  // object may run arbitrary Python code (__del__, weakref callbacks) that drops more
  // handles, which must not find the mutex held.
  //
  // The entries are swapped into a per-thread buffer that keeps its capacity, so a steady
  // stream of results dropped on workers costs no allocation once both buffers have grown.
  void drain() noexcept {
    if (!nonempty.load(std::memory_order_acquire)) return;
    thread_local std::vector<PyObject*> taken;
    if (!taken.empty()) return;  // a release below re-entered the bridge on this thread
    {
      std::lock_guard lock(mutex);
      taken.swap(objects);
      nonempty.store(false, std::memory_order_relaxed);
    }
    // Index loop: a nested drain returns at once, so `taken` does not change meanwhile.
    for (std::size_t i = 0; i < taken.size(); ++i) Py_DECREF(taken[i]);
    taken.clear();
  }
};

std::atomic<PendingReleases*> g_pending{nullptr};

PendingReleases& pending() {
  PendingReleases* existing = g_pending.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  auto* created = new PendingReleases();
  if (g_pending.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
    return *created;
  }
  delete created;
  return *existing;
}

void drain_pending() noexcept {
  if (PendingReleases* queue = g_pending.load(std::memory_order_acquire)) queue->drain();
}

// Whether this thread holds the lock: its own thread state is the interpreter's current
// one. PyGILState_Check answers the same question but is switched off (always 1) for the
// rest of the process once a sub-interpreter has been created, after which a nested entry
// whose caller gave the lock away ran Python code without it.
bool lock_held(int depth) noexcept {
  if (depth <= 0) return false;
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

}  // namespace

InterpreterGuard::InterpreterGuard() : depth_(&tls_attach_depth) {
  if (!lock_held(*depth_)) {
    if (!Py_IsInitialized()) {
      fail(
          "korva-python-bridge: the Python interpreter is not initialized; the process that "
          "loads the bridge must initialize it before calling into it");
    }
    state_ = PyGILState_Ensure();
    ensured_ = true;
  }
  ++*depth_;
  drain_pending();
}

InterpreterGuard::~InterpreterGuard() {
  if (ensured_) PyGILState_Release(state_);
  --*depth_;
}

AttachedScope::AttachedScope() noexcept { ++tls_attach_depth; }

AttachedScope::~AttachedScope() { --tls_attach_depth; }

void AttachedScope::drain() noexcept { drain_pending(); }

int attach_depth() noexcept { return tls_attach_depth; }

bool holds_lock_through_bridge() noexcept { return lock_held(tls_attach_depth); }

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (holds_lock_through_bridge()) {
    Py_DECREF(object);
    return;
  }
  try {
    pending().push(object);
  } catch (const std::bad_alloc&) {
    // Keeping the object alive for ever is the only safe choice without the lock.
  }
}

}  // namespace korva::python_bridge
