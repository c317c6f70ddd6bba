// Unbounded lock-free multi-producer, multi-consumer first-in-first-out queue: the thread
// pool's shared queue for tasks spawned from outside the pool (`MpmcQueue<PoolTask*, 64, 8>`)
// and the custom scheduler's channels of jobs (`MpmcQueue<Job, 32, 8>`). Items leave in the order
// in which their pushes reserved a position, which is the order of arrival. Push never blocks
// (beyond waiting for a peer that is linking a block) and never fails; pop never reports empty
// while an item whose push has completed is queued, so a worker that finds nothing may sleep.
// A thread that must wait for a peer between two steps of its operation spins, then yields
// (`parker::wait_until` without a parker): nobody would wake it, so it never parks.
//
// Layout: a linked list of blocks of `Lap - 1` value slots. A position is an index counted in
// steps of 2 (bit 0 of the head index is a "next block exists" hint) whose lap of `Lap` picks
// the slot; the last position of each lap is a sentinel that marks "block full, next block
// being linked". Producers reserve a position by compare-and-swap on `tail_.index`, consumers
// on `head_.index`; the producer that reserves the last slot of a block links the next one.
// The value is constructed in place in its slot, so a typed job costs no allocation. A block
// is recycled only once every reader of it has finished with its slot, through `Spares` spare
// blocks, so steady-state traffic does not reach the allocator.
//
// Memory ordering:
//   - `tail_.index`: every producer access is sequentially consistent (load, compare-and-swap,
//     and the store that steps over a block's sentinel). Consumers read it sequentially
//     consistently after their sequentially consistent read of `head_.index`, so the tail a
//     consumer sees is never older than its head: equal positions mean empty, and a consumer
//     never reserves a position no producer has reserved.
//   - The sleep protocols of both schedulers are store-buffering handshakes: a sender pushes,
//     then reads a sleeper word; a thread going to sleep sets its bit, then calls `empty()` or
//     `pop()`. The push's sequentially consistent compare-and-swap and the sequentially
//     consistent reads of `empty()` / `pop()` put both sides in one total order, so one of
//     them sees the other and no wake-up is lost.
//   - `head_.index`: consumers' compare-and-swap and the store that steps over a sentinel,
//     sequentially consistent. The two sentinel stores would be correct with release (only
//     their own thread can move the index past a sentinel); sequentially consistent keeps
//     every index access in the one total order, for one locked store per block.
//   - `*.block`: stored (release) before the index that leads into the block; read (acquire)
//     after the index, so a reserved position's block is the right, visible one.
//   - `Slot::written`: the producer constructs the value, then stores 1 with release (a plain
//     store: only the producer writes it while the slot is in use); the consumer waits for it
//     with acquire, so the value (and a pointee's contents) is visible.
//   - `Slot::state`: kRead / kDestroy (acquire-release read-modify-writes) hand the recycling
//     of a block to whoever reads its last slot, after every earlier reader is done. The
//     producer's mark has a word of its own so that a push needs no read-modify-write there:
//     one locked instruction less per item.
//   - `Block::next`: stored with release by the producer that filled the block; the consumer
//     leaving the block waits for it with acquire.
//   - `spares_`: a reset block is offered with a release compare-and-swap into an empty spare;
//     takers exchange a spare for null with acquire. Only whole-pointer exchanges: no ABA.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "support/parker.hpp"

namespace korva::scheduler {

// `Lap`: positions per block (a power of two; one is the sentinel). `Spares`: blocks kept for
// reuse. The defaults are 31 slots and 4 spares (about 120 queued positions without the
// allocator); the custom scheduler's per-level channels keep 8 spares, since their jobs run
// in their slots; the pool's single shared queue takes 63 slots and 8 spares (about 500
// positions) to absorb bursts of spawns. `BackoffSteps`: the longest wait after a lost race is
// 2^BackoffSteps pauses (see `Contention`); the custom scheduler's channels take 10.
template <class T, std::size_t Lap = 32, std::size_t Spares = 4, std::uint32_t BackoffSteps = 6>
class MpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
  static_assert(Lap >= 4 && (Lap & (Lap - 1)) == 0, "a lap is a power of two");
  static_assert(Spares >= 1);
  static_assert(BackoffSteps <= 16);

 public:
  MpmcQueue() {
    Block* first = new Block;
    head_.block.store(first, std::memory_order_relaxed);
    tail_.block.store(first, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;

  // Destroys the items still queued (a pointer item's pointee is not owned), then frees the
  // blocks. Nobody else may use the queue.
  ~MpmcQueue() {
    std::uint64_t head = head_.index.load(std::memory_order_relaxed) & ~kHasNext;
    const std::uint64_t tail = tail_.index.load(std::memory_order_relaxed) & ~kHasNext;
    Block* block = head_.block.load(std::memory_order_relaxed);
    while ((head >> kShift) != (tail >> kShift)) {
      const std::uint64_t offset = (head >> kShift) % kLap;
      if (offset == kBlockCap) {
        Block* next = block->next.load(std::memory_order_relaxed);
        delete block;
        block = next;
      } else {
        block->slots[offset].value()->~T();
      }
      head += std::uint64_t{1} << kShift;
    }
    delete block;
    for (auto& spare : spares_) delete spare.load(std::memory_order_relaxed);
  }

  // Allocates a block for every empty spare, so that a queue of up to about
  // (Spares + 1) x (Lap - 1) items never reaches the allocator however fast it was drained
  // before. Call it before the queue is shared: it stores the spares relaxed.
  void fill_spares() {
    for (auto& spare : spares_) {
      if (spare.load(std::memory_order_relaxed) == nullptr) {
        spare.store(new Block, std::memory_order_relaxed);
      }
    }
  }

  // Never blocks for longer than a peer needs to finish linking a block; never fails.
  void push(T value) { emplace(std::move(value)); }

  // `push` with the item built in its slot from `args`: a moved-in job is moved once, not
  // twice (each move of a boxed job is an indirect call into its closure's manager).
  template <class... Args>
  void emplace(Args&&... args) {
    // The position is reserved before the item is built: building must not fail.
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    emplace_with([&]() noexcept { return T(std::forward<Args>(args)...); });
  }

  // `push` with the item returned by `make()` built directly in its slot (no move at all);
  // `make` must not throw. `back_off` false: after a lost race retry at once, with the index
  // the lost compare-and-swap returned, for a producer that must not stand aside (see
  // `Contention`).
  template <class Make>
  void emplace_with(Make&& make, bool back_off = true) {
    static_assert(std::is_nothrow_invocable_r_v<T, Make&>);
    Contention contention;
    std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;
    for (;;) {
      const std::uint64_t offset = (tail >> kShift) % kLap;
      if (offset == kBlockCap) {  // another producer is linking the next block
        parker::wait_until(parker::kPeerStepWait, [&] {
          tail = tail_.index.load(std::memory_order_seq_cst);
          return (tail >> kShift) % kLap != kBlockCap;
        });
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      // Allocate before reserving the last slot, so the block is linked without delay.
      if (offset + 1 == kBlockCap && next_block == nullptr) next_block = take_block();
      const std::uint64_t new_tail = tail + (std::uint64_t{1} << kShift);
      if (tail_.index.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst,
                                            std::memory_order_seq_cst)) {
        if (offset + 1 == kBlockCap) {
          tail_.block.store(next_block, std::memory_order_release);
          tail_.index.store(new_tail + (std::uint64_t{1} << kShift), std::memory_order_seq_cst);
          block->next.store(next_block, std::memory_order_release);
          next_block = nullptr;
        }
        Slot& slot = block->slots[offset];
        ::new (static_cast<void*>(slot.storage)) T(make());
        slot.written.store(1, std::memory_order_release);
        if (next_block != nullptr) give_back(next_block);
        return;
      }
      block = tail_.block.load(std::memory_order_acquire);
      if (back_off) contention.pause();
    }
  }

  // Moves the oldest item into `out` and returns true, or returns false when the queue is
  // empty.
  bool pop(T& out) {
    return pop_with([&out](T& item) { out = std::move(item); });
  }

  // Takes the oldest item and calls `use(item)` on it where it lies, then destroys it; false
  // when the queue is empty. Until `use` returns, the item's block is not recycled (a new block
  // comes from the spares instead); an exception from `use` leaves the block unrecycled.
  template <class Use>
  bool pop_with(Use&& use) {
    Contention contention;
    std::uint64_t head = head_.index.load(std::memory_order_seq_cst);
    Block* block = head_.block.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t offset = (head >> kShift) % kLap;
      if (offset == kBlockCap) {  // another consumer is moving to the next block
        parker::wait_until(parker::kPeerStepWait, [&] {
          head = head_.index.load(std::memory_order_seq_cst);
          return (head >> kShift) % kLap != kBlockCap;
        });
        block = head_.block.load(std::memory_order_acquire);
        continue;
      }
      std::uint64_t new_head = head + (std::uint64_t{1} << kShift);
      if ((new_head & kHasNext) == 0) {
        const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
        if ((head >> kShift) == (tail >> kShift)) return false;
        if ((head >> kShift) / kLap != (tail >> kShift) / kLap) new_head |= kHasNext;
      }
      if (head_.index.compare_exchange_weak(head, new_head, std::memory_order_seq_cst,
                                            std::memory_order_seq_cst)) {
        if (offset + 1 == kBlockCap) {
          Block* next = block->wait_next();
          std::uint64_t next_index = (new_head & ~kHasNext) + (std::uint64_t{1} << kShift);
          if (next->next.load(std::memory_order_relaxed) != nullptr) next_index |= kHasNext;
          head_.block.store(next, std::memory_order_release);
          head_.index.store(next_index, std::memory_order_seq_cst);
        }
        Slot& slot = block->slots[offset];
        slot.wait_write();
        use(*slot.value());
        slot.value()->~T();
        if (offset + 1 == kBlockCap) {
          destroy(block, 0);
        } else if (slot.state.fetch_or(kRead, std::memory_order_acq_rel) & kDestroy) {
          destroy(block, offset + 1);
        }
        return true;
      }
      block = head_.block.load(std::memory_order_acquire);
      contention.pause();
    }
  }

  // A snapshot that may be stale by the time it returns.
  bool empty() const noexcept {
    const std::uint64_t head = head_.index.load(std::memory_order_seq_cst);
    const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
    return (head >> kShift) == (tail >> kShift);
  }

 private:
  static constexpr std::uint32_t kRead = 2;
  static constexpr std::uint32_t kDestroy = 4;
  static constexpr std::uint64_t kShift = 1;
  static constexpr std::uint64_t kHasNext = 1;
  static constexpr std::uint64_t kLap = Lap;
  static constexpr std::uint64_t kBlockCap = kLap - 1;

  // After a lost compare-and-swap: 1, 2, 4 ... 2^BackoffSteps pauses before the next attempt,
  // so that contending threads fall out of step instead of colliding on every retry. The retry
  // compares against the index that the lost compare-and-swap returned, read before the wait:
  // it succeeds only when no other thread moved the index during the wait. So under heavy
  // contention the threads that keep losing stand aside, and the winners keep the index's
  // cache line (and the slots') in their caches instead of passing it on with every item.
  // Progress stays lock-free (some thread always wins), not starvation-free.
  struct Contention {
    std::uint32_t step = 0;
    void pause() noexcept {
      for (std::uint32_t i = 0; i < (1u << step); ++i) parker::cpu_relax();
      if (step < BackoffSteps) ++step;
    }
  };

  struct Slot {
    alignas(T) unsigned char storage[sizeof(T)];
    std::atomic<std::uint32_t> written{0};
    std::atomic<std::uint32_t> state{0};
    T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
    void wait_write() const noexcept {
      parker::wait_until(parker::kPeerStepWait,
                         [&] { return written.load(std::memory_order_acquire) != 0; });
    }
  };

  struct Block {
    std::atomic<Block*> next{nullptr};
    Slot slots[kBlockCap];
    Block* wait_next() const noexcept {
      Block* n = nullptr;
      parker::wait_until(parker::kPeerStepWait, [&] {
        n = next.load(std::memory_order_acquire);
        return n != nullptr;
      });
      return n;
    }
    void reset() noexcept {
      next.store(nullptr, std::memory_order_relaxed);
      for (Slot& s : slots) {
        s.written.store(0, std::memory_order_relaxed);
        s.state.store(0, std::memory_order_relaxed);
      }
    }
  };

  struct alignas(64) Position {
    std::atomic<std::uint64_t> index{0};
    std::atomic<Block*> block{nullptr};
  };

  // Recycles the block once every slot from `start` on has been read; a slot whose reader is
  // still busy gets kDestroy and its reader continues from there. The last slot needs no mark:
  // its reader is the one that starts the destruction.
  void destroy(Block* block, std::uint64_t start) noexcept {
    for (std::uint64_t i = start; i + 1 < kBlockCap; ++i) {
      Slot& slot = block->slots[i];
      if ((slot.state.load(std::memory_order_acquire) & kRead) == 0 &&
          (slot.state.fetch_or(kDestroy, std::memory_order_acq_rel) & kRead) == 0) {
        return;
      }
    }
    block->reset();
    give_back(block);
  }

  Block* take_block() {
    for (auto& spare : spares_) {
      if (spare.load(std::memory_order_relaxed) == nullptr) continue;
      if (Block* block = spare.exchange(nullptr, std::memory_order_acquire)) return block;
    }
    return new Block;
  }

  void give_back(Block* block) noexcept {
    for (auto& spare : spares_) {
      Block* none = nullptr;
      if (spare.compare_exchange_strong(none, block, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    delete block;
  }

  static constexpr std::size_t kSpares = Spares;

  Position head_;
  Position tail_;
  alignas(64) std::atomic<Block*> spares_[kSpares] = {};
};

}  // namespace korva::scheduler
