// The work-stealing thread pool under the pool scheduler: exactly N threads started with
// `thread::spawn`, a start handler run once on each thread (with its index) before the thread
// takes its first task, and three kinds of queue:
//   - every pool thread's own deque: `spawn` from a pool thread pushes there; the owner takes
//     the newest task first, idle threads steal the oldest first;
//   - every pool thread's own first-in-first-out queue: `spawn_fifo` from a pool thread pushes
//     there; the owner and thieves alike take the oldest, so its tasks start in spawn order
//     whichever thread runs them;
//   - one shared queue for spawns from threads outside the pool, served in arrival order.
// Idle threads spin for a bounded time, then sleep on their parker; a spawn wakes a sleeper
// only when no thread is already looking for work. `terminate` (also run by the destructor)
// returns at once: threads finish the task they are running and exit; queued tasks are
// dropped unrun when the last thread is gone.
//
// Tasks are intrusive (`PoolTask`): one heap object per task, recycled through per-thread
// caches (`Recycler`). `spawn(Task)` wraps a plain callable in such an object.
//
// Memory ordering of the sleep protocol (`State::searching`, `State::sleepers`):
//   - A spawner publishes its task (queue push: a sequentially consistent store of the
//     deque's bottom, or the shared queue's sequentially consistent swap of its tail), then
//     reads `sleepers` and, only when a bit is set, `searching`, all sequentially
//     consistently; it wakes a sleeper only when somebody sleeps and nobody searches. A
//     release push would let the read of `sleepers` overtake it (x86 store buffer).
//   - A thread that stops searching first sets its bit in `sleepers`, then decrements
//     `searching`, then re-reads every queue, all sequentially consistent, and parks only
//     when they are all empty. In the single total order either the spawner sees the bit and
//     a zero count (and wakes a sleeper), or the count it saw belongs to a searcher that will
//     see the task, or the sleeper's re-read sees the task: no wake-up is lost.
//   - A searcher that finds a task and was the last one searching re-reads the queues and
//     wakes a replacement when work is left, because spawners skipped waking while it searched.
//   - A waker clears the sleeper's bit and counts it in `searching` before `Parker::unpark`
//     (release/acquire through the parker).
//   - `terminated`: stored once (sequentially consistent) by `terminate`, read by every thread
//     between tasks and before it parks; every thread is unparked after the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace korva::scheduler {

// A queued unit of work. The pool calls exactly one of `run` or `discard`, once.
class PoolTask {
 public:
  // Runs the task and releases it. An exception leaving it ends the process (the pool thread's
  // fatal-error wrapper reports it).
  virtual void run() = 0;
  // Releases the task unrun (the pool terminated first).
  virtual void discard() noexcept = 0;

 protected:
  ~PoolTask() = default;
};

// Recycling storage for task objects of type T: `make` takes a block from the calling
// thread's cache, `release` returns it to the releasing thread's cache. Caches that grow past
// kCacheLimit hand a batch of kBatch blocks to one process-wide list, from which a thread
// with an empty cache takes everything at once; a thread that ends hands its cache over too.
// Tasks made on a resolution thread and released on a pool thread therefore circulate without
// reaching the allocator once the run is warm.
//
// Memory ordering of the shared list `shared_`: batches are pushed with a release
// compare-and-swap (the links written before it); takers exchange the whole list for null
// with acquire. Nobody pops single blocks, so there is no ABA problem.
template <class T>
class Recycler {
 public:
  template <class... Args>
  static T* make(Args&&... args) {
    void* storage = take();
    try {
      return ::new (storage) T(std::forward<Args>(args)...);
    } catch (...) {
      give(static_cast<Free*>(storage));
      throw;
    }
  }

  static void release(T* object) noexcept {
    object->~T();
    give(reinterpret_cast<Free*>(object));
  }

 private:
  struct Free {
    Free* next;
  };
  union alignas(alignof(T) > alignof(Free) ? alignof(T) : alignof(Free)) Block {
    Free free;
    unsigned char bytes[sizeof(T)];
  };
  static constexpr std::size_t kCacheLimit = 512;
  static constexpr std::size_t kBatch = 256;

  struct Cache {
    Free* head = nullptr;
    std::size_t count = 0;
    bool registered = false;  // the thread's flusher exists
    bool closed = false;      // the thread is ending: blocks go to the shared list directly
  };
  struct Flusher {
    ~Flusher() {
      Cache& cache = t_cache;
      cache.closed = true;
      push_shared(cache.head);
      cache.head = nullptr;
      cache.count = 0;
    }
  };

  // The calling thread's cache; the first use registers the hand-over at thread end.
  static Cache& cache() noexcept {
    Cache& cache = t_cache;
    if (!cache.registered && !cache.closed) {
      cache.registered = true;
      [[maybe_unused]] Flusher& flusher = t_flusher;
    }
    return cache;
  }

  static void* take() {
    Cache& cache = Recycler::cache();
    if (cache.head == nullptr && !cache.closed) adopt_shared(cache);
    if (cache.head == nullptr)
      return ::operator new (sizeof(Block), std::align_val_t{alignof(Block)});
    Free* block = cache.head;
    cache.head = block->next;
    --cache.count;
    return block;
  }

  static void give(Free* block) noexcept {
    Cache& cache = Recycler::cache();
    if (cache.closed) {
      block->next = nullptr;
      push_shared(block);
      return;
    }
    block->next = cache.head;
    cache.head = block;
    if (++cache.count < kCacheLimit) return;
    Free* batch = cache.head;
    Free* last = batch;
    for (std::size_t i = 1; i < kBatch; ++i) last = last->next;
    cache.head = last->next;
    cache.count -= kBatch;
    last->next = nullptr;
    push_shared(batch);
  }

  static void adopt_shared(Cache& cache) {
    if (shared_.load(std::memory_order_relaxed) == nullptr) return;
    Free* list = shared_.exchange(nullptr, std::memory_order_acquire);
    std::size_t n = 0;
    for (Free* f = list; f != nullptr; f = f->next) ++n;
    cache.head = list;
    cache.count = n;
  }

  // Pushes a null-terminated list.
  static void push_shared(Free* list) noexcept {
    if (list == nullptr) return;
    Free* last = list;
    while (last->next != nullptr) last = last->next;
    Free* head = shared_.load(std::memory_order_relaxed);
    do {
      last->next = head;
    } while (!shared_.compare_exchange_weak(head, list, std::memory_order_release,
                                            std::memory_order_relaxed));
  }

  static constinit inline thread_local Cache t_cache{};
  static inline thread_local Flusher t_flusher{};
  // Never destroyed (trivial destructor): threads still running at process end may use it.
  static constinit inline std::atomic<Free*> shared_{nullptr};
};

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;
  // Called concurrently on every pool thread, once, with the thread's index.
  using StartHandler = std::function<void(std::size_t)>;

  struct Options {
    std::size_t threads = 0;
    std::string name_prefix = "pool";  // threads are named "<prefix>-<index>"
    StartHandler start_handler;
    // Longest sleep of an idle thread before it re-reads the queues without a wake-up; only a
    // safety net, since spawns wake sleepers. Tests raise it so a lost wake-up shows as a hang.
    std::chrono::nanoseconds park_timeout = std::chrono::milliseconds(50);
  };

  // Starts the threads. Fails with the operating system's text when a thread cannot be
  // started (the threads already started are terminated), or when `threads` is 0.
  static std::expected<ThreadPool, std::string> create(Options options);

  ThreadPool(ThreadPool&&) noexcept = default;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // On a thread of this pool: onto its own deque (newest first for the owner). Elsewhere:
  // into the shared queue. Returns at once.
  void spawn(PoolTask* task);
  void spawn(Task task);
  // On a thread of this pool: into its own first-in-first-out queue. Elsewhere: into the
  // shared queue. Returns at once.
  void spawn_fifo(PoolTask* task);
  void spawn_fifo(Task task);

  std::size_t num_threads() const noexcept;

  // Index of the calling thread in this pool, or nothing when it is not one of its threads.
  std::optional<std::size_t> current_index() const noexcept;

  // Tells every thread to exit after its current task; does not wait. Idempotent.
  void terminate() noexcept;

  // Threads that have not yet left their loop; 0 some time after `terminate`.
  std::size_t live_threads() const noexcept;

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korva::scheduler
