// The work-stealing thread pool under the pool scheduler: exactly N threads started with
// `thread::spawn`, a start handler run once on each thread (with its index) before the thread
// takes its first task, and four kinds of queue:
//   - every pool thread's next-task slot: `spawn` from a pool thread puts its task there and
//     moves the slot's previous task onto the thread's deque. The owner runs the slot first,
//     so a chain of tasks each spawning its successor stays on its core; an idle thread takes
//     a slot's task only after seeing it there for a bounded time (about 3 us of its spin)
//     while the owner's deque is empty;
//   - every pool thread's own deque: the owner takes the newest task first, idle threads
//     steal the oldest first;
//   - every pool thread's own first-in-first-out queue: `spawn_fifo` from a pool thread pushes
//     there; the owner and thieves alike take the oldest, so its tasks start in spawn order
//     whichever thread runs them;
//   - one shared queue for spawns from threads outside the pool, served in arrival order.
// Idle threads spin for a bounded time, then sleep on their parker; a spawn wakes a sleeper
// only when no thread is already looking for work. A sleeper whose park ends by its safety
// time-out parks again without spinning. `terminate` (also run by the destructor)
// returns at once: threads finish the task they are running and exit; queued tasks are
// dropped unrun when the last thread is gone.
//
// Tasks are intrusive (`PoolTask`): one heap object per task, recycled through per-thread
// caches (`Recycler`). `spawn(Task)` wraps a plain callable in such an object.
//
// Memory ordering of the sleep protocol (`State::searching`, `State::sleepers`):
//   - A spawner publishes its task (a sequentially consistent exchange of its next-task
//     slot, a sequentially consistent store of the deque's bottom, or the shared queue's
//     sequentially consistent swap of its tail), then
//     reads `sleepers` and, only when a bit is set, `searching`, all sequentially
//     consistently; it wakes a sleeper only when somebody sleeps and nobody searches. A
//     release push would let the read of `sleepers` overtake it (x86 store buffer).
//   - A thread that stops searching first sets its bit in `sleepers`, then decrements
//     `searching`, then re-reads every queue, all sequentially consistent, and parks only
//     when they are all empty (every slot included). In the single total order either the spawner
//     sees the bit and a zero count (and wakes a sleeper), or the count it saw belongs to a
//     searcher that will see the task, or the sleeper's re-read sees the task: no wake-up is lost.
//   - A searcher that finds a task and was the last one searching re-reads the queues and
//     wakes a replacement when work is left, because spawners skipped waking while it searched.
//   - A waker clears the sleeper's bit and counts it in `searching` before `Parker::unpark`
//     (release/acquire through the parker).
//   - Next-task slot (`Worker::next`): the owner empties it with an acquire exchange, a
//     thief with an acquire compare-and-swap from the task it saw, so exactly one of them
//     gets the task and sees its contents (written before the spawner's exchange).
//   - Spawn and completion counts (`total_spawned`, `total_completed`): a pool thread's own
//     counters are release stores of the incremented value by that thread alone; outside
//     spawners share one counter (release fetch-and-add). A spawn is counted before its task
//     is published, a completion after the task has run; the sums read them with acquire.
//   - `terminated`: stored once (sequentially consistent) by `terminate`, read by every thread
//     between tasks and before it parks; every thread is unparked after the store.
#pragma once

#include <sched.h>

#include <algorithm>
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
#include <type_traits>
#include <utility>

#include "support/parker.hpp"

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

// The outgoing batches of every `Recycler` the calling thread has used, linked per thread so
// that `flush_recycled_batches` reaches them without knowing their types.
namespace recycler_detail {
struct Outgoing {
  void (*flush)(Outgoing*, std::size_t at_least) noexcept = nullptr;
  Outgoing* next = nullptr;
};
inline constinit thread_local Outgoing* t_outgoing = nullptr;
}  // namespace recycler_detail

// Hands the calling thread's partial outgoing batches (see `Recycler`) of at least `at_least`
// blocks to the shared lists. A pool thread calls it when it runs out of work for its larger
// partial batches, and before it parks for all of them, so blocks it released for another
// thread's tasks go back while it idles instead of waiting for a full batch.
inline void flush_recycled_batches(std::size_t at_least = 1) noexcept {
  for (recycler_detail::Outgoing* o = recycler_detail::t_outgoing; o != nullptr; o = o->next) {
    o->flush(o, at_least);
  }
}

// Recycling storage for task objects of type T: `make` takes a block from the calling
// thread's cache, `release` returns it to the releasing thread's cache while that holds fewer
// blocks than the thread has made (at most kCacheLimit), and otherwise to the thread's
// outgoing batch; a full batch of kBatch blocks goes to one process-wide list of batches, and
// so does a partial one when a pool thread runs out of work (`flush_recycled_batches`). A
// thread whose cache is empty reuses its own outgoing blocks first, then takes whole batches
// of the shared list until it holds kAdopt blocks and puts the rest back, and with none there
// allocates a chunk of blocks; a thread that ends hands everything over. So blocks flow back
// to the threads that make them: a thread that only releases (a pool thread running a resolution
// thread's spawns) holds none of them once it idles, a thread that also makes tasks at most
// kCacheLimit + kBatch - 1. With caches that kept up to 511 blocks on every releasing thread,
// the submitter of a one-in-flight round trip still allocated after 60,000 tasks; with
// batches of 8 and no flush at idle, a few dozen blocks could still be stranded on threads
// that ran tasks only now and then, and the submitter allocated them late, one by one.
//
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

  // Sets up the calling thread's cache ahead of its first use. Its hand-over at thread end is
  // registered with the C library, which allocates once (calloc): a pool thread calls this
  // as it starts, so that the first task it runs in a steady state allocates nothing. Pool
  // threads that ran their first task only after warm-up allocated 1-2 blocks per run in the
  // counted windows of bench_scheduler's S1.
  static void prepare_thread() noexcept { (void)cache(); }

 private:
  // A free block. The first block of a batch in the shared list also carries the batch's
  // size, its last block and the next batch, so that an adoption reads one line per batch
  // instead of walking blocks whose lines were last written by other cores (about 150 ns
  // each on the build host: 4-5 us per adoption of 32 blocks, every 32nd spawn of a fan-out).
  struct Free {
    Free* next;
    Free* next_batch;  // batch heads in the shared list only
    Free* last;
    std::size_t count;
  };
  union alignas(alignof(T) > alignof(Free) ? alignof(T) : alignof(Free)) Block {
    Free free;
    unsigned char bytes[sizeof(T)];
  };
  static constexpr std::size_t kCacheLimit = 8;
  static constexpr std::size_t kBatch = 8;
  static constexpr std::size_t kAdopt = 32;
  static constexpr std::size_t kAdoptSpins = 256;
  static constexpr std::size_t kChunk = 1024;
  static_assert(kChunk > kAdopt + 1);

  struct Cache {
    recycler_detail::Outgoing link{&flush_outgoing, nullptr};  // first: the flush casts back
    Free* head = nullptr;
    std::size_t count = 0;
    std::size_t keep = 0;  // blocks the cache may hold: the thread's makes, up to kCacheLimit
    Free* out = nullptr;   // the outgoing batch, `out_count` blocks ending at `out_last`
    Free* out_last = nullptr;
    std::size_t out_count = 0;
    bool registered = false;  // the thread's flusher exists
    bool closed = false;      // the thread is ending: blocks go to the shared list directly
  };
  struct Flusher {
    ~Flusher() {
      Cache& cache = t_cache;
      cache.closed = true;
      push_shared_list(cache.head);
      push_shared_list(cache.out);
      cache.head = cache.out = cache.out_last = nullptr;
      cache.count = cache.out_count = cache.keep = 0;  // keep 0: `give` takes its slow path
    }
  };

  // The calling thread's cache; the first use registers the hand-over at thread end.
  static Cache& cache() noexcept {
    Cache& cache = t_cache;
    if (!cache.registered && !cache.closed) {
      cache.registered = true;
      [[maybe_unused]] Flusher& flusher = t_flusher;
      cache.link.next = recycler_detail::t_outgoing;
      recycler_detail::t_outgoing = &cache.link;
    }
    return cache;
  }

  static void flush_outgoing(recycler_detail::Outgoing* link, std::size_t at_least) noexcept {
    static_assert(std::is_standard_layout_v<Cache>);
    Cache& cache = *reinterpret_cast<Cache*>(link);
    if (cache.out == nullptr || cache.out_count < at_least) return;
    push_shared(cache.out, cache.out_last, cache.out_count);
    cache.out = cache.out_last = nullptr;
    cache.out_count = 0;
  }

  // The fast paths of `take` and `give` touch only the cache's list: a block in the cache
  // means the cache is registered and open (a closed cache is emptied and keeps 0 blocks).
  static void* take() {
    Cache& cache = t_cache;
    if (Free* block = cache.head; block != nullptr) [[likely]] {
      cache.head = block->next;
      // Adopted blocks were last written by other cores: fetching the next one now keeps
      // that miss off the next `make`.
      __builtin_prefetch(cache.head, 1);
      --cache.count;
      if (cache.keep < kCacheLimit) ++cache.keep;
      return block;
    }
    return take_slow();
  }

  static void* take_slow() {
    Cache& cache = Recycler::cache();
    if (cache.keep < kCacheLimit && !cache.closed) ++cache.keep;
    if (cache.head == nullptr && cache.out != nullptr) {
      cache.head = cache.out;
      cache.count = cache.out_count;
      cache.out = cache.out_last = nullptr;
      cache.out_count = 0;
    }
    if (cache.head == nullptr && !cache.closed) adopt_shared(cache);
    if (cache.head == nullptr) return allocate_chunk(cache);
    Free* block = cache.head;
    cache.head = block->next;
    --cache.count;
    return block;
  }

  static void give(Free* block) noexcept {
    Cache& cache = t_cache;
    if (cache.count < cache.keep) [[likely]] {
      block->next = cache.head;
      cache.head = block;
      ++cache.count;
      return;
    }
    give_slow(block);
  }

  static void give_slow(Free* block) noexcept {
    Cache& cache = Recycler::cache();
    if (cache.closed) {
      block->next = nullptr;
      push_shared(block, block, 1);
      return;
    }
    if (cache.count < cache.keep) {
      block->next = cache.head;
      cache.head = block;
      ++cache.count;
      return;
    }
    block->next = cache.out;
    if (cache.out == nullptr) cache.out_last = block;
    cache.out = block;
    if (++cache.out_count < kBatch) return;
    push_shared(cache.out, cache.out_last, cache.out_count);
    cache.out = cache.out_last = nullptr;
    cache.out_count = 0;
  }

  // Blocks are never freed, so they come in chunks of kChunk: the first block is returned,
  // kAdopt more go to the cache and the rest to the shared list, in batches of kAdopt. A
  // thread runs dry only while every spare block sits in another thread's room (fewer than
  // 2 x kAdopt in its cache after an adoption, kBatch - 1 in its outgoing batch), so once the
  // blocks outnumber the tasks alive at once plus that room of every thread, nobody allocates
  // again. Allocated one by one,
  // blocks trickled in as a thread happened to run dry, 45 to 65 allocations in 20,000
  // streams of four slots on two resolution threads; a chunk of 1024 (90 KiB of pool tasks)
  // covers a few dozen threads. A chunk kept whole in its maker's cache hid its 1023 spare
  // blocks from every other thread until the maker had used them up, so the next thread that
  // ran dry allocated a chunk of its own (recycler_alloc_test).
  static void* allocate_chunk(Cache& cache) {
    auto* chunk = static_cast<Block*>(
        ::operator new (sizeof(Block) * kChunk, std::align_val_t{alignof(Block)}));
    Free* batches = nullptr;
    Free* last_batch = nullptr;
    for (std::size_t start = kAdopt + 1; start < kChunk; start += kAdopt) {
      const std::size_t end = std::min(start + kAdopt, kChunk);
      for (std::size_t i = start; i + 1 < end; ++i) chunk[i].free.next = &chunk[i + 1].free;
      Free& head = chunk[start].free;
      chunk[end - 1].free.next = nullptr;
      head.last = &chunk[end - 1].free;
      head.count = end - start;
      head.next_batch = nullptr;
      if (last_batch == nullptr) {
        batches = &head;
      } else {
        last_batch->next_batch = &head;
      }
      last_batch = &head;
    }
    push_batches(batches, last_batch);
    for (std::size_t i = kAdopt; i >= 1; --i) {
      chunk[i].free.next = cache.head;
      cache.head = &chunk[i].free;
    }
    cache.count = kAdopt;
    return &chunk[0];
  }

  // Takes whole batches until it holds kAdopt blocks (fewer than twice that, since a batch
  // holds at most kAdopt) and puts the rest back. A thread that took the whole list
  // kept it for its own makes only: a pool thread whose cache ran dry while the submitter's
  // released blocks waited there swallowed hundreds of them, and the submitter allocated 16
  // to 109 blocks a run in the steady state of the pool's allocation test under load.
  //
  // While it holds the list, the list looks empty to every other thread. A thread that finds
  // it empty while an adoption is under way (`adoptions_`) waits for that adoption and tries
  // again, instead of allocating: the rest it puts back is usually most of the list. Putting
  // the rest back walked it to its end, so the longer the list grew the longer it looked
  // empty, and the more blocks the other threads allocated: with chunks that grow, a run of
  // four slots on two resolution threads allocated some 14,000 blocks in 20,000 streams.
  // Now the rest goes back in one exchange when nothing was pushed meanwhile.
  //
  // `adoptions_` counts the adoptions begun (high 32 bits) and those under way (low 32): an
  // adoption raises both before it takes the list and lowers the second after the rest is
  // back. A thread that found the list empty reads the word, the list and the word again; it
  // gives up (and allocates) only when no adoption was under way at the first read and none
  // began before the second, so the empty list it saw held no blocks anywhere but in the
  // threads' rooms. Reading "none under way" after the empty list instead let an adoption
  // take the list, put the rest back and end between the two reads: the waiter allocated a
  // chunk while the rest was back in the list (a probe found the list filled again within
  // nanoseconds every time), one to three chunks per window of A8's task row.
  // All of these are sequentially consistent, so the three reads and an adopter's raise,
  // exchange, put-back and lowering fall in one order. A waiter spins kAdoptSpins rounds,
  // then yields between tries: an adoption never waits for anything, so it ends as soon as
  // its thread runs. Giving up after the spins instead (and allocating) met a preempted
  // adopter about once per 40,000 tasks of a whole run with 8 workers, long after warm-up.
  // Every round tries to adopt again, so a stream of adoptions by others cannot starve the
  // waiter while blocks remain.
  static void adopt_shared(Cache& cache) {
    for (std::size_t tries = 0;; ++tries) {
      if (try_adopt(cache)) return;
      const std::uint64_t before = adoptions_.load(std::memory_order_seq_cst);
      const bool empty = shared_.load(std::memory_order_seq_cst) == nullptr;
      const std::uint64_t after = adoptions_.load(std::memory_order_seq_cst);
      if (empty && (before & kUnderWay) == 0 && after == before) return;
      if (tries < kAdoptSpins) {
        parker::cpu_relax();
      } else {
        ::sched_yield();
      }
    }
  }

  static bool try_adopt(Cache& cache) {
    if (shared_.load(std::memory_order_relaxed) == nullptr) return false;
    adoptions_.fetch_add(kBegun + 1, std::memory_order_seq_cst);
    Free* list = shared_.exchange(nullptr, std::memory_order_seq_cst);
    if (list == nullptr) {
      adoptions_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    std::size_t n = list->count;
    Free* last = list->last;
    Free* rest = list->next_batch;
    while (n < kAdopt && rest != nullptr) {
      last->next = rest;
      last = rest->last;
      n += rest->count;
      rest = rest->next_batch;
    }
    cache.head = list;
    cache.count = n;
    // Batches pushed meanwhile are taken too and put in front of the rest: only their heads
    // are walked. Walking the rest to its end instead (hundreds of blocks, each line last
    // written by another core) took 60-90 us whenever an idle thread flushed a batch during
    // the adoption, which on a quiet host was nearly every one: the first task of a 64-task
    // fan-out spent that long in its spawns.
    Free* seen = nullptr;
    while (rest != nullptr &&
           !shared_.compare_exchange_strong(seen, rest, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
      Free* fresh = shared_.exchange(nullptr, std::memory_order_seq_cst);
      seen = nullptr;
      if (fresh == nullptr) continue;
      Free* fresh_last = fresh;
      while (fresh_last->next_batch != nullptr) fresh_last = fresh_last->next_batch;
      fresh_last->next_batch = rest;
      rest = fresh;
    }
    adoptions_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }

  // Pushes the batches `first`..`last_batch`, linked through `next_batch`.
  static void push_batches(Free* first, Free* last_batch) noexcept {
    Free* head = shared_.load(std::memory_order_relaxed);
    do {
      last_batch->next_batch = head;
    } while (!shared_.compare_exchange_weak(head, first, std::memory_order_release,
                                            std::memory_order_relaxed));
  }
  // Pushes the null-terminated list `list`..`last` of `count` blocks as one batch.
  static void push_shared(Free* list, Free* last, std::size_t count) noexcept {
    list->last = last;
    list->count = count;
    push_batches(list, list);
  }
  // Pushes a null-terminated list of any length in batches of at most kAdopt blocks.
  static void push_shared_list(Free* list) noexcept {
    while (list != nullptr) {
      Free* last = list;
      std::size_t count = 1;
      while (count < kAdopt && last->next != nullptr) {
        last = last->next;
        ++count;
      }
      Free* next = last->next;
      last->next = nullptr;
      push_shared(list, last, count);
      list = next;
    }
  }

  static constinit inline thread_local Cache t_cache{};
  static inline thread_local Flusher t_flusher{};
  // Never destroyed (trivial destructor): threads still running at process end may use it.
  static constinit inline std::atomic<Free*> shared_{nullptr};
  static constexpr std::uint64_t kBegun = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kUnderWay = kBegun - 1;
  static constinit inline std::atomic<std::uint64_t> adoptions_{0};  // begun << 32 | under way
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
    // safety net, since spawns wake sleepers. Each further park that times out in a row waits
    // twice as long, up to 16 times this. Tests raise it so a lost wake-up shows as a hang.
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
  // Into the shared queue from any thread: a pool thread takes it only after its own slot and
  // queues, so a task it cannot finish yet goes behind what it has queued. Returns at once.
  void spawn_shared(PoolTask* task);

  std::size_t num_threads() const noexcept;

  // Tasks handed to `spawn`, `spawn_fifo` and `spawn_shared` so far. A task is counted
  // before it is queued: a reader that has seen what a task did counts it here.
  std::uint64_t total_spawned() const noexcept;
  // Tasks run to their end so far (dropped ones are not counted). A reader that sees a task
  // counted also sees what it did.
  std::uint64_t total_completed() const noexcept;

  // Index of the calling thread in this pool, or nothing when it is not one of its threads.
  std::optional<std::size_t> current_index() const noexcept;

  // Tells every thread to exit after its current task; does not wait. Idempotent.
  void terminate() noexcept;

  // Threads that have not yet left their loop; 0 some time after `terminate`.
  std::size_t live_threads() const noexcept;

  // Threads that found every queue empty after announcing their sleep and are parked, or
  // about to park: a test hook, so that tests wait for sleepers instead of sleeping.
  std::size_t parked_threads() const noexcept;

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korva::scheduler
