// `LockFreeResultMap`: the result of every node instance of every stream in flight, one cell
// per (slot row, node, instance). Workers store node results and read their predecessors'
// results from it, resolution threads store received packets (node 0) and batch results,
// and the run polls it for post-node results; all of them at once, without a lock. The
// runtime builder creates one map per run and the runtime shares it between its threads.
//
// Layout. Three cell lists of `cells_per_slot` x `num_slots` entries (`boxed_values`,
// `inline_values`, `states`) plus one sequence word per cell (`sequences`). The cell of
// (slot s, node n, instance i) is node_offsets[n] + i + cells_per_slot * s: a slot row is
// contiguous, nodes follow in id order with their instances in index order. The 14 scalar
// kinds live inline in the payload word and None in the state code alone (every noop and
// post-node result is None: boxing it cost one malloc per task); every other value is moved
// into its own 32-byte heap box (the value plus a link used only once the box is retired).
//
// State codes are not value tags: `state_code_of_tag` / `tag_of_state_code` map one to the
// other (F64 is tag 10 but code 1, ...). 0 is empty, 1-14 inline, 15 None (no payload), 255
// heap-held; 16-254 are never written.
//
// Memory ordering, per cell:
//   - `states[c]`: the publication point. Written by `set` (release store) and
//     `reinit_slot` (acq_rel exchange); read by `get` / `is_present` with acquire, so the
//     payload word or the heap box written before it is complete once the code is seen.
//   - `inline_values[c]`: written relaxed by an inline `set` between the two sequence steps,
//     read relaxed by `get` and validated by the sequence word.
//   - `boxed_values[c]`: exchanged by `set` and `reinit_slot` with seq_cst (stronger than
//     the acq_rel the publication needs, for reclamation below; the same instruction on
//     x86); loaded acquire and re-loaded seq_cst by `get`.
//   - `sequences[c]` (torn pairs): every `set` and the heap-held part of `reinit_slot` take
//     the cell by moving its sequence from even s to odd s + 1 (CAS, acquire: the previous
//     writer's stores are then visible) and give it back with a release store of s + 2, so
//     the writers of one cell are serialised and the invariant "pointer not null exactly
//     when the code is 255" holds after every finished call, even when one cell is written
//     twice at once. An inline write puts a release fence between taking the sequence and
//     storing the payload. A reader of an inline code loads the sequence (acquire) before
//     the payload and again after an acquire fence; it accepts the pair only when both loads
//     show the same even number, so it never pairs one write's code with another write's
//     payload. The sequence is 32 bits: a reader fooled by its wrap would have to sleep
//     through 2^31 writes of one cell between two adjacent loads.
//   - Waits. Three operations can wait, each spinning with the pause hint (no yield, no
//     park, no time-out) on one cell's sequence while a write of that cell is between
//     taking and giving back the sequence: `get` of an inline cell, `set` (in `claim`), and
//     `reinit_slot` on a heap-held cell (also in `claim`). `get` of an empty or heap-held
//     cell and `is_present` never wait. The window is a handful of stores with no call and
//     no allocation, but the wait lasts as long as the writer is kept from finishing them:
//     a writer preempted or descheduled inside it stalls every reader of that cell for its
//     whole time off the CPU. This happens in ordinary work too, since a cell written once
//     per stream (`reinit_slot`, then one `set`) is read by its consumers while that `set`
//     runs: with the writer suspended for 5 ms at random points, 1 to 16 of 1,500
//     suspensions stalled a reader for their full length. A reader that sees the new code
//     cannot fall back to the cell's previous contents instead, because the write has
//     already overwritten the one payload word.
//   - Reclamation (hazard pointers): a reader of a heap-held cell announces the box in its
//     thread's hazard slot (seq_cst store), re-loads the cell pointer (seq_cst) and copies
//     the value only when the pointer is unchanged; it clears the slot with a release store.
//     A writer that unlinks a box (`set`, `reinit_slot`) does so with a seq_cst exchange and
//     then reads the hazard slots (seq_cst): either the reader's announcement precedes the
//     exchange in the single total order and is seen, or the reader's re-load follows it
//     and sees the box gone. The box is freed only when no hazard slot holds it; otherwise
//     it goes onto a process-wide deferred list (intrusive, through the box's own link, so
//     retiring allocates nothing) that later retirements re-scan. Hazard pointers bound the
//     deferred boxes by the number of readers and let a stalled reader pin at most one box.
//     Each thread takes one hazard slot on its first heap-held read; slots are reused after
//     their thread ends.
//   - `reinit_slot` skips empty cells, empties an inline cell with the code exchange alone
//     (a racing write lands before or after it; the payload word is left alone) and takes
//     the sequence only for a heap-held cell. Measured 12.6 ns per inline cell and 69 ns
//     per heap-held cell on the 2 GHz Zen host (the exchange is the cost), 0.6 ns per
//     empty cell.
//
// All cells are allocated when the map is built; `get` / `set` of the 14 scalar kinds and of
// None allocate nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korva/types/cm_types.hpp"
#include "support/parker.hpp"
#include "task/node_info.hpp"

namespace korva::runtime {

using task::NodeInfo;

// What a cell holds.
inline constexpr std::uint8_t kStateEmpty = 0;
inline constexpr std::uint8_t kStateF64 = 1;
inline constexpr std::uint8_t kStateF32 = 2;
inline constexpr std::uint8_t kStateI64 = 3;
inline constexpr std::uint8_t kStateU64 = 4;
inline constexpr std::uint8_t kStateI32 = 5;
inline constexpr std::uint8_t kStateU32 = 6;
inline constexpr std::uint8_t kStateI16 = 7;
inline constexpr std::uint8_t kStateU16 = 8;
inline constexpr std::uint8_t kStateI8 = 9;
inline constexpr std::uint8_t kStateU8 = 10;
inline constexpr std::uint8_t kStateBool = 11;
inline constexpr std::uint8_t kStateUsize = 12;
inline constexpr std::uint8_t kStateIsize = 13;
inline constexpr std::uint8_t kStateChar = 14;
inline constexpr std::uint8_t kStateNone = 15;  // None: the code is the whole value
inline constexpr std::uint8_t kStateBoxed = 255;

// Tags below this one (Bool .. Isize) are held inline.
inline constexpr std::uint8_t kInlineTagEnd = KORVA_TAG_I128;

namespace result_map_detail {

// Indexed by value tag 0-13.
inline constexpr std::array<std::uint8_t, kInlineTagEnd> kCodeOfTag = {
    kStateBool, kStateI8,  kStateI16, kStateI32, kStateI64,  kStateU8,    kStateU16,
    kStateU32,  kStateU64, kStateF32, kStateF64, kStateChar, kStateUsize, kStateIsize,
};

// Indexed by state code 0-15; entry 0 is unused.
inline constexpr std::array<std::uint8_t, 16> kTagOfCode = {
    KORVA_TAG_NO_VALUE, KORVA_TAG_F64,   KORVA_TAG_F32,  KORVA_TAG_I64,
    KORVA_TAG_U64,      KORVA_TAG_I32,   KORVA_TAG_U32,  KORVA_TAG_I16,
    KORVA_TAG_U16,      KORVA_TAG_I8,    KORVA_TAG_U8,   KORVA_TAG_BOOL,
    KORVA_TAG_USIZE,    KORVA_TAG_ISIZE, KORVA_TAG_CHAR, KORVA_TAG_NONE,
};

// A heap-held value. `next_retired` is written only after the box has been unlinked from
// its cell; readers never look at it.
struct BoxedValue {
  CmTypes value;
  BoxedValue* next_retired = nullptr;
};

// The seqlock's two fences. ThreadSanitizer does not model fences (GCC refuses them under
// -fsanitize=thread); there the same guarantee comes from seq_cst on the accesses they
// order: the claiming CAS and the payload store, the payload load and the re-check.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kFences = false;
#else
inline constexpr bool kFences = true;
#endif
inline constexpr std::memory_order kClaimOrder =
    kFences ? std::memory_order_acquire : std::memory_order_seq_cst;
inline constexpr std::memory_order kPayloadOrder =
    kFences ? std::memory_order_relaxed : std::memory_order_seq_cst;

inline void writer_fence() noexcept {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_release);
#endif
}
inline void reader_fence() noexcept {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace result_map_detail

// The state code for a value tag: 1-14 for the inline tags 0-13, 15 for None, 255 for every
// other tag.
constexpr std::uint8_t state_code_of_tag(std::uint8_t tag) noexcept {
  if (tag < kInlineTagEnd) return result_map_detail::kCodeOfTag[tag];
  return tag == KORVA_TAG_NONE ? kStateNone : kStateBoxed;
}

// The value tag an inline state code rebuilds (1-15); tag 31 ("no value") for any other code.
constexpr std::uint8_t tag_of_state_code(std::uint8_t code) noexcept {
  return code >= 1 && code <= kStateNone ? result_map_detail::kTagOfCode[code]
                                         : static_cast<std::uint8_t>(KORVA_TAG_NO_VALUE);
}

// The payload word of an inline value (tags 0-13): signed kinds sign-extended, unsigned and
// Char zero-extended, F32 in the low half, F64 as its 64 bits, Bool 0 or 1.
inline std::uint64_t inline_payload_word(const KorvaValue& v) noexcept {
  switch (v.tag) {
    case KORVA_TAG_BOOL:
      return v.byte1 != 0 ? 1 : 0;
    case KORVA_TAG_I8:
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int8_t>(v.byte1)));
    case KORVA_TAG_I16:
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int16_t>(v.bytes2)));
    case KORVA_TAG_I32:
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int32_t>(v.bytes4)));
    case KORVA_TAG_U8:
      return v.byte1;
    case KORVA_TAG_U16:
      return v.bytes2;
    case KORVA_TAG_U32:
    case KORVA_TAG_F32:
    case KORVA_TAG_CHAR:
      return v.bytes4;
    default:  // I64, U64, F64, Usize, Isize
      return v.bytes8;
  }
}

namespace result_map_detail {

// Where an inline code's payload goes in the 24-byte value: the bit position within the
// first 8 bytes (tag at bit 0, byte1 at 8, bytes2 at 16, bytes4 at 32), or 64 for bytes8.
inline constexpr std::array<std::uint8_t, 15> kShiftOfCode = {
    0, 64, 32, 64, 64, 32, 32, 16, 16, 8, 8, 8, 64, 64, 32,
};

}  // namespace result_map_detail

// The value an inline state code (1-14) and payload word stand for, built in place inside
// the returned optional with three 8-byte stores. Building it on the stack and moving it out
// reloads 16 bytes over narrower stores and stalls store forwarding: an inline get took 30 ns
// that way against 8 ns now (bench/runtime_structures, 2 GHz Zen host).
inline std::optional<CmTypes> rebuild_inline(std::uint8_t code, std::uint64_t word) noexcept {
  const std::uint64_t tag = tag_of_state_code(code);
  const unsigned shift = result_map_detail::kShiftOfCode[code];
  std::uint64_t first = tag;
  std::uint64_t second = 0;
  if (shift == 64) {
    second = word;
  } else {
    const std::uint64_t mask = shift == 8 ? 0xFF : shift == 16 ? 0xFFFF : 0xFFFF'FFFF;
    std::uint64_t payload = word & mask;
    if (code == kStateBool) {
      payload = word != 0 ? 1 : 0;
    } else if (code == kStateChar) {
      const bool scalar = payload <= 0x10FFFF && (payload < 0xD800 || payload > 0xDFFF);
      payload = scalar ? payload : 0;
    }
    first |= payload << shift;
  }
  std::optional<CmTypes> out(std::in_place);  // None: nothing to release when overwritten
  auto* raw = reinterpret_cast<unsigned char*>(&const_cast<KorvaValue&>(out->raw()));
  const std::uint64_t third = 0;
  std::memcpy(raw, &first, 8);
  std::memcpy(raw + 8, &second, 8);
  std::memcpy(raw + 16, &third, 8);
  return out;
}

class LockFreeResultMap {
 public:
  // `node_factors`: the instance count of every graph node, in node-id order (only the
  // factor of each node is read). `slots`: the number of slot rows. A map that cannot be
  // allocated, or whose size does not fit in 64 bits, is a fatal error.
  LockFreeResultMap(std::span<const std::uint64_t> node_factors, std::uint64_t slots);
  ~LockFreeResultMap();
  LockFreeResultMap(const LockFreeResultMap&) = delete;
  LockFreeResultMap& operator=(const LockFreeResultMap&) = delete;

  // A copy of the value of the record's cell (slot, node, index); the cell keeps it. Empty
  // when the cell lies outside the map or holds nothing. Never fails.
  std::optional<CmTypes> get(const NodeInfo& info) const {
    const std::uint64_t c = cell_or_end(info.slot, info.node, info.index);
    if (c == kNoCell) return std::nullopt;
    for (;;) {
      const std::uint32_t s1 = sequences_[c].load(std::memory_order_acquire);
      const std::uint8_t code = states_[c].load(std::memory_order_acquire);
      if (code == kStateEmpty) return std::nullopt;
      if (code == kStateBoxed) return get_boxed(c);
      // No payload to pair with the code: nothing a torn read could mix.
      if (code == kStateNone) return std::optional<CmTypes>(std::in_place);
      if (code > kStateChar) [[unlikely]]
        invalid_code(code);
      if ((s1 & 1u) == 0) {
        const std::uint64_t word = inline_values_[c].load(result_map_detail::kPayloadOrder);
        result_map_detail::reader_fence();
        if (sequences_[c].load(result_map_detail::kPayloadOrder) == s1) {
          return rebuild_inline(code, word);
        }
      } else {
        wait_for_writer(c);
      }
    }
  }

  // Stores `value` into the record's cell, replacing what it held; the map takes the value.
  // A cell outside the map is a fatal error ("Invalid node_info: slot={}, id={}" or "Index {}
  // out of bounds for node {}").
  void set(const NodeInfo& info, CmTypes value) {
    const std::uint64_t c = checked_cell(info);
    const KorvaValue& raw = value.raw();
    if (raw.tag < kInlineTagEnd) {
      set_inline(c, state_code_of_tag(raw.tag), inline_payload_word(raw));
    } else if (raw.tag == KORVA_TAG_NONE) {
      set_inline(c, kStateNone, 0);  // None owns nothing: dropping `value` frees nothing
    } else {
      set_boxed(c, std::move(value));
    }
  }

  // True when the cell lies inside the map and holds a value (of any kind, None included).
  bool is_present(std::uint64_t slot, std::uint64_t node, std::uint64_t index) const noexcept {
    const std::uint64_t c = cell_or_end(slot, node, index);
    return c != kNoCell && states_[c].load(std::memory_order_acquire) != kStateEmpty;
  }

  // Empties every cell of the slot row and releases its heap-held values. A slot outside the
  // map is a fatal error ("Slot {} out of bounds").
  void reinit_slot(std::uint64_t slot);

  // The position of (slot, node, index) in the cell lists; empty outside the map.
  std::optional<std::uint64_t> cell_index(std::uint64_t slot, std::uint64_t node,
                                          std::uint64_t index) const noexcept {
    const std::uint64_t c = cell_or_end(slot, node, index);
    if (c == kNoCell) return std::nullopt;
    return c;
  }

  std::span<const std::uint64_t> node_offsets() const noexcept { return node_offsets_; }
  std::span<const std::uint64_t> node_factors() const noexcept { return node_factors_; }
  std::uint64_t cells_per_slot() const noexcept { return cells_per_slot_; }
  std::uint64_t num_nodes() const noexcept { return num_nodes_; }
  std::uint64_t num_slots() const noexcept { return num_slots_; }

 private:
  using BoxedValue = result_map_detail::BoxedValue;
  static constexpr std::uint64_t kNoCell = ~std::uint64_t{0};

  std::uint64_t cell_or_end(std::uint64_t slot, std::uint64_t node,
                            std::uint64_t index) const noexcept {
    if (slot >= num_slots_ || node >= num_nodes_ || index >= node_factors_[node]) return kNoCell;
    return node_offsets_[node] + index + cells_per_slot_ * slot;
  }
  std::uint64_t checked_cell(const NodeInfo& info) const {
    const std::uint64_t c = cell_or_end(info.slot, info.node, info.index);
    if (c == kNoCell) [[unlikely]]
      out_of_bounds(info);
    return c;
  }

  // Takes the cell for one write: even -> odd. Returns the even value it found.
  std::uint32_t claim(std::uint64_t c) const noexcept {
    std::uint32_t s = sequences_[c].load(std::memory_order_relaxed);
    for (;;) {
      if ((s & 1u) != 0) {
        wait_for_writer(c);
        s = sequences_[c].load(std::memory_order_relaxed);
        continue;
      }
      if (sequences_[c].compare_exchange_weak(s, s + 1, result_map_detail::kClaimOrder,
                                              std::memory_order_relaxed)) {
        return s;
      }
    }
  }

  // A writer holds the cell (odd sequence) between two of its own stores; it announces
  // nothing when it leaves, so this spins, then yields, and never parks. Kept out of line:
  // the readers' and writers' fast paths stay as small as they were (an inlined wait cost
  // an inline read 35 ns instead of 7 ns in bench_runtime_structures).
  [[gnu::noinline]] void wait_for_writer(std::uint64_t c) const noexcept {
    parker::wait_until(parker::kPeerStepWait,
                       [&] { return (sequences_[c].load(std::memory_order_relaxed) & 1u) == 0; });
  }

  void set_inline(std::uint64_t c, std::uint8_t code, std::uint64_t word) {
    const std::uint32_t s = claim(c);
    result_map_detail::writer_fence();
    inline_values_[c].store(word, result_map_detail::kPayloadOrder);
    states_[c].store(code, std::memory_order_release);
    BoxedValue* old = nullptr;
    if (boxed_values_[c].load(std::memory_order_relaxed) != nullptr) [[unlikely]]
      old = boxed_values_[c].exchange(nullptr, std::memory_order_seq_cst);
    sequences_[c].store(s + 2, std::memory_order_release);
    if (old != nullptr) [[unlikely]]
      retire(old);
  }

  void set_boxed(std::uint64_t c, CmTypes value);
  std::optional<CmTypes> get_boxed(std::uint64_t c) const;
  static void retire(BoxedValue* box) noexcept;
  [[noreturn]] void out_of_bounds(const NodeInfo& info) const;
  [[noreturn]] static void invalid_code(std::uint8_t code);

  std::unique_ptr<std::atomic<BoxedValue*>[]> boxed_values_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> inline_values_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  std::vector<std::uint64_t> node_offsets_;
  std::vector<std::uint64_t> node_factors_;
  std::uint64_t cells_per_slot_ = 0;
  std::uint64_t num_nodes_ = 0;
  std::uint64_t num_slots_ = 0;
  // Torn-pair guard and writer serialisation, one per cell (see the top of this file).
  std::unique_ptr<std::atomic<std::uint32_t>[]> sequences_;
};

}  // namespace korva::runtime
