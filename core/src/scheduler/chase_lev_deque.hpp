// Chase-Lev work-stealing deque of pointers, used by the thread pool for every pool thread's
// own queues. One owner thread pushes and pops at the bottom (newest first); any thread may
// steal from the top (oldest first). Used with `pop` it is the pool's last-in-first-out
// queue; used with `steal` only (the owner steals from itself too) it is a single-producer,
// multi-consumer first-in-first-out queue whose items are taken in push order by whichever
// thread takes them. The buffer grows without bound; outgrown buffers are kept until the deque
// is destroyed, because a thief may still be reading one (their sizes sum to less than the
// final one).
//
// Memory ordering (after Le, Pop, Cohen and Zappa Nardelli, PPoPP 2013, with the fences
// folded into the atomics they guard so that ThreadSanitizer can follow them):
//   - `bottom_`: written only by the owner. `push` stores it after the slot, sequentially
//     consistent: a thief that reads the new bottom (acquire or stronger) sees the slot and
//     everything the owner wrote before the push (the task's contents), and the push is
//     ordered before the owner's later sequentially consistent loads. The pool's sleep
//     protocol needs the latter: a spawner pushes, then reads the sleeper mask, while a thread
//     going to sleep sets its bit, then looks at the deques. With a release store the x86
//     store buffer lets the mask be read before the push is visible, and both sides miss each
//     other (about one round in ten in a store-buffering test on the build host); the
//     exchange costs about 12 ns per push there. `pop` lowers it with a sequentially
//     consistent store before it reads `top_`, and restores it with release when it finds
//     the deque empty or has raced for the last item.
//   - `top_`: advanced only by compare-and-swap (thieves, and the owner when it takes the last
//     item), sequentially consistent. `top_` never decreases, so the swap has no ABA problem.
//   - The owner's store of `bottom_` and read of `top_` in `pop`, and a thief's read of `top_`
//     and then `bottom_` in `steal`, are all sequentially consistent: of an owner and a thief
//     racing for the last item, at least one sees the other, and the swap on `top_` picks one.
//   - `push` reads `top_` (acquire) only when its last reading, a lower bound of `top_`,
//     leaves no free slot. That reading synchronized with every swap up to the value it saw,
//     so a slot below the bound is no longer read by any thief. Reading the line the thieves
//     swap on every push cost about a sixth of each spawn of a 64-task fan-out on 8 threads
//     (median gap between two spawns about 650 against 550 ns in rounds where lines moved
//     slowly between the build host's cores).
//   - `buffer_`: written by the owner when it grows (release, after copying the live slots);
//     thieves read it with acquire after `bottom_`. A thief that reads a stale slot loses its
//     swap on `top_`, since the slot can only be reused after `top_` moved past it.
//   - Slots are relaxed atomics: a thief may read a slot the owner is rewriting; the value is
//     used only after the swap on `top_` proved it current.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korva::scheduler {

template <class T>
class ChaseLevDeque {
 public:
  enum class StealStatus : std::uint8_t { kEmpty, kSuccess, kRetry };
  struct Steal {
    StealStatus status;
    T* item;  // non-null exactly on success
  };

  explicit ChaseLevDeque(std::size_t initial_capacity = 256) {
    std::size_t capacity = 16;
    while (capacity < initial_capacity) capacity <<= 1;
    auto buffer = std::make_unique<Buffer>(capacity);
    buffer_.store(buffer.get(), std::memory_order_relaxed);
    buffers_.push_back(std::move(buffer));
  }
  ChaseLevDeque(const ChaseLevDeque&) = delete;
  ChaseLevDeque& operator=(const ChaseLevDeque&) = delete;

  // Owner only.
  void push(T* item) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    Buffer* buffer = buffer_.load(std::memory_order_relaxed);
    const auto capacity = static_cast<std::int64_t>(buffer->capacity);
    // `top_` only grows, so an older reading bounds it from below: while that bound leaves
    // room, the slot at `b` is free without reading the line every thief writes.
    if (b - top_bound_ >= capacity) {
      top_bound_ = top_.load(std::memory_order_acquire);
      if (b - top_bound_ >= capacity) buffer = grow(buffer, top_bound_, b);
    }
    buffer->at(b).store(item, std::memory_order_relaxed);
    bottom_.store(b + 1, std::memory_order_seq_cst);
  }

  // Owner only: the newest item, or null when empty.
  T* pop() {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Buffer* buffer = buffer_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {  // was empty
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    T* item = buffer->at(b).load(std::memory_order_relaxed);
    if (t == b) {  // the last item: race the thieves for it
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        item = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return item;
  }

  // Any thread, the owner included: the oldest item. `kRetry` means another thread took the
  // item this call aimed at; the deque may still hold more.
  Steal steal() {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return {StealStatus::kEmpty, nullptr};
    Buffer* buffer = buffer_.load(std::memory_order_acquire);
    T* item = buffer->at(t).load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return {StealStatus::kRetry, nullptr};
    }
    return {StealStatus::kSuccess, item};
  }

  // Steals until it gets an item or finds the deque empty.
  T* steal_one() {
    for (;;) {
      Steal s = steal();
      if (s.status != StealStatus::kRetry) return s.item;
    }
  }

  // Any thread; a snapshot that may be stale by the time it returns.
  bool empty() const {
    const std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    return t >= b;
  }

  // Owner only; for tests and diagnostics.
  std::size_t capacity() const { return buffer_.load(std::memory_order_relaxed)->capacity; }

 private:
  struct Buffer {
    explicit Buffer(std::size_t cap)
        : capacity(cap), mask(cap - 1), slots(std::make_unique<std::atomic<T*>[]>(cap)) {}
    std::atomic<T*>& at(std::int64_t i) { return slots[static_cast<std::size_t>(i) & mask]; }
    const std::size_t capacity;
    const std::size_t mask;
    std::unique_ptr<std::atomic<T*>[]> slots;
  };

  Buffer* grow(Buffer* old, std::int64_t t, std::int64_t b) {
    auto bigger = std::make_unique<Buffer>(old->capacity * 2);
    for (std::int64_t i = t; i < b; ++i) {
      bigger->at(i).store(old->at(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    Buffer* raw = bigger.get();
    buffers_.push_back(std::move(bigger));
    buffer_.store(raw, std::memory_order_release);
    return raw;
  }

  // Thieves hammer `top_`; the owner writes `bottom_` on every push and pop.
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::atomic<Buffer*> buffer_{nullptr};
  // Owner only: a reading of `top_` no newer than its present value, and every buffer ever
  // used.
  alignas(64) std::int64_t top_bound_ = 0;
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

}  // namespace korva::scheduler
