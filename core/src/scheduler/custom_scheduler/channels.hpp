// The custom scheduler's channels. Every worker group owns a `ChannelSet`: three unbounded
// multi-producer, multi-consumer channels of `Job`, one per priority level (0 high, 1 normal,
// 2 low), plus the register of the workers that serve the set and are about to sleep. Any
// thread sends (resolution threads, workers resolving successors); the set's workers receive.
// Sending never blocks and wakes one sleeping worker of that set, so a job sent to an idle
// worker runs at once.
//
// `MpmcQueue` is the channel: a linked list of blocks of 31 value slots (a lap of 32
// positions, the 32nd a sentinel meaning "block full, next one being linked"). Producers
// reserve a position by compare-and-swap on the tail index, consumers on the head index; the
// value is constructed in place in the slot, so a typed job costs no allocation, and blocks are
// recycled through a few spares, so steady-state traffic does not reach the allocator. It
// never reports empty while an item whose push has completed is queued: a worker that finds
// nothing may safely sleep.
//
// Memory ordering of `MpmcQueue`:
//   - `tail_.index`: producers' compare-and-swap is sequentially consistent; consumers read it
//     sequentially consistently after their sequentially consistent read of `head_.index`, so
//     the tail a consumer sees is never older than its head: equal positions mean empty. The
//     same total order is what the sleep protocol below relies on.
//   - `head_.index`: consumers' compare-and-swap, sequentially consistent.
//   - `*.block`: stored (release) before the index that leads into the block; read (acquire)
//     after the index, so a reserved position's block is the right, visible one.
//   - `Slot::state`: the producer constructs the value, then sets kWrite with release; the
//     consumer waits for kWrite with acquire. kRead / kDestroy (acquire-release
//     read-modify-writes) hand the recycling of a block to whoever reads its last slot.
//   - `Block::next`: stored with release by the producer that filled the block; the consumer
//     leaving the block waits for it with acquire.
//   - `spares_`: a reset block is offered with a release compare-and-swap into an empty spare;
//     takers exchange a spare for null with acquire. Only whole-pointer exchanges: no ABA.
//
// Sleep protocol (`ChannelSet::waiting_`, `SleeperTable::Sleeper::asleep`):
//   - A worker about to sleep stores `asleep` = 1 and sets its bit in the `waiting_` word of
//     each set it serves (sequentially consistent), then tries every channel once more and
//     sleeps only when all are empty. A sender pushes (sequentially consistent CAS on the
//     tail), then reads `waiting_` (sequentially consistent). In the single total order either
//     the sender sees the bit or the worker's re-check sees the job: no wake-up is lost.
//   - The sender claims a registered worker by exchanging its `asleep` for 0 (acquire-release)
//     and unparks it only when it read 1, so two senders never spend their wake-up on one
//     worker while another of the set sleeps. Bits are cleared only by their worker; a stale
//     bit costs a sender one exchange.
//   - A claimed worker whose last try found a job (one queued before the sender's) runs that
//     one; the sender's job could then wait behind it while another worker sleeps. So a worker
//     that finds itself claimed (its `asleep` exchange reads 0, acquire: it sees the sender's
//     push) after taking a job wakes one more sleeper of each set that still holds a job.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler/custom_scheduler/task.hpp"
#include "support/parker.hpp"

namespace korva::custom_scheduler {

// The recorded part of a boxed spawn's meta: present exactly when the task is to be recorded.
struct BoxedMeta {
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
  std::uint16_t node_id = 0;

  friend bool operator==(const BoxedMeta&, const BoxedMeta&) = default;
};

// A boxed job: its id, its record meta, and the owned task.
struct BoxedJob {
  std::uint64_t job_id = 0;
  std::optional<BoxedMeta> meta;
  BoxedTask task;
};

// What every channel carries: a typed node task (`NodeTaskDesc`, run by the node executor) or
// a boxed job (run directly). Whoever holds a job owns it; a boxed job dropped unrun releases
// its task unrun.
using Job = std::variant<NodeTaskDesc, BoxedJob>;

static_assert(std::is_nothrow_move_constructible_v<Job>);

// Number of priority levels; a priority byte above the last level is served as the last.
inline constexpr std::size_t kLevels = 3;

inline constexpr std::size_t level_of(std::uint8_t priority) noexcept {
  return priority < kLevels ? priority : kLevels - 1;
}

template <class T>
class MpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

 public:
  MpmcQueue() {
    Block* first = new Block;
    head_.block.store(first, std::memory_order_relaxed);
    tail_.block.store(first, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;

  // Destroys the items still queued, then frees the blocks. Nobody else may use the queue.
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

  // Never blocks for longer than a peer needs to finish linking a block; never fails.
  void push(T value) {
    Backoff backoff;
    std::uint64_t tail = tail_.index.load(std::memory_order_acquire);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;
    for (;;) {
      const std::uint64_t offset = (tail >> kShift) % kLap;
      if (offset == kBlockCap) {  // another producer is linking the next block
        backoff.snooze();
        tail = tail_.index.load(std::memory_order_acquire);
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      // Allocate before reserving the last slot, so the block is linked without delay.
      if (offset + 1 == kBlockCap && next_block == nullptr) next_block = take_block();
      const std::uint64_t new_tail = tail + (std::uint64_t{1} << kShift);
      if (tail_.index.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst,
                                            std::memory_order_acquire)) {
        if (offset + 1 == kBlockCap) {
          tail_.block.store(next_block, std::memory_order_release);
          tail_.index.fetch_add(std::uint64_t{1} << kShift, std::memory_order_release);
          block->next.store(next_block, std::memory_order_release);
          next_block = nullptr;
        }
        Slot& slot = block->slots[offset];
        ::new (static_cast<void*>(slot.storage)) T(std::move(value));
        slot.state.fetch_or(kWrite, std::memory_order_release);
        if (next_block != nullptr) give_back(next_block);
        return;
      }
      block = tail_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
  }

  // Moves the oldest item into `out` and returns true, or returns false when the queue is
  // empty.
  bool pop(T& out) {
    Backoff backoff;
    std::uint64_t head = head_.index.load(std::memory_order_seq_cst);
    Block* block = head_.block.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t offset = (head >> kShift) % kLap;
      if (offset == kBlockCap) {  // another consumer is moving to the next block
        backoff.snooze();
        head = head_.index.load(std::memory_order_seq_cst);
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
          head_.index.store(next_index, std::memory_order_release);
        }
        Slot& slot = block->slots[offset];
        slot.wait_write();
        out = std::move(*slot.value());
        slot.value()->~T();
        if (offset + 1 == kBlockCap) {
          destroy(block, 0);
        } else if (slot.state.fetch_or(kRead, std::memory_order_acq_rel) & kDestroy) {
          destroy(block, offset + 1);
        }
        return true;
      }
      block = head_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
  }

  // A snapshot that may be stale by the time it returns.
  bool empty() const noexcept {
    const std::uint64_t head = head_.index.load(std::memory_order_seq_cst);
    const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
    return (head >> kShift) == (tail >> kShift);
  }

 private:
  static constexpr std::uint32_t kWrite = 1;
  static constexpr std::uint32_t kRead = 2;
  static constexpr std::uint32_t kDestroy = 4;
  static constexpr std::uint64_t kShift = 1;
  static constexpr std::uint64_t kHasNext = 1;
  static constexpr std::uint64_t kLap = 32;
  static constexpr std::uint64_t kBlockCap = kLap - 1;

  // Waits for a peer that is between two steps of its operation: a few pauses, then yields
  // (the peer was preempted; spinning longer would only delay it).
  struct Backoff {
    std::uint32_t step = 0;
    void spin() noexcept {
      for (std::uint32_t i = 0; i < (1u << (step < 6 ? step : 6)); ++i) parker::cpu_relax();
      if (step < 6) ++step;
    }
    void snooze() noexcept {
      if (step < 10) {
        spin();
        ++step;
      } else {
        ::sched_yield();
      }
    }
  };

  struct Slot {
    alignas(T) unsigned char storage[sizeof(T)];
    std::atomic<std::uint32_t> state{0};
    T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
    void wait_write() const noexcept {
      Backoff backoff;
      while ((state.load(std::memory_order_acquire) & kWrite) == 0) backoff.snooze();
    }
  };

  struct Block {
    std::atomic<Block*> next{nullptr};
    Slot slots[kBlockCap];
    Block* wait_next() const noexcept {
      Backoff backoff;
      for (;;) {
        Block* n = next.load(std::memory_order_acquire);
        if (n != nullptr) return n;
        backoff.snooze();
      }
    }
    void reset() noexcept {
      next.store(nullptr, std::memory_order_relaxed);
      for (Slot& s : slots) s.state.store(0, std::memory_order_relaxed);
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

  // Four spare blocks (about 120 positions per level) absorb bursts without the allocator.
  static constexpr std::size_t kSpares = 4;

  Position head_;
  Position tail_;
  alignas(64) std::atomic<Block*> spares_[kSpares] = {};
};

// One wake token per worker, indexed by worker index; shared by every channel set.
class SleeperTable {
 public:
  explicit SleeperTable(std::size_t workers);

  std::size_t size() const noexcept { return size_; }
  parker::Parker& parker(std::size_t worker) noexcept { return sleepers_[worker].parker; }

  // Worker side: mark the worker as going to sleep (before registering in its sets).
  void mark_asleep(std::size_t worker) noexcept {
    sleepers_[worker].asleep.store(1, std::memory_order_seq_cst);
  }
  // Worker side: back awake. Returns whether a sender had already claimed the wake-up.
  bool mark_awake(std::size_t worker) noexcept {
    return sleepers_[worker].asleep.exchange(0, std::memory_order_acq_rel) == 0;
  }
  // Sender side: wakes `worker` when it was asleep and nobody claimed it yet.
  bool try_wake(std::size_t worker) noexcept {
    Sleeper& s = sleepers_[worker];
    if (s.asleep.load(std::memory_order_relaxed) == 0) return false;
    if (s.asleep.exchange(0, std::memory_order_acq_rel) == 0) return false;
    s.parker.unpark();
    return true;
  }

 private:
  struct Sleeper {
    std::atomic<std::uint32_t> asleep{0};
    parker::Parker parker;  // own cache line
  };
  std::size_t size_;
  std::unique_ptr<Sleeper[]> sleepers_;
};

// The three levels of one worker group, and who of its workers may be asleep.
class ChannelSet {
 public:
  // `sleepers` holds every worker of the scheduler; any of them may register here.
  explicit ChannelSet(std::shared_ptr<SleeperTable> sleepers);
  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Queues `job` at `level` (below kLevels) and wakes one registered sleeping worker.
  void send(std::size_t level, Job job);

  // Moves the oldest job of `level` into `out`, without waiting; false when there is none.
  bool try_recv(std::size_t level, Job& out) { return levels_[level].pop(out); }

  bool empty(std::size_t level) const noexcept { return levels_[level].empty(); }

  // Worker side of the sleep protocol (see the top of this file).
  void register_sleeper(std::size_t worker) noexcept;
  void unregister_sleeper(std::size_t worker) noexcept;
  // Wakes one registered sleeper when a level still holds a job: for a worker that a sender
  // claimed but that took an older job instead of parking.
  void wake_if_pending() noexcept;

  // Takes every queued job out and releases it unrun; returns how many there were.
  std::size_t drain() noexcept;

 private:
  void wake_one() noexcept;

  MpmcQueue<Job> levels_[kLevels];
  std::shared_ptr<SleeperTable> sleepers_;
  std::size_t words_;
  // Bit w of word w / 64: worker w serves this set and is (about to be) asleep. Every send
  // reads it: each word on its own cache line, away from the queues' written blocks.
  struct alignas(64) WaitingWord {
    std::atomic<std::uint64_t> bits{0};
  };
  std::unique_ptr<WaitingWord[]> waiting_;
};

}  // namespace korva::custom_scheduler
