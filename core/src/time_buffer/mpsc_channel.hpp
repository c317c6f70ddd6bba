// The timing manager's request channel: unbounded, many producers, one consumer, and
// first-in-first-out across all producers, not only per producer. The order is the order in
// which producers claim cells with a compare-and-swap on one tail index, which is consistent
// with the order of their calls: a request whose send returned before another send began is
// received first. The timing controller relies on this: a slot's finish request, sent by a
// resolution thread after the workers' task times of that stream, is received after them.
//
// Layout. Cells live in blocks of kBlockCap cells, linked in index order; a block's index
// range has kLap = kBlockCap + 1 values, the last of which (the gap) is never a cell: the
// producer that claims a block's last cell installs the next block while the tail index
// stands on the gap, and other producers wait the few instructions that takes. The consumer
// hands finished blocks back through a one-block spare, so a steady stream of sends allocates
// nothing; a send moves the value into its cell and does one compare-and-swap and one
// release store.
//
// Why not scheduler/mpmc_queue, whose block list this repeats: the single consumer keeps its
// head in plain memory instead of a compare-and-swap on a shared line, and the closed bit
// lives in the tail word, so a close is ordered with every claim. Side by side in
// bench_timing (timing_channel/* against mpmc_queue/*, 72-byte values, 63 cells per block,
// medians of 5 repetitions; each range spans 2 to 4 such runs on the 15-vCPU build host at
// load average 24-40, each ratio is taken within one run):
//
//   | traffic                                   | this channel | MpmcQueue    | ratio     |
//   | one send and one receive, one thread      | 17-20 ns     | 33-40 ns     | 0.4-0.6   |
//   | 1 producer, consumer draining, values/s   | 3.5-7.2 M/s  | 3.9-7.0 M/s  | 0.8-1.5   |
//   | 4 producers, consumer draining, values/s  | 8.7-9.6 M/s  | 8.7-9.6 M/s  | 0.9-1.1   |
//
// A worker with timing on sends once per task, mostly without contention: the uncontended
// pair, stable from run to run, is the figure that counts. With producers the shared tail
// line decides, the spread between runs is larger than any difference, and neither wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/parker.hpp"

namespace korva::time_buffer {
namespace channel_detail {

// The consumer's wait when the channel is empty. 256 pauses are about 7 us on the build
// host (26 ns each), 16 yields a few more; then it sleeps until a producer that needs it
// awake (a request somebody waits for) wakes it, or for 1 ms at most, so requests that wake
// nobody wait at most that long and their senders never make a system call.
inline constexpr parker::WaitBudget kConsumerWait{256, 16, std::chrono::milliseconds(1)};

// While it spins, the consumer reads the producers' tail line only on every 64th check.
inline constexpr std::uint32_t kTailCheckEvery = 64;

}  // namespace channel_detail

template <class T>
class MpscChannel {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a value is moved into its cell after the cell is claimed");

 public:
  MpscChannel() : head_block_(new Block) {
    tail_.block.store(head_block_, std::memory_order_relaxed);
  }
  MpscChannel(const MpscChannel&) = delete;
  MpscChannel& operator=(const MpscChannel&) = delete;

  // No producer or consumer may be active any more: values still queued are destroyed.
  ~MpscChannel() {
    while (try_recv()) {
    }
    delete head_block_;
    delete spare_.load(std::memory_order_relaxed);
  }

  // Any thread. Queues `value`, unless the channel is closed: then `value` is left as it was
  // and the result is false. Never blocks. With `wake`, a parked consumer is woken (one futex
  // system call when it sleeps); without, it finds the value at its next time-out at latest.
  // The channel must outlive a waking send even when the value's receipt lets someone drop
  // it (hold a reference across the call).
  bool send(T&& value, bool wake) {
    Block* successor = nullptr;
    std::uint64_t tail = tail_.index.load(std::memory_order_acquire);
    Block* block = tail_.block.load(std::memory_order_acquire);
    for (;;) {
      if (tail & kClosed) {
        if (successor != nullptr) give_back(successor);
        return false;
      }
      const std::uint64_t offset = tail % kLap;
      if (offset == kBlockCap) {
        parker::wait_until(parker::kPeerStepWait, [&] {
          tail = tail_.index.load(std::memory_order_acquire);
          return tail % kLap != kBlockCap;
        });
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      if (offset + 1 == kBlockCap && successor == nullptr) successor = take_block();
      if (tail_.index.compare_exchange_weak(tail, tail + 1, std::memory_order_seq_cst,
                                            std::memory_order_acquire)) {
        if (offset + 1 == kBlockCap) {
          tail_.block.store(successor, std::memory_order_release);
          tail_.index.fetch_add(1, std::memory_order_release);
          block->next.store(successor, std::memory_order_release);
          successor = nullptr;
        }
        if (successor != nullptr) give_back(successor);
        Cell& cell = block->cells[offset];
        ::new (static_cast<void*>(cell.storage)) T(std::move(value));
        // Once the value is published the consumer may take it and its owner may drop the
        // channel: a non-waking send touches nothing after this store, a waking one only
        // `sleeping_`, so its caller keeps the channel alive across the call.
        cell.written.store(1, std::memory_order_release);
        if (wake) wake_consumer();
        return true;
      }
      block = tail_.block.load(std::memory_order_acquire);
    }
  }

  // Consumer only. The next value, or nothing when none is queued.
  std::optional<T> try_recv() {
    std::optional<T> out;
    try_recv_with([&](T& value) { out.emplace(std::move(value)); });
    return out;
  }

  // Consumer only. Waits for the next value; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    std::optional<T> out;
    recv_with([&](T& value) { out.emplace(std::move(value)); });
    return out;
  }

  // The same, handing the value to `use` where it lies in its cell (no move out of it); the
  // value is destroyed when `use` returns or throws. False when nothing was received.
  template <class F>
  bool try_recv_with(F&& use) {
    if (!head_written()) {
      const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
      if ((tail & ~kClosed) == head_index_) return false;
    }
    consume_head(use);
    return true;
  }

  template <class F>
  bool recv_with(F&& use) {
    bool closed_and_empty = false;
    std::uint32_t checks = 0;
    const auto ready = [&] {
      // The head cell's flag is the fast path: while values flow, and while it spins, the
      // consumer reads only the cell it waits for, not the producers' tail line, so an idle
      // producer's claim finds the tail line in its own cache. (Polling both lines cost every
      // paced send two cache-line transfers instead of one: 740 ns at p50 on the build host.)
      if (head_written()) return true;
      const std::uint32_t check = checks++;
      if (check < channel_detail::kConsumerWait.spins &&
          check % channel_detail::kTailCheckEvery != 0) {
        return false;
      }
      const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
      if ((tail & ~kClosed) != head_index_) return true;  // claimed, about to be written
      closed_and_empty = (tail & kClosed) != 0;
      return closed_and_empty;
    };
    parker::wait_until(consumer_parker_, channel_detail::kConsumerWait, ready,
                       ConsumerSteps{{}, *this});
    if (closed_and_empty) return false;
    consume_head(use);
    return true;
  }

  // For tests: true while the consumer is in the sleep of `recv`, from just before it parks
  // until it wakes.
  bool consumer_sleeping() const noexcept { return sleeping_.load(std::memory_order_acquire) != 0; }

  // Any thread. Every later send fails; values already queued stay receivable.
  void close() noexcept {
    tail_.index.fetch_or(kClosed, std::memory_order_seq_cst);
    wake_consumer();
  }

  bool is_closed() const noexcept {
    return (tail_.index.load(std::memory_order_acquire) & kClosed) != 0;
  }

  // Values accepted so far (received or not).
  std::uint64_t sent() const noexcept {
    const std::uint64_t index = tail_.index.load(std::memory_order_acquire) & ~kClosed;
    const std::uint64_t offset = index % kLap;
    return index / kLap * kBlockCap + (offset < kBlockCap ? offset : kBlockCap);
  }

 private:
  static constexpr std::uint64_t kLap = 64;
  static constexpr std::uint64_t kBlockCap = kLap - 1;
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  struct Cell {
    std::atomic<std::uint32_t> written{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  struct Block {
    std::atomic<Block*> next{nullptr};
    Cell cells[kBlockCap];
  };

  bool head_written() const noexcept {
    return head_block_->cells[head_index_ % kLap].written.load(std::memory_order_acquire) != 0;
  }

  // Called only when a value is claimed: the tail index is past the head.
  template <class F>
  void consume_head(F& use) {
    const std::uint64_t offset = head_index_ % kLap;
    Block* block = head_block_;
    Cell& cell = block->cells[offset];
    parker::wait_until(parker::kPeerStepWait,
                       [&] { return cell.written.load(std::memory_order_acquire) != 0; });
    T* stored = std::launder(reinterpret_cast<T*>(cell.storage));
    struct Release {
      MpscChannel& channel;
      Cell& cell;
      T* stored;
      Block* block;
      std::uint64_t offset;
      ~Release() {
        stored->~T();
        cell.written.store(0, std::memory_order_relaxed);
        ++channel.head_index_;
        if (offset + 1 == kBlockCap) {
          Block* next = block->next.load(std::memory_order_acquire);
          block->next.store(nullptr, std::memory_order_relaxed);
          channel.head_block_ = next;
          ++channel.head_index_;  // past the gap
          channel.give_back(block);
        }
      }
    } release{*this, cell, stored, block, offset};
    use(*stored);
  }

  Block* take_block() {
    Block* block = spare_.exchange(nullptr, std::memory_order_acq_rel);
    return block != nullptr ? block : new Block;
  }

  void give_back(Block* block) noexcept {
    delete spare_.exchange(block, std::memory_order_acq_rel);
  }

  // The consumer's sleep: it announces it in `sleeping_`, then parks only when no value was
  // claimed and the channel is still open (the store-buffering handshake above).
  struct ConsumerSteps : parker::DefaultWaitSteps {
    MpscChannel& channel;
    void park(parker::Parker& parker, std::chrono::nanoseconds timeout) const noexcept {
      channel.sleeping_.store(1, std::memory_order_seq_cst);
      const std::uint64_t again = channel.tail_.index.load(std::memory_order_seq_cst);
      if ((again & ~kClosed) == channel.head_index_ && !(again & kClosed)) parker.park(timeout);
      channel.sleeping_.store(0, std::memory_order_relaxed);
    }
  };

  // A consumer that woke on its own leaves a notification behind; its next park returns at
  // once and it re-checks, which costs one round and loses nothing.
  void wake_consumer() noexcept {
    if (sleeping_.load(std::memory_order_seq_cst) != 0) consumer_parker_.unpark();
  }

  // Producers' line: read together on every send.
  struct alignas(64) Tail {
    std::atomic<std::uint64_t> index{0};
    std::atomic<Block*> block{nullptr};
  };
  Tail tail_;
  // Consumer's line.
  alignas(64) std::uint64_t head_index_ = 0;
  Block* head_block_;
  // Written by the consumer around each sleep and once per block; read by waking producers.
  alignas(64) std::atomic<std::uint32_t> sleeping_{0};
  std::atomic<Block*> spare_{nullptr};
  parker::Parker consumer_parker_;
};

}  // namespace korva::time_buffer
