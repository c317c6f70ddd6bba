// Unbounded lock-free multi-producer, multi-consumer first-in-first-out queue of pointers: the
// thread pool's shared queue for tasks spawned from threads outside the pool (the resolution
// threads). Items leave in the order in which their pushes reserved a position, which is the
// order of arrival. Push never blocks and never fails; pop never reports empty while an item
// whose push has completed is queued.
//
// Layout: a linked list of blocks of 63 slots. A position is an index counted in steps of 2
// (bit 0 of the head index is a "next block exists" hint) whose lap of 64 picks the slot; the
// 64th position of each lap is a sentinel that marks "block full, next block being linked".
// Producers reserve a position by compare-and-swap on `tail_.index`, consumers by
// compare-and-swap on `head_.index`; the thread that reserves the last slot of a block links
// the next one. A block is recycled once every slot has been read (through a few spare
// blocks, so steady-state traffic allocates nothing).
//
// Memory ordering:
//   - `tail_.index`, `head_.index`: swapped by producers / consumers, sequentially consistent.
//     A consumer reads `head_` and then `tail_` in that total order, so the tail it sees is
//     never older than the head: equal positions mean empty, and a consumer never reserves a
//     position no producer has reserved.
//   - `*.block`: stored (release) before the index that leads into the block; read (acquire)
//     after the index, so a reserved position's block is visible.
//   - `Slot::state`: the producer sets kWrite with release after storing the value; the
//     consumer waits for kWrite with acquire, so the value and the pointee's contents are
//     visible. kRead / kDestroy hand the recycling of a block to the last reader of it
//     (acquire-release read-modify-writes).
//   - `Block::next`: stored with release by the producer that filled the block; consumers
//     leaving the block wait for it with acquire.
//   - `spares_`: a block is reset, then offered with a release compare-and-swap into an
//     empty spare; takers exchange a spare for null with acquire.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/parker.hpp"

namespace korva::scheduler {

template <class T>
class InjectionQueue {
 public:
  InjectionQueue() {
    Block* first = new Block;
    head_.block.store(first, std::memory_order_relaxed);
    tail_.block.store(first, std::memory_order_relaxed);
  }
  InjectionQueue(const InjectionQueue&) = delete;
  InjectionQueue& operator=(const InjectionQueue&) = delete;

  // Frees the blocks; the items are not owned (the caller drains them first).
  ~InjectionQueue() {
    std::uint64_t head = head_.index.load(std::memory_order_relaxed) & ~kHasNext;
    const std::uint64_t tail = tail_.index.load(std::memory_order_relaxed) & ~kHasNext;
    Block* block = head_.block.load(std::memory_order_relaxed);
    while (head != tail) {
      if (((head >> kShift) % kLap) == kBlockCap) {
        Block* next = block->next.load(std::memory_order_relaxed);
        delete block;
        block = next;
      }
      head += std::uint64_t{1} << kShift;
    }
    delete block;
    for (auto& spare : spares_) delete spare.load(std::memory_order_relaxed);
  }

  void push(T* value) {
    Backoff backoff;
    std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;
    for (;;) {
      const std::uint64_t offset = (tail >> kShift) % kLap;
      if (offset == kBlockCap) {  // another producer is linking the next block
        backoff.snooze();
        tail = tail_.index.load(std::memory_order_seq_cst);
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
        slot.value.store(value, std::memory_order_relaxed);
        slot.state.fetch_or(kWrite, std::memory_order_release);
        if (next_block != nullptr) give_back(next_block);
        return;
      }
      block = tail_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
  }

  // The oldest item, or null when the queue is empty.
  T* pop() {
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
        if ((head >> kShift) == (tail >> kShift)) return nullptr;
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
        T* value = slot.value.load(std::memory_order_relaxed);
        if (offset + 1 == kBlockCap) {
          destroy(block, 0);
        } else if (slot.state.fetch_or(kRead, std::memory_order_acq_rel) & kDestroy) {
          destroy(block, offset + 1);
        }
        return value;
      }
      block = head_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
  }

  // A snapshot that may be stale by the time it returns.
  bool empty() const {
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
  static constexpr std::uint64_t kLap = 64;
  static constexpr std::uint64_t kBlockCap = kLap - 1;

  // Waits for a peer that is between two steps of its operation: a few pauses, then yields
  // (the peer was preempted; spinning longer would only delay it).
  struct Backoff {
    std::uint32_t step = 0;
    void spin() {
      for (std::uint32_t i = 0; i < (1u << (step < 6 ? step : 6)); ++i) parker::cpu_relax();
      if (step < 6) ++step;
    }
    void snooze() {
      if (step < 10) {
        spin();
        ++step;
      } else {
        ::sched_yield();
      }
    }
  };

  struct Slot {
    std::atomic<T*> value{nullptr};
    std::atomic<std::uint32_t> state{0};
    void wait_write() const {
      Backoff backoff;
      while ((state.load(std::memory_order_acquire) & kWrite) == 0) backoff.snooze();
    }
  };

  struct Block {
    std::atomic<Block*> next{nullptr};
    Slot slots[kBlockCap];
    Block* wait_next() const {
      Backoff backoff;
      for (;;) {
        Block* n = next.load(std::memory_order_acquire);
        if (n != nullptr) return n;
        backoff.snooze();
      }
    }
    void reset() {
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
  void destroy(Block* block, std::uint64_t start) {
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

  void give_back(Block* block) {
    for (auto& spare : spares_) {
      Block* empty = nullptr;
      if (spare.compare_exchange_strong(empty, block, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    delete block;
  }

  // Eight spare blocks (about 500 positions) absorb bursts of queued tasks without reaching
  // the allocator. Each is a single pointer that is only exchanged: no ABA problem.
  static constexpr std::size_t kSpares = 8;

  Position head_;
  Position tail_;
  alignas(64) std::atomic<Block*> spares_[kSpares] = {};
};

}  // namespace korva::scheduler
