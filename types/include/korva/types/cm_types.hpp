// `korva::CmTypes`: the one value type of the system. Node functions take an array of them
// and return one; node results, typed constants, initialisation values and condition values
// are CmTypes; the runtime stores, copies, compares and prints them.
//
// A CmTypes holds exactly one `KorvaValue` (korva/plugin.h) and nothing else: it is standard
// layout and 24 bytes, so `const CmTypes*` converts to the `const KorvaValue*` of the
// node-function calling form without copying, and values built by C plug-ins are adopted
// as they are. Scalars live inline; larger payloads live in reference-counted shared blocks
// (see the memory contract and the counter ordering at the top of korva/plugin.h). Copying
// is one relaxed atomic increment at most; a moved-from value is None.
//
// Also here: `OwnedBytes` (a malloc-owned byte buffer that a Bytes value wraps and gives
// back without copying), `OptionalCmTypes` (24 bytes, tag 31 when empty), the complex
// records `C32`/`C64`, and RAII guards for the lock word of CustomType and VecAny.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korva/plugin.h"

namespace korva {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// The 31 kinds, numbered by their tag.
enum class Kind : std::uint8_t {
  Bool = KORVA_TAG_BOOL,
  I8 = KORVA_TAG_I8,
  I16 = KORVA_TAG_I16,
  I32 = KORVA_TAG_I32,
  I64 = KORVA_TAG_I64,
  U8 = KORVA_TAG_U8,
  U16 = KORVA_TAG_U16,
  U32 = KORVA_TAG_U32,
  U64 = KORVA_TAG_U64,
  F32 = KORVA_TAG_F32,
  F64 = KORVA_TAG_F64,
  Char = KORVA_TAG_CHAR,
  Usize = KORVA_TAG_USIZE,
  Isize = KORVA_TAG_ISIZE,
  I128 = KORVA_TAG_I128,
  U128 = KORVA_TAG_U128,
  String = KORVA_TAG_STRING,
  Complex32 = KORVA_TAG_COMPLEX32,
  Complex64 = KORVA_TAG_COMPLEX64,
  VecCmt = KORVA_TAG_VEC_CMT,
  Ref = KORVA_TAG_REF,
  Res = KORVA_TAG_RES,
  Dep = KORVA_TAG_DEP,
  Barrier = KORVA_TAG_BARRIER,
  None = KORVA_TAG_NONE,
  Init = KORVA_TAG_INIT,
  CustomType = KORVA_TAG_CUSTOM_TYPE,
  SlicedType = KORVA_TAG_SLICED_TYPE,
  VecAny = KORVA_TAG_VEC_ANY,
  Bytes = KORVA_TAG_BYTES,
  AnyHeld = KORVA_TAG_ANY_HELD,
};

inline constexpr std::uint8_t kNoValueTag = KORVA_TAG_NO_VALUE;
inline constexpr std::size_t kKindCount = 31;

// The kind's name as the debug text writes it ("Bool", "VecCmt", ...); "?" past the table.
std::string_view kind_name(Kind kind) noexcept;

template <class T>
struct Complex {
  T re;
  T im;
  // IEEE 754 comparison of both parts.
  friend bool operator==(const Complex&, const Complex&) = default;
};

struct C32 {
  Complex<float> value;
  friend bool operator==(const C32&, const C32&) = default;
};

struct C64 {
  Complex<double> value;
  friend bool operator==(const C64&, const C64&) = default;
};

// The header block of a Bytes value, kept without bytes for the next wrap: the packet
// intake wraps every received buffer and takes it back as soon as the extract function has
// let go of it, so a per-thread cache of these blocks saves the header's malloc and free per
// packet. Empty, or one block from malloc with no holder; move-only, freed when it goes.
class BytesBlock {
 public:
  BytesBlock() noexcept = default;
  BytesBlock(BytesBlock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BytesBlock& operator=(BytesBlock&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  BytesBlock(const BytesBlock&) = delete;
  BytesBlock& operator=(const BytesBlock&) = delete;
  ~BytesBlock() { std::free(block_); }

  // A fresh block (one malloc).
  static BytesBlock make();
  explicit operator bool() const noexcept { return block_ != nullptr; }

 private:
  friend class CmTypes;
  explicit BytesBlock(KorvaBytesBlock* block) noexcept : block_(block) {}
  KorvaBytesBlock* block_ = nullptr;
};

// A byte buffer owned through malloc/free, the form the bytes of a Bytes value have: the
// runtime wraps a received packet in a Bytes value without copying and takes it back the
// same way when it is the only holder.
class OwnedBytes {
 public:
  OwnedBytes() noexcept = default;
  OwnedBytes(OwnedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  OwnedBytes& operator=(OwnedBytes&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  ~OwnedBytes() { reset(); }

  // A buffer of `capacity` bytes (none allocated for 0) with size 0.
  static OwnedBytes with_capacity(std::size_t capacity);
  static OwnedBytes copy_of(std::span<const std::uint8_t> bytes);
  // Takes over memory from malloc (nullptr when capacity is 0); size <= capacity.
  static OwnedBytes adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // Sets the number of valid bytes; clamped to the capacity.
  void set_size(std::size_t size) noexcept { size_ = size < capacity_ ? size : capacity_; }

  // Gives the memory up to the caller (free it with free()).
  std::uint8_t* release() noexcept {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
  }
  void reset() noexcept {
    if (capacity_ != 0) std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class CmTypes {
 public:
  // None.
  CmTypes() noexcept : v_(korva_value_none()) {}
  CmTypes(const CmTypes& other) noexcept : v_(other.v_) { acquire(); }
  CmTypes(CmTypes&& other) noexcept : v_(other.v_) { other.v_ = korva_value_none(); }
  CmTypes& operator=(const CmTypes& other) noexcept {
    KorvaValue old = v_;
    v_ = other.v_;
    acquire();
    release_value(old);
    return *this;
  }
  CmTypes& operator=(CmTypes&& other) noexcept {
    if (this != &other) {
      KorvaValue old = v_;
      v_ = other.v_;
      other.v_ = korva_value_none();
      release_value(old);
    }
    return *this;
  }
  ~CmTypes() { release_value(v_); }

  // --- Construction, one factory per kind ---------------------------------------------
  static CmTypes make_bool(bool b) noexcept { return adopt(korva_value_bool(b)); }
  static CmTypes make_i8(std::int8_t x) noexcept { return adopt(korva_value_i8(x)); }
  static CmTypes make_i16(std::int16_t x) noexcept { return adopt(korva_value_i16(x)); }
  static CmTypes make_i32(std::int32_t x) noexcept { return adopt(korva_value_i32(x)); }
  static CmTypes make_i64(std::int64_t x) noexcept { return adopt(korva_value_i64(x)); }
  static CmTypes make_u8(std::uint8_t x) noexcept { return adopt(korva_value_u8(x)); }
  static CmTypes make_u16(std::uint16_t x) noexcept { return adopt(korva_value_u16(x)); }
  static CmTypes make_u32(std::uint32_t x) noexcept { return adopt(korva_value_u32(x)); }
  static CmTypes make_u64(std::uint64_t x) noexcept { return adopt(korva_value_u64(x)); }
  static CmTypes make_f32(float x) noexcept { return adopt(korva_value_f32(x)); }
  static CmTypes make_f64(double x) noexcept { return adopt(korva_value_f64(x)); }
  // A code point; values that are not Unicode scalar values print as \u{fffd}.
  static CmTypes make_char(char32_t c) noexcept {
    return adopt(korva_value_char(static_cast<std::uint32_t>(c)));
  }
  static CmTypes make_usize(std::uint64_t x) noexcept { return adopt(korva_value_usize(x)); }
  static CmTypes make_isize(std::int64_t x) noexcept { return adopt(korva_value_isize(x)); }
  static CmTypes make_i128(Int128 x);
  static CmTypes make_u128(UInt128 x);
  static CmTypes make_string(std::string_view text);
  static CmTypes make_complex32(C32 c);
  static CmTypes make_complex64(C64 c);
  // Moves the elements into the value (no element is copied).
  static CmTypes make_vec_cmt(std::vector<CmTypes>&& elements);
  static CmTypes make_vec_cmt(std::initializer_list<CmTypes> elements);
  static CmTypes make_ref(std::uint64_t x) noexcept { return adopt(korva_value_ref(x)); }
  static CmTypes make_res(std::uint64_t x) noexcept { return adopt(korva_value_res(x)); }
  static CmTypes make_dep(std::uint64_t x) noexcept { return adopt(korva_value_dep(x)); }
  static CmTypes make_barrier(std::string_view name);
  static CmTypes make_none() noexcept { return CmTypes(); }
  static CmTypes make_init() noexcept { return adopt(korva_value_init()); }
  // Takes ownership of the boxed value (its memory follows the memory contract).
  static CmTypes make_custom_type(KorvaBoxed boxed);
  // Allocates a SlicedType block for an object of the table's size and alignment and stores
  // its address in `*object`; the caller constructs the object there.
  static CmTypes make_sliced_type(const KorvaSlicedVTable* vtable, void** object);
  // Takes ownership of every boxed value.
  static CmTypes make_vec_any(std::span<const KorvaBoxed> elements);
  // Wraps the buffer without copying it.
  static CmTypes make_bytes(OwnedBytes bytes);
  static CmTypes make_bytes(std::span<const std::uint8_t> bytes);
  // Wraps the buffer in `block` (a fresh block when it is empty): no allocation with a block.
  static CmTypes make_bytes(BytesBlock block, OwnedBytes bytes) noexcept;

  // --- The C boundary ----------------------------------------------------------------------
  // Takes over the holder of a raw value (a node function's result, a value a plug-in built).
  static CmTypes adopt(KorvaValue raw) noexcept {
    CmTypes v(Raw{});
    v.v_ = raw;
    return v;
  }
  // Gives up the holder to the caller, leaving None.
  KorvaValue into_raw() noexcept { return std::exchange(v_, korva_value_none()); }
  const KorvaValue& raw() const noexcept { return v_; }
  static const KorvaValue* as_raw(const CmTypes* values) noexcept {
    return reinterpret_cast<const KorvaValue*>(values);
  }
  // Views an argument array handed over by the calling form.
  static const CmTypes* from_raw(const KorvaValue* values) noexcept {
    return reinterpret_cast<const CmTypes*>(values);
  }

  // --- Reading -----------------------------------------------------------------------------
  std::uint8_t tag() const noexcept { return v_.tag; }
  Kind kind() const noexcept { return static_cast<Kind>(v_.tag); }
  bool is(Kind k) const noexcept { return v_.tag == static_cast<std::uint8_t>(k); }
  bool is_none() const noexcept { return is(Kind::None); }

  std::optional<bool> as_bool() const noexcept {
    if (!is(Kind::Bool)) return std::nullopt;
    return v_.byte1 != 0;
  }
  std::optional<std::int8_t> as_i8() const noexcept { return small<std::int8_t>(Kind::I8); }
  std::optional<std::int16_t> as_i16() const noexcept { return small<std::int16_t>(Kind::I16); }
  std::optional<std::int32_t> as_i32() const noexcept { return small<std::int32_t>(Kind::I32); }
  std::optional<std::int64_t> as_i64() const noexcept { return wide<std::int64_t>(Kind::I64); }
  std::optional<std::uint8_t> as_u8() const noexcept { return small<std::uint8_t>(Kind::U8); }
  std::optional<std::uint16_t> as_u16() const noexcept { return small<std::uint16_t>(Kind::U16); }
  std::optional<std::uint32_t> as_u32() const noexcept { return small<std::uint32_t>(Kind::U32); }
  std::optional<std::uint64_t> as_u64() const noexcept { return wide<std::uint64_t>(Kind::U64); }
  std::optional<float> as_f32() const noexcept {
    if (!is(Kind::F32)) return std::nullopt;
    return korva_value_get_f32(&v_);
  }
  std::optional<double> as_f64() const noexcept {
    if (!is(Kind::F64)) return std::nullopt;
    return korva_value_get_f64(&v_);
  }
  // The stored code point, which a plug-in may have set to a non-scalar value.
  std::optional<char32_t> as_char() const noexcept {
    if (!is(Kind::Char)) return std::nullopt;
    return static_cast<char32_t>(v_.bytes4);
  }
  std::optional<std::uint64_t> as_usize() const noexcept {
    return wide<std::uint64_t>(Kind::Usize);
  }
  std::optional<std::int64_t> as_isize() const noexcept { return wide<std::int64_t>(Kind::Isize); }
  std::optional<Int128> as_i128() const noexcept;
  std::optional<UInt128> as_u128() const noexcept;
  // The text of a String (views into the shared block; valid while this value lives).
  std::optional<std::string_view> as_str() const noexcept { return text(Kind::String); }
  std::optional<std::string_view> as_barrier() const noexcept { return text(Kind::Barrier); }
  std::optional<C32> as_complex32() const noexcept;
  std::optional<C64> as_complex64() const noexcept;
  std::optional<std::span<const CmTypes>> as_vec_cmt() const noexcept;
  std::optional<std::uint64_t> as_ref() const noexcept { return wide<std::uint64_t>(Kind::Ref); }
  std::optional<std::uint64_t> as_res() const noexcept { return wide<std::uint64_t>(Kind::Res); }
  std::optional<std::uint64_t> as_dep() const noexcept { return wide<std::uint64_t>(Kind::Dep); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const noexcept;
  // The shared blocks of the opaque kinds (nullptr for other kinds).
  KorvaCustomTypeBlock* custom_type_block() const noexcept {
    return is(Kind::CustomType) ? korva_value_custom_type_block(&v_) : nullptr;
  }
  KorvaVecAnyBlock* vec_any_block() const noexcept {
    return is(Kind::VecAny) ? korva_value_vec_any_block(&v_) : nullptr;
  }
  // AnyHeld: the boxed value, read without the lock.
  const KorvaBoxed* any_held_boxed() const noexcept {
    return is(Kind::AnyHeld) ? korva_value_any_held_boxed(&v_) : nullptr;
  }

  // A new owned copy of the text of a String; nothing for every other kind (Barrier too).
  std::optional<std::string> as_string() const;

  // --- Operations --------------------------------------------------------------------------
  // AnyHeld sharing this CustomType's block, pointing straight at its boxed value; nothing
  // for other kinds.
  std::optional<CmTypes> to_any_held() const noexcept;

  // The bytes of a Bytes value without copying them, when this is the only holder; else the
  // value itself back, unchanged.
  std::expected<OwnedBytes, CmTypes> take_bytes() && noexcept;
  // The same, and the block itself for re-use when no weak holder is left either (else the
  // block is left to the weak holder and the second part is empty).
  std::expected<std::pair<OwnedBytes, BytesBlock>, CmTypes> take_bytes_keep_block() && noexcept;

  // Equality of the value model: the same kind and equal payloads, IEEE comparison for
  // floats, never for CustomType, SlicedType, VecAny and AnyHeld. Not an equivalence (NaN
  // and the opaque kinds are unequal to themselves). Nested VecCmt are compared without
  // recursion and without a depth bound; nesting beyond 16 levels allocates a stack of 24
  // bytes per level that still has pairs to compare.
  friend bool operator==(const CmTypes& a, const CmTypes& b) noexcept;

  // The debug text, e.g. I32(5), String("a\n"), VecCmt([I32(1), I32(2)]), Bytes(len=3).
  // Nested VecCmt are printed without recursion and without a depth bound (the text of a
  // 10^6-deep value is some 10 MB); like equality, nesting beyond 16 levels allocates a
  // stack entry per level that still has elements to print.
  void append_debug_text(std::string& out) const;
  std::string debug_text() const;

 private:
  struct Raw {};
  explicit CmTypes(Raw) noexcept {}

  void acquire() const noexcept {
    if (korva_tag_is_shared(v_.tag)) korva_block_acquire(korva_value_block(&v_));
  }
  static void release_value(const KorvaValue& v) noexcept {
    if (!korva_tag_is_shared(v.tag)) return;
    KorvaBlockHeader* h = korva_value_block(&v);
    if (korva_block_drop_holder(h)) destroy_last(v);
  }
  // Destroys the payload of the block whose last holder `v` was, then drops the second
  // counter, through korva_block_release_last (korva/plugin.h), the one release every
  // library shares; a broken interface table gets the fatal report. Out of line: the hot
  // path is the decrement alone.
  static void destroy_last(const KorvaValue& v) noexcept;

  template <class T>
  std::optional<T> small(Kind k) const noexcept {
    if (!is(k)) return std::nullopt;
    if constexpr (sizeof(T) == 1) return static_cast<T>(v_.byte1);
    if constexpr (sizeof(T) == 2) return static_cast<T>(v_.bytes2);
    if constexpr (sizeof(T) == 4) return static_cast<T>(v_.bytes4);
  }
  template <class T>
  std::optional<T> wide(Kind k) const noexcept {
    if (!is(k)) return std::nullopt;
    return static_cast<T>(v_.bytes8);
  }
  std::optional<std::string_view> text(Kind k) const noexcept {
    if (!is(k)) return std::nullopt;
    std::size_t length = 0;
    const char* p = korva_value_text(&v_, &length);
    return std::string_view(p, length);
  }

  KorvaValue v_;
};

static_assert(sizeof(CmTypes) == 24);
static_assert(alignof(CmTypes) == 8);
static_assert(std::is_standard_layout_v<CmTypes>);

// A slot that may hold no value: 24 bytes, tag 31 when empty.
class OptionalCmTypes {
 public:
  OptionalCmTypes() noexcept : v_(korva_value_empty(kNoValueTag)) {}
  OptionalCmTypes(CmTypes value) noexcept : v_(value.into_raw()) {}  // NOLINT: implicit
  OptionalCmTypes(const OptionalCmTypes& other) noexcept : v_(other.v_) {
    korva_tag_is_shared(v_.tag) ? korva_block_acquire(korva_value_block(&v_)) : void();
  }
  OptionalCmTypes(OptionalCmTypes&& other) noexcept : v_(other.v_) {
    other.v_ = korva_value_empty(kNoValueTag);
  }
  OptionalCmTypes& operator=(OptionalCmTypes other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~OptionalCmTypes() { reset(); }

  bool has_value() const noexcept { return v_.tag != kNoValueTag; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value().
  const CmTypes& operator*() const noexcept { return *reinterpret_cast<const CmTypes*>(&v_); }
  const CmTypes* operator->() const noexcept { return &**this; }

  // Takes the value out and leaves the slot empty.
  std::optional<CmTypes> take() noexcept {
    if (!has_value()) return std::nullopt;
    return CmTypes::adopt(std::exchange(v_, korva_value_empty(kNoValueTag)));
  }
  void reset() noexcept {
    if (has_value()) CmTypes::adopt(std::exchange(v_, korva_value_empty(kNoValueTag)));
  }

 private:
  KorvaValue v_;
};

static_assert(sizeof(OptionalCmTypes) == 24);

// Shared hold of a CustomType/VecAny lock word for the guard's lifetime.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(std::uint64_t& word) noexcept : word_(&word) {
    korva_lock_shared(word_);
  }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;
  ~SharedLockGuard() { korva_unlock_shared(word_); }

 private:
  std::uint64_t* word_;
};

// Exclusive hold of a CustomType/VecAny lock word for the guard's lifetime.
class ExclusiveLockGuard {
 public:
  explicit ExclusiveLockGuard(std::uint64_t& word) noexcept : word_(&word) {
    korva_lock_exclusive(word_);
  }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;
  ~ExclusiveLockGuard() { korva_unlock_exclusive(word_); }

 private:
  std::uint64_t* word_;
};

}  // namespace korva

// "{}" writes the debug text; a fill/align/width applies to the whole text, never to the
// payloads inside it.
template <>
struct fmt::formatter<korva::CmTypes> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const korva::CmTypes& v, FormatContext& ctx) const {
    std::string text = v.debug_text();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
