// What the tests and benchmarks of every module share: a wait on a condition with a deadline,
// a thread started under a name, an environment variable set for one scope, a test that
// exists only in a child process started by its own test, and one counting allocator.
//
// The allocator counts every allocation of the process, wherever it comes from: `malloc`,
// `calloc`, `realloc`, `aligned_alloc`, `posix_memalign`, `memalign`, `valloc`, `pvalloc` and
// every form of `operator new` (which allocate through the first ones, so each allocation is
// counted once), and it keeps the live and peak usable bytes, and apart the allocations of one
// chosen thread. A counting window is the difference of two `allocation_counts()` readings.
// Counting the C entry points and not only `operator new` matters: the runtime's aligned buffers
// come from `posix_memalign`, and a C library allocating behind our back must show too. One
// translation unit of an executable defines KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS before including
// this header to replace them; every other one reads the counts. Under AddressSanitizer or
// ThreadSanitizer the replacements are not compiled (their own allocator must see every block, and
// a `malloc` of ours runs before theirs is ready and crashes the process before `main`):
// `kCountingAllocator` is false there and the tests that read the counts skip.
//
// Used by the allocation tests (steady-state spawning, the timing store's flat heap), the
// benchmarks that print allocations or heap peaks, and the tests that wait, start threads or
// change the environment.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/thread.hpp"

namespace korva::test_support {

// ---- Waiting -------------------------------------------------------------------------------

// Long enough that only a broken component reaches it on a loaded 8-core machine running the
// suite in parallel beside a sanitizer build.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Polls `ready` until it holds (true) or `limit` has passed (false). The first polls only
// yield, which catches a state reached within microseconds; later ones sleep 50 us, so a
// long wait leaves the CPU to the threads it waits for when the suite runs beside a build.
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int polls = 0; !ready(); ++polls) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    if (polls < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

// ---- Threads -------------------------------------------------------------------------------

// Starts `body` on a thread named `name` through the runtime's own spawn, so the thread looks
// to the code under test as a runtime thread does (name, stack, fatal-error wrapper). A
// failed start fails the calling test and returns an empty handle.
template <class Body>
thread::Thread start_thread(std::string name, Body&& body) {
  auto spawned =
      thread::spawn(std::move(name), thread::kRuntimeStackSize, std::forward<Body>(body));
  EXPECT_TRUE(spawned.has_value()) << spawned.error();
  return spawned ? std::move(*spawned) : thread::Thread{};
}

// ---- Environment ---------------------------------------------------------------------------

// Sets (or, with nullptr, removes) one environment variable for the life of the object and
// puts the previous state back afterwards. Not for tests that run threads reading the
// environment at the same time: setenv is not thread-safe.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ---- Child-process tests -------------------------------------------------------------------

// Registers the test `suite.name` running `body` only when the environment variable
// `variable` is set, that is in the child process a parent test starts with it and with
// --gtest_filter=suite.name. Test discovery runs without it, so the child's half is no entry
// of the suite and never shows as skipped. Call it from a namespace-scope initialiser:
//   const bool kRegistered = test_support::register_child_test("Probe", "Child", kVar, [] {...});
template <class Body>
bool register_child_test(const char* suite, const char* name, const char* variable, Body body) {
  if (::getenv(variable) == nullptr) return false;
  class ChildTest : public ::testing::Test {
   public:
    explicit ChildTest(Body b) : body_(std::move(b)) {}
    void TestBody() override { body_(); }

   private:
    Body body_;
  };
  ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new ChildTest(body); });
  return true;
}

// ---- Counting allocator --------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountingAllocator = false;
#else
inline constexpr bool kCountingAllocator = true;
#endif

struct AllocationCounts {
  std::uint64_t allocations = 0;  // successful allocation calls since the process started
  std::int64_t live_bytes = 0;    // usable bytes allocated and not yet freed
  std::int64_t peak_bytes = 0;    // highest live_bytes since the start or the last reset_peak
  // Successful allocation calls of the thread chosen by count_this_thread, since it was chosen.
  std::uint64_t thread_allocations = 0;
};

namespace detail {
// constinit: the dynamic loader and the C library allocate before any constructor runs.
// Relaxed throughout: the counts are read after the threads that allocate have been joined or
// have handed their results over through the code under test, which orders them.
struct AllocatorState {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::int64_t> live_bytes{0};
  std::atomic<std::int64_t> peak_bytes{0};
  // One thread whose allocations are also counted apart, for a component that allocates on its
  // own thread while others (a sender, the test's logging) allocate beside it. pthread_self
  // reads the thread pointer; a thread_local counter could allocate its block on first use.
  std::atomic<bool> thread_chosen{false};
  std::atomic<pthread_t> counted_thread{};
  std::atomic<std::uint64_t> thread_allocations{0};
};
inline constinit AllocatorState g_allocator;

inline void note_allocation(void* p) noexcept {
  if (p == nullptr) return;
  g_allocator.allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_allocator.thread_chosen.load(std::memory_order_relaxed) &&
      ::pthread_equal(g_allocator.counted_thread.load(std::memory_order_relaxed),
                      ::pthread_self()) != 0) {
    g_allocator.thread_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t now = g_allocator.live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_allocator.peak_bytes.load(std::memory_order_relaxed);
  while (now > peak &&
         !g_allocator.peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

inline void note_release(void* p) noexcept {
  if (p == nullptr) return;
  g_allocator.live_bytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)),
                                   std::memory_order_relaxed);
}
}  // namespace detail

inline AllocationCounts allocation_counts() noexcept {
  return {detail::g_allocator.allocations.load(std::memory_order_relaxed),
          detail::g_allocator.live_bytes.load(std::memory_order_relaxed),
          detail::g_allocator.peak_bytes.load(std::memory_order_relaxed),
          detail::g_allocator.thread_allocations.load(std::memory_order_relaxed)};
}

// Makes the calling thread the one counted in `thread_allocations` and starts its count at
// zero. Called on that thread, typically first thing in its body; the reader orders its
// readings after the choice through whatever tells it the thread has started.
inline void count_this_thread() noexcept {
  detail::g_allocator.thread_chosen.store(false, std::memory_order_relaxed);
  detail::g_allocator.thread_allocations.store(0, std::memory_order_relaxed);
  detail::g_allocator.counted_thread.store(::pthread_self(), std::memory_order_relaxed);
  detail::g_allocator.thread_chosen.store(true, std::memory_order_relaxed);
}

// Starts a new peak at the present live size.
inline void reset_peak() noexcept {
  detail::g_allocator.peak_bytes.store(
      detail::g_allocator.live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace korva::test_support

#if defined(KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)

// The C library's own entry points, which the replacements forward to.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  korva::test_support::detail::note_allocation(p);
  return p;
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  korva::test_support::detail::note_allocation(p);
  return p;
}
void* realloc(void* old, std::size_t size) noexcept {
  // Measured before the call: a successful realloc may free `old`. A failed one leaves it
  // allocated, so it is counted back.
  const auto old_size = old != nullptr ? ::malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) return p;
  auto& state = korva::test_support::detail::g_allocator;
  state.live_bytes.fetch_sub(static_cast<std::int64_t>(old_size), std::memory_order_relaxed);
  korva::test_support::detail::note_allocation(p);
  return p;
}
void free(void* p) noexcept {
  korva::test_support::detail::note_release(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  korva::test_support::detail::note_allocation(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept {
  void* p = __libc_valloc(size);
  korva::test_support::detail::note_allocation(p);
  return p;
}
void* pvalloc(std::size_t size) noexcept {
  void* p = __libc_pvalloc(size);
  korva::test_support::detail::note_allocation(p);
  return p;
}
}  // extern "C"

namespace korva::test_support::detail {
// Out of line, so that the compiler does not pair an inlined operator new with a free() it
// can see and drop both.
[[gnu::noinline]] inline void* new_block(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t) ? ::malloc(size) : ::memalign(alignment, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] inline void* new_block_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return new_block(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace korva::test_support::detail

void* operator new(std::size_t size) {
  return korva::test_support::detail::new_block(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return korva::test_support::detail::new_block(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t a) {
  return korva::test_support::detail::new_block(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return korva::test_support::detail::new_block(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return korva::test_support::detail::new_block_nothrow(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return korva::test_support::detail::new_block_nothrow(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return korva::test_support::detail::new_block_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return korva::test_support::detail::new_block_nothrow(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { ::free(p); }
void operator delete[](void* p) noexcept { ::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::free(p); }
void operator delete[](void* p, std::size_t) noexcept { ::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { ::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { ::free(p); }

#endif
