// `BoundedChannel<T>`: a bounded multi-producer, multi-consumer ring of exactly `capacity`
// items. The runtime's completion (batch) queue, its packet channel and the buffer-return
// channels of the receivers are each one of them: workers and receivers send, resolution
// threads take one item (`try_recv`) or everything queued in one claim (`drain_into`).
//
// Sending: `try_send` never waits and gives the item back when the ring is full or closed.
// `send` waits while the ring is full: it spins, yields, then parks on a futex word, and gives
// the item back once the channel closes or the shutdown flag it watches is set. Receiving
// never waits.
//
// Storage: one anonymous mapping of capacity x cell size (the product is checked), reserved
// at construction and never grown or freed before the destructor, so nothing is allocated
// afterwards. The kernel commits a page only when it is first written, and the ring writes
// its cells in index order, so a 65536-entry packet channel that holds a handful of packets
// costs a few pages. A cell keeps its sequence relative to its own index, which makes the
// all-zero page the kernel hands out an empty cell of the first lap.
//
// Memory ordering (Vyukov's bounded queue with doubled sequences, so that a ring of one cell
// tells "published at p" from "free for p + 1"; p is a position, i = p mod capacity its cell,
// and a cell's word holds seq - 2i):
//   - `tail_` / `head_`: claimed by compare-and-swap (relaxed: the cell word carries the
//     data); monotonic 64-bit counters, so no ABA.
//   - cell word: a sender that claimed p finds seq == 2p, constructs the item and publishes it
//     with a release store of seq = 2p + 1; a receiver loads it with acquire and, after moving
//     the item out, frees the cell for the next lap with a seq_cst store of
//     seq = 2(p + capacity).
//   - parked senders: a sender that is about to sleep raises `parked_` and reads `wake_epoch_`,
//     then re-checks the ring, the closed flag and its shutdown flag, then sleeps on
//     `wake_epoch_` (futex). A receiver that freed cells reads `parked_` and, only when it is
//     not 0, raises `wake_epoch_` and wakes one sleeper. All of these are seq_cst: the
//     receiver's cell store and its read of `parked_` against the sender's raise of `parked_`
//     and its re-read of the cell are the store-buffering pattern, and in the single total
//     order either the receiver sees the sender parked or the sender sees the freed cell.
//     The seq_cst store of the cell is an exchange on x86 (about 20 cycles per item).
//     `close` and `wake_all` (called after each store of a watched shutdown flag) raise the
//     epoch unconditionally and wake every sleeper; a sender that read the epoch before the
//     raise finds the futex word changed and does not sleep.
//   - `closed_`: seq_cst store by `close`, seq_cst loads by senders.
// A sleeping sender also wakes after its park time-out and re-checks, which bounds the cost
// of a wake-up lost to a flag stored without `wake_all`.
#pragma once

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/fatal.hpp"
#include "support/parker.hpp"

namespace korva::bounded_channel {

enum class SendError : std::uint8_t {
  Full,      // try_send only
  Closed,    // the channel was closed
  Shutdown,  // the watched shutdown flag was set while `send` waited
};

// A refused send: the item comes back to the caller with the reason.
template <class T>
struct Refused {
  T item;
  SendError reason;
};

// How long a blocked `send` stays on the processor before it sleeps, and its longest sleep.
// About 64 x 30 ns of spinning and 256 yields (0.3 us each) before the first sleep.
inline constexpr parker::WaitBudget kDefaultSendBudget{64, 256, std::chrono::milliseconds(1)};

template <class T>
class BoundedChannel {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  // A channel of exactly `capacity` items (at least 1). A capacity whose storage does not
  // fit in 64 bits, or a mapping the system refuses, is a fatal error.
  explicit BoundedChannel(std::uint64_t capacity,
                          parker::WaitBudget send_budget = kDefaultSendBudget)
      : capacity_(capacity), budget_(send_budget) {
    if (capacity == 0) fatal("bounded channel capacity must be at least 1");
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(capacity, sizeof(Cell), &bytes)) {
      fatal("bounded channel of {} items of {} bytes does not fit in memory", capacity,
            sizeof(Cell));
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      fatal("bounded channel of {} items ({} bytes) could not be mapped", capacity, bytes);
    }
    cells_ = static_cast<Cell*>(p);
    bytes_ = bytes;
  }

  ~BoundedChannel() {
    // Single-threaded by now: release what is still queued.
    for (std::uint64_t p = head_.load(std::memory_order_relaxed);
         p != tail_.load(std::memory_order_relaxed); ++p) {
      Cell& c = cells_[p % capacity_];
      if (c.seq.load(std::memory_order_relaxed) == published(p)) {
        c.item()->~T();
      }
    }
    ::munmap(cells_, bytes_);
  }

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }

  // Queues `item` when there is room and the channel is open; otherwise gives it back.
  std::expected<void, Refused<T>> try_send(T item) noexcept {
    if (closed_.load(std::memory_order_seq_cst)) {
      return std::unexpected(Refused<T>{std::move(item), SendError::Closed});
    }
    if (!push(item)) return std::unexpected(Refused<T>{std::move(item), SendError::Full});
    return {};
  }

  // Queues `item`, waiting while the channel is full. Gives it back when the channel is
  // closed or, while waiting, once `shutdown` reads true.
  std::expected<void, Refused<T>> send(T item, const std::atomic<bool>& shutdown) noexcept {
    auto stop = [&]() -> std::optional<SendError> {
      if (closed_.load(std::memory_order_seq_cst)) return SendError::Closed;
      if (shutdown.load(std::memory_order_seq_cst)) return SendError::Shutdown;
      return std::nullopt;
    };
    const std::uint64_t yield_end = std::uint64_t{budget_.spins} + budget_.yields;
    for (std::uint64_t i = 0;; ++i) {
      if (auto why = stop()) return std::unexpected(Refused<T>{std::move(item), *why});
      if (push(item)) return {};
      if (i < budget_.spins) {
        parker::cpu_relax();
      } else if (i < yield_end) {
        ::sched_yield();
      } else {
        parked_.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t epoch = wake_epoch_.load(std::memory_order_seq_cst);
        std::optional<SendError> why = stop();
        bool sent = false;
        if (!why) sent = push(item);
        if (!why && !sent) parker::futex_wait(wake_epoch_, epoch, budget_.park_timeout);
        parked_.fetch_sub(1, std::memory_order_seq_cst);
        if (why) return std::unexpected(Refused<T>{std::move(item), *why});
        if (sent) return {};
      }
    }
  }

  // The oldest item, or nothing when the channel is empty (also after `close`: what was
  // queued before can still be taken).
  std::optional<T> try_recv() noexcept {
    std::uint64_t p = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[p % capacity_];
      const std::uint64_t rel = c.seq.load(std::memory_order_acquire);
      const std::uint64_t want = published(p);
      if (rel == want) {
        if (head_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(*c.item()));
          c.item()->~T();
          c.seq.store(free_for(p + capacity_), std::memory_order_seq_cst);
          wake(1);
          return out;
        }
      } else if (static_cast<std::int64_t>(rel - want) < 0) {
        return std::nullopt;  // not yet published: empty at p
      } else {
        p = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Moves every item queued now, at most `max`, into `out` (appended, oldest first) with one
  // claim of the receiving position; returns how many. `out` must have room or grow
  // (push_back).
  template <class List>
  std::size_t drain_into(List& out, std::uint64_t max = UINT64_MAX) {
    const std::uint64_t limit = std::min(capacity_, max);
    std::uint64_t p = head_.load(std::memory_order_relaxed);
    std::uint64_t n = 0;
    for (;;) {
      n = 0;
      // Count the published cells from p on; a cell of the next lap cannot be among them
      // because the sender of p + capacity waits for p's cell to be freed.
      while (n < limit) {
        const std::uint64_t q = p + n;
        const Cell& c = cells_[q % capacity_];
        if (c.seq.load(std::memory_order_acquire) != published(q)) break;
        ++n;
      }
      if (n == 0) return 0;
      if (head_.compare_exchange_weak(p, p + n, std::memory_order_relaxed)) break;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t q = p + k;
      Cell& c = cells_[q % capacity_];
      out.push_back(std::move(*c.item()));
      c.item()->~T();
      c.seq.store(free_for(q + capacity_), std::memory_order_seq_cst);
    }
    wake(n);
    return static_cast<std::size_t>(n);
  }

  // Items queued, read without a lock; exact only when no one sends or receives.
  std::uint64_t len() const noexcept {
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    const std::uint64_t t = tail_.load(std::memory_order_acquire);
    return t > h ? t - h : 0;
  }

  // Refuses every later send and wakes every waiting sender; queued items stay receivable.
  void close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    wake_all();
  }
  bool closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

  // Wakes every waiting sender so that it re-reads its shutdown flag; call after each store
  // of a flag that senders watch.
  void wake_all() noexcept {
    wake_epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst) != 0) parker::futex_wake(wake_epoch_, -1);
  }

  // Senders asleep right now (tests wait for a sender to have parked).
  std::uint32_t parked_senders() const noexcept { return parked_.load(std::memory_order_seq_cst); }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq;  // seq - 2 x index; all-zero = free in the first lap
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  // The cell word of p's cell when it is free for position p, and when p's item is in it.
  // Relative to the cell, so the first lap's free cells read 0; wraps modulo 2^64 like
  // the positions, which the signed differences below allow for.
  std::uint64_t free_for(std::uint64_t p) const noexcept { return 2 * (p - cell_of(p)); }
  std::uint64_t published(std::uint64_t p) const noexcept { return free_for(p) + 1; }
  std::uint64_t cell_of(std::uint64_t p) const noexcept { return p % capacity_; }

  // Claims the next sending position and constructs `item` there; false when full.
  bool push(T& item) noexcept {
    std::uint64_t p = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[p % capacity_];
      const std::uint64_t rel = c.seq.load(std::memory_order_seq_cst);
      const std::uint64_t want = free_for(p);
      if (rel == want) {
        if (tail_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(c.storage)) T(std::move(item));
          c.seq.store(published(p), std::memory_order_release);
          return true;
        }
      } else if (static_cast<std::int64_t>(rel - want) < 0) {
        return false;  // the cell still holds the item of the previous lap: full
      } else {
        p = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // After `freed` cells were freed: one sleeper per freed cell.
  void wake(std::uint64_t freed) noexcept {
    if (parked_.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
      wake_epoch_.fetch_add(1, std::memory_order_seq_cst);
      parker::futex_wake(wake_epoch_, freed > 0x7FFF'FFFF ? -1 : static_cast<int>(freed));
    }
  }

  Cell* cells_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t capacity_;
  parker::WaitBudget budget_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint32_t> parked_{0};
  std::atomic<std::uint32_t> wake_epoch_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace korva::bounded_channel
