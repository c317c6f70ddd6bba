/*
 * Builds, reads, compares and prints tagged `KorvaValue`s on behalf of `CmTypes`, going through
 * the C-level block functions for kinds whose payload lives in a shared block. Factories pack a
 * payload into a raw value and adopt it, while readers check the kind before they interpret the
 * block, so a mismatch gives an empty result. Byte buffers can also travel back out: the last
 * holder may take the buffer without a copy, and may keep the emptied block to build the next
 * value. Equality and debug text treat flat kinds in one helper each and walk nested `VecCmt`
 * elements in a loop over an explicit stack.
 */
#include "korva/types/cm_types.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "korva/types/debug_text.hpp"
#include "korva/types/fatal_report.hpp"

namespace korva {
namespace {

// Indexed both by `Kind` in `kind_name` and by the raw tag in `append_one`, so the order here must
// follow both numberings. A kind added without a name would still compile and print as an empty
// string.
constexpr std::string_view kKindNames[kKindCount] = {
    "Bool",   "I8",        "I16",        "I32",        "I64",    "U8",    "U16",    "U32",
    "U64",    "F32",       "F64",        "Char",       "Usize",  "Isize", "I128",   "U128",
    "String", "Complex32", "Complex64",  "VecCmt",     "Ref",    "Res",   "Dep",    "Barrier",
    "None",   "Init",      "CustomType", "SlicedType", "VecAny", "Bytes", "AnyHeld"};

// Interface tables come from other libraries: an alignment that is not a power of two cannot
// describe any object. Release runs in destructors, so this cannot throw.
[[noreturn]] void report_bad_alignment(std::size_t align) noexcept {
  // Serves as the failure callback for `make_sliced_type` and `destroy_last`. It does not return,
  // so neither can go on with such a table.
  fatal_report::fatal_now(
      fmt::format("interface table gives alignment {}, which is not a power of two", align));
}

// The 128 bits travel as two 64-bit halves, low half first: 2^64 + 5 becomes 5 and 1. Signed
// values come here as their two's-complement bits.
KorvaValue int128_value(std::uint8_t tag, UInt128 bits) {
  return korva_value_int128_tagged(tag, static_cast<std::uint64_t>(bits),
                                   static_cast<std::uint64_t>(bits >> 64));
}

// The tag must already be known to be I128 or U128, because the block is reinterpreted without a
// check. The high half is widened before the shift, since shifting a 64-bit integer by 64 is
// undefined.
UInt128 int128_bits(const KorvaValue& v) {
  const auto* b = reinterpret_cast<const KorvaInt128Block*>(korva_value_block(&v));
  return (static_cast<UInt128>(b->hi) << 64) | b->lo;
}

void append_u128(std::string& out, UInt128 x) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 bytes suffice. Digits are written backwards
  // from the end of the buffer, and the loop body runs once even for 0, which gives "0".
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(x % 10));
    x /= 10;
  } while (x != 0);
  out.append(p, buf + sizeof buf);
}

void append_i128(std::string& out, Int128 x) {
  if (x < 0) {
    out += '-';
    // Negating in unsigned arithmetic also covers the minimum: -2^127 converts to 2^127, and 0 -
    // 2^127 modulo 2^128 is again 2^127, the right magnitude. Negating `x` itself would overflow
    // there.
    append_u128(out, UInt128(0) - static_cast<UInt128>(x));
  } else {
    append_u128(out, static_cast<UInt128>(x));
  }
}

template <class T>
void append_int(std::string& out, T x) {
  fmt::format_to(std::back_inserter(out), "{}", x);
}

// The view borrows the value's text and must not outlive it, which is why `as_string` copies
// before returning. It carries an explicit length, so a zero byte does not end the text.
std::string_view text_of(const KorvaValue& v) {
  std::size_t length = 0;
  const char* p = korva_value_text(&v, &length);
  return {p, length};
}

}  // namespace

std::string_view kind_name(Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // The bounds check lets a number outside the table, cast to `Kind`, give "?" rather than read
  // past the array.
  return i < kKindCount ? kKindNames[i] : std::string_view("?");
}

// --- OwnedBytes ---------------------------------------------------------------------------

OwnedBytes OwnedBytes::with_capacity(std::size_t capacity) {
  OwnedBytes b;
  // A capacity of 0 allocates nothing and leaves the object as default construction made it.
  if (capacity != 0) {
    b.data_ = static_cast<std::uint8_t*>(korva_alloc(capacity));
    b.capacity_ = capacity;
  }
  return b;
}

OwnedBytes OwnedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  OwnedBytes b = with_capacity(bytes.size());
  // An empty span may carry a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  b.size_ = bytes.size();
  return b;
}

OwnedBytes OwnedBytes::adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept {
  OwnedBytes b;
  b.data_ = data;
  b.capacity_ = capacity;
  // Clamping keeps the rule that size never exceeds capacity: a size of 10 with a capacity of 8 is
  // stored as 8. The buffer itself is taken over, not copied.
  b.size_ = size < capacity ? size : capacity;
  return b;
}

// --- Construction -------------------------------------------------------------------------

CmTypes CmTypes::make_i128(Int128 x) {
  return adopt(int128_value(KORVA_TAG_I128, static_cast<UInt128>(x)));
}

CmTypes CmTypes::make_u128(UInt128 x) { return adopt(int128_value(KORVA_TAG_U128, x)); }

CmTypes CmTypes::make_string(std::string_view text) {
  return adopt(korva_value_string(text.data(), text.size()));
}

CmTypes CmTypes::make_barrier(std::string_view name) {
  return adopt(korva_value_barrier(name.data(), name.size()));
}

CmTypes CmTypes::make_complex32(C32 c) {
  return adopt(korva_value_complex32(c.value.re, c.value.im));
}

CmTypes CmTypes::make_complex64(C64 c) {
  return adopt(korva_value_complex64(c.value.re, c.value.im));
}

CmTypes CmTypes::make_vec_cmt(std::vector<CmTypes>&& elements) {
  const std::size_t n = elements.size();
  KorvaValue* data = nullptr;
  // Each element's hold moves into the raw array through `into_raw`, so no element is cloned. The
  // array is exactly full, hence `n` is passed below as both length and capacity; an empty vector
  // passes null and allocates nothing.
  if (n != 0) {
    data = static_cast<KorvaValue*>(korva_alloc(n * sizeof(KorvaValue)));
    for (std::size_t i = 0; i < n; ++i) data[i] = elements[i].into_raw();
  }
  elements.clear();
  return adopt(korva_value_vec_cmt_adopt(data, n, n));
}

CmTypes CmTypes::make_vec_cmt(std::initializer_list<CmTypes> elements) {
  // The elements of an initializer list are const and cannot be moved from, so this form copies
  // each one into a vector first. Use the vector overload to avoid the copies.
  return make_vec_cmt(std::vector<CmTypes>(elements));
}

CmTypes CmTypes::make_custom_type(KorvaBoxed boxed) {
  return adopt(korva_value_custom_type(boxed.value, boxed.vtable));
}

CmTypes CmTypes::make_sliced_type(const KorvaSlicedVTable* vtable, void** object) {
  // The alignment is checked before a value exists, so a bad table stops the process here, at its
  // point of entry, rather than when the value is released.
  korva_align_or_fail(vtable->align, report_bad_alignment);
  return adopt(korva_value_sliced_type(vtable, object));
}

CmTypes CmTypes::make_vec_any(std::span<const KorvaBoxed> elements) {
  // The block is assembled by hand in fresh memory, so each field has to be set before the value
  // is adopted. The boxed pairs are copied bit for bit with no clone call: the new block refers to
  // the same objects as the caller's span.
  auto* b = static_cast<KorvaVecAnyBlock*>(korva_alloc(sizeof(KorvaVecAnyBlock)));
  korva_block_init(&b->header);
  b->lock = 0;
  b->capacity = elements.size();
  b->length = elements.size();
  b->data = nullptr;
  if (!elements.empty()) {
    b->data = static_cast<KorvaBoxed*>(korva_alloc(elements.size() * sizeof(KorvaBoxed)));
    std::memcpy(b->data, elements.data(), elements.size() * sizeof(KorvaBoxed));
  }
  return adopt(korva_value_with_block(KORVA_TAG_VEC_ANY, b, 0));
}

CmTypes CmTypes::make_bytes(OwnedBytes bytes) {
  // Size and capacity are read first because `release` gives the buffer up. With no capacity a
  // null pointer is passed on, whatever `release` returned.
  const std::size_t size = bytes.size();
  const std::size_t capacity = bytes.capacity();
  std::uint8_t* data = bytes.release();
  return adopt(korva_value_bytes_adopt(capacity == 0 ? nullptr : data, size, capacity));
}

BytesBlock BytesBlock::make() {
  // The memory is still uninitialised; the `make_bytes` overload that takes a block fills in the
  // header and the fields.
  return BytesBlock(static_cast<KorvaBytesBlock*>(korva_alloc(sizeof(KorvaBytesBlock))));
}

CmTypes CmTypes::make_bytes(BytesBlock block, OwnedBytes bytes) noexcept {
  // An empty handle is valid input: `take_bytes_keep_block` returns one when it could not keep the
  // block, and a new block is then allocated here.
  if (!block) block = BytesBlock::make();
  // Emptying the handle passes the block on to the new value, so that the handle's end does not
  // affect it.
  KorvaBytesBlock* b = std::exchange(block.block_, nullptr);
  // A reused block arrives with a holder count of 0, left by `claim_last_holder`, so its header
  // must be set up again before the block can carry a value.
  korva_block_init(&b->header);
  b->capacity = bytes.capacity();
  b->length = bytes.size();
  b->data = bytes.release();
  if (b->capacity == 0) b->data = nullptr;
  return adopt(korva_value_with_block(KORVA_TAG_BYTES, b, 0));
}

CmTypes CmTypes::make_bytes(std::span<const std::uint8_t> bytes) {
  return adopt(korva_value_bytes_copy(bytes.data(), bytes.size()));
}

// --- Release ------------------------------------------------------------------------------

void CmTypes::destroy_last(const KorvaValue& v) noexcept {
  korva_block_release_last(v.tag, korva_value_block(&v), v.bytes16, report_bad_alignment);
}

// --- Reading ------------------------------------------------------------------------------

std::optional<Int128> CmTypes::as_i128() const noexcept {
  if (!is(Kind::I128)) return std::nullopt;
  return static_cast<Int128>(int128_bits(v_));
}

std::optional<UInt128> CmTypes::as_u128() const noexcept {
  if (!is(Kind::U128)) return std::nullopt;
  return int128_bits(v_);
}

std::optional<C32> CmTypes::as_complex32() const noexcept {
  if (!is(Kind::Complex32)) return std::nullopt;
  const auto* b = reinterpret_cast<const KorvaComplex32Block*>(korva_value_block(&v_));
  return C32{{b->re, b->im}};
}

std::optional<C64> CmTypes::as_complex64() const noexcept {
  if (!is(Kind::Complex64)) return std::nullopt;
  const auto* b = reinterpret_cast<const KorvaComplex64Block*>(korva_value_block(&v_));
  return C64{{b->re, b->im}};
}

std::optional<std::span<const CmTypes>> CmTypes::as_vec_cmt() const noexcept {
  if (!is(Kind::VecCmt)) return std::nullopt;
  const KorvaVecCmtBlock* b = korva_value_vec_cmt_block(&v_);
  // The stored elements are viewed in place and no hold is added, so the span is usable only while
  // some holder keeps this block alive.
  return std::span<const CmTypes>(from_raw(b->data), b->length);
}

std::optional<std::span<const std::uint8_t>> CmTypes::as_bytes() const noexcept {
  if (!is(Kind::Bytes)) return std::nullopt;
  const KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  return std::span<const std::uint8_t>(b->data, b->length);
}

std::optional<std::string> CmTypes::as_string() const {
  // A Barrier also stores text but is refused here; only the String kind passes.
  if (!is(Kind::String)) return std::nullopt;
  return std::string(text_of(v_));
}

// --- Operations ---------------------------------------------------------------------------

std::optional<CmTypes> CmTypes::to_any_held() const noexcept {
  if (!is(Kind::CustomType)) return std::nullopt;
  return adopt(korva_value_any_held(&v_));
}

namespace {

// The bytes of `b` for its last holder, who gives up its hold; nothing while another holder
// remains. Acquire pairs with the release decrements of the holders that left, so their reads
// of the bytes happen before the caller's writes.
std::optional<OwnedBytes> claim_last_holder(KorvaBytesBlock* b) noexcept {
  // The count must go from 1 to 0 in one atomic step, as a separate check and store could miss a
  // holder added in between. The strong form is used so that a failure really means the count was
  // not 1. On failure nothing changes and no bytes are read, so relaxed order is enough. After
  // success the block still stores the old data pointer, but the returned object owns the buffer.
  std::uint64_t expected = 1;
  if (!__atomic_compare_exchange_n(&b->header.holders, &expected, 0, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return std::nullopt;
  }
  return OwnedBytes::adopt(b->capacity == 0 ? nullptr : b->data, b->length, b->capacity);
}

}  // namespace

std::expected<OwnedBytes, CmTypes> CmTypes::take_bytes() && noexcept {
  // On failure the value itself is moved into the error, so the caller gets it back intact and can
  // copy the bytes instead. This covers both another kind and a block that is still shared.
  if (!is(Kind::Bytes)) return std::unexpected(std::move(*this));
  KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  std::optional<OwnedBytes> out = claim_last_holder(b);
  if (!out) return std::unexpected(std::move(*this));
  // The hold was already given up by the exchange in `claim_last_holder`. Overwriting the raw
  // value with None keeps the destructor from giving it up a second time.
  v_ = korva_value_none();
  // The holders together account for one weak count. It is dropped last, because the block may be
  // freed by this call.
  korva_block_drop_weak(&b->header);
  return std::move(*out);
}

std::expected<std::pair<OwnedBytes, BytesBlock>, CmTypes>
CmTypes::take_bytes_keep_block() && noexcept {
  if (!is(Kind::Bytes)) return std::unexpected(std::move(*this));
  KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  std::optional<OwnedBytes> out = claim_last_holder(b);
  if (!out) return std::unexpected(std::move(*this));
  v_ = korva_value_none();
  // With no holder left no weak holder can appear; one still there keeps the block.
  if (__atomic_load_n(&b->header.weak, __ATOMIC_ACQUIRE) == 1) {
    // A weak count of 1 is the one that stood for the holders, so the block now belongs to this
    // call alone and can be reused by `make_bytes`.
    return std::pair{std::move(*out), BytesBlock(b)};
  }
  // A weak holder still needs the block's header, so only this side's count is dropped and the
  // caller receives an empty handle.
  korva_block_drop_weak(&b->header);
  return std::pair{std::move(*out), BytesBlock()};
}

namespace {

// The element arrays of nested VecCmt still to walk. Equality and the debug text keep them
// here instead of on the thread's stack, so the depth of a value is bounded by memory alone;
// the first levels live in the object itself, so ordinary values allocate nothing.
template <class Frame>
class FrameStack {
 public:
  FrameStack() noexcept = default;
  // Copying is disabled because `data_` may point at the object's own `inline_` array; a copied
  // pointer would refer to the other object's frames.
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  bool empty() const noexcept { return size_ == 0; }
  Frame& back() noexcept { return data_[size_ - 1]; }
  // `f` must not refer to a frame of this stack, since `add` may free the array that holds it
  // before the copy is made.
  void push(const Frame& f) { add() = f; }
  // A new top frame for the caller to fill (references to other frames become invalid).
  Frame& add() {
    if (size_ == capacity_) grow();
    // The slot may still hold a popped frame's fields, so the caller has to set every one.
    return data_[size_++];
  }
  void pop() noexcept { --size_; }

 private:
  static constexpr std::size_t kInline = 16;
  void grow() {
    // Frames are copied out before `heap_` is replaced, because that assignment frees the previous
    // array. Capacity goes 16, 32, 64 and so on.
    auto bigger = std::make_unique<Frame[]>(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ *= 2;
  }

  Frame inline_[kInline];
  std::unique_ptr<Frame[]> heap_;
  Frame* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// Two element arrays of one length being compared pair by pair.
struct PairFrame {
  const KorvaValue* x;
  const KorvaValue* y;
  std::size_t left;
};

// `decltype(b->re)` is the member's declared type, so one template serves both complex blocks. The
// caller must have matched the tag to `Block` first.
template <class Block>
auto complex_parts(const KorvaValue& v) noexcept {
  const auto* b = reinterpret_cast<const Block*>(korva_value_block(&v));
  return Complex<decltype(b->re)>{b->re, b->im};
}

// The equality of one pair, two VecCmt excepted (the caller walks their elements).
bool equal_flat(const KorvaValue& x, const KorvaValue& y) noexcept {
  // An AnyHeld value is unequal even to itself. Once the tags are known to agree, the cases below
  // may read both payloads the same way.
  if (x.tag == KORVA_TAG_ANY_HELD || x.tag != y.tag) return false;
  switch (x.tag) {
    case KORVA_TAG_BOOL:
      // Any nonzero byte counts as true, so stored bytes 1 and 2 are equal, in line with how
      // `append_one` prints them.
      return (x.byte1 != 0) == (y.byte1 != 0);
    case KORVA_TAG_I8:
    case KORVA_TAG_U8:
      return x.byte1 == y.byte1;
    case KORVA_TAG_I16:
    case KORVA_TAG_U16:
      return x.bytes2 == y.bytes2;
    case KORVA_TAG_I32:
    case KORVA_TAG_U32:
    case KORVA_TAG_CHAR:
      return x.bytes4 == y.bytes4;
    case KORVA_TAG_I64:
    case KORVA_TAG_U64:
    case KORVA_TAG_USIZE:
    case KORVA_TAG_ISIZE:
    case KORVA_TAG_REF:
    case KORVA_TAG_RES:
    case KORVA_TAG_DEP:
      return x.bytes8 == y.bytes8;
    case KORVA_TAG_F32:
      // Floats are compared as numbers, not as stored bits: NaN is unequal to itself, and 0.0
      // equals -0.0.
      return korva_value_get_f32(&x) == korva_value_get_f32(&y);
    case KORVA_TAG_F64:
      return korva_value_get_f64(&x) == korva_value_get_f64(&y);
    case KORVA_TAG_I128:
    case KORVA_TAG_U128:
      // Equal `bytes8` means both values share one block, which settles the answer without reading
      // it. Integers allow this shortcut because equal bits are always equal values.
      return x.bytes8 == y.bytes8 || int128_bits(x) == int128_bits(y);
    case KORVA_TAG_STRING:
    case KORVA_TAG_BARRIER:
      return text_of(x) == text_of(y);
    case KORVA_TAG_COMPLEX32:
      return complex_parts<KorvaComplex32Block>(x) == complex_parts<KorvaComplex32Block>(y);
    case KORVA_TAG_COMPLEX64:
      return complex_parts<KorvaComplex64Block>(x) == complex_parts<KorvaComplex64Block>(y);
    case KORVA_TAG_NONE:
    case KORVA_TAG_INIT:
      return true;
    case KORVA_TAG_BYTES: {
      if (x.bytes8 == y.bytes8) return true;  // one block: no need to read the bytes
      const KorvaBytesBlock* bx = korva_value_bytes_block(&x);
      const KorvaBytesBlock* by = korva_value_bytes_block(&y);
      // The length test guards `memcmp` from the null data pointer that an empty block may have.
      return bx->length == by->length &&
             (bx->length == 0 || std::memcmp(bx->data, by->data, bx->length) == 0);
    }
    default:  // CustomType, SlicedType, VecAny: never; unknown tags: never
      return false;
  }
}

// An element array being printed, and how many "])" close after its last element: an
// array whose last element is itself a VecCmt hands its closing over to that element's
// frame, so a chain of one-element arrays needs one frame whatever its depth.
struct TextFrame {
  const KorvaValue* next;
  const KorvaValue* end;
  bool first;
  std::size_t closings;
};

// Writes the debug text of every kind but a non-empty VecCmt; for that one it writes the
// opening and returns its elements.
std::span<const KorvaValue> append_one(std::string& out, const KorvaValue& v) {
  // This check must come before the table lookup, which would otherwise read past the names for an
  // unknown tag.
  if (v.tag >= kKindCount) {
    fmt::format_to(std::back_inserter(out), "<invalid value tag {}>", v.tag);
    return {};
  }
  const std::string_view name = kKindNames[v.tag];
  switch (v.tag) {
    case KORVA_TAG_NONE:
    case KORVA_TAG_INIT:
    case KORVA_TAG_CUSTOM_TYPE:
    case KORVA_TAG_SLICED_TYPE:
    case KORVA_TAG_ANY_HELD:
      out += name;
      return {};
    case KORVA_TAG_VEC_ANY: {
      KorvaVecAnyBlock* b = korva_value_vec_any_block(&v);
      std::uint64_t length;
      {
        // The length is read under the block's shared lock, and the guard's scope ends before
        // formatting so that the lock is not held while `out` grows.
        SharedLockGuard guard(b->lock);
        length = b->length;
      }
      fmt::format_to(std::back_inserter(out), "VecAny[{}]", length);
      return {};
    }
    case KORVA_TAG_BYTES:
      fmt::format_to(std::back_inserter(out), "Bytes(len={})", korva_value_bytes_block(&v)->length);
      return {};
    default:
      break;
  }
  out += name;
  out += '(';
  switch (v.tag) {
    case KORVA_TAG_BOOL:
      out += v.byte1 != 0 ? "true" : "false";
      break;
    case KORVA_TAG_I8:
      // The payload is stored as plain bits, so signed kinds are cast back first: the byte 0xFF
      // prints as -1 for I8 and as 255 for U8.
      append_int(out, static_cast<std::int8_t>(v.byte1));
      break;
    case KORVA_TAG_U8:
      append_int(out, v.byte1);
      break;
    case KORVA_TAG_I16:
      append_int(out, static_cast<std::int16_t>(v.bytes2));
      break;
    case KORVA_TAG_U16:
      append_int(out, v.bytes2);
      break;
    case KORVA_TAG_I32:
      append_int(out, static_cast<std::int32_t>(v.bytes4));
      break;
    case KORVA_TAG_U32:
      append_int(out, v.bytes4);
      break;
    case KORVA_TAG_I64:
    case KORVA_TAG_ISIZE:
      append_int(out, static_cast<std::int64_t>(v.bytes8));
      break;
    case KORVA_TAG_U64:
    case KORVA_TAG_USIZE:
    case KORVA_TAG_REF:
    case KORVA_TAG_RES:
    case KORVA_TAG_DEP:
      append_int(out, v.bytes8);
      break;
    case KORVA_TAG_F32:
      debug_text::append_f32(out, korva_value_get_f32(&v));
      break;
    case KORVA_TAG_F64:
      debug_text::append_f64(out, korva_value_get_f64(&v));
      break;
    case KORVA_TAG_CHAR:
      debug_text::append_quoted_char(out, static_cast<char32_t>(v.bytes4));
      break;
    case KORVA_TAG_I128:
      append_i128(out, static_cast<Int128>(int128_bits(v)));
      break;
    case KORVA_TAG_U128:
      append_u128(out, int128_bits(v));
      break;
    case KORVA_TAG_STRING:
    case KORVA_TAG_BARRIER:
      debug_text::append_quoted_str(out, text_of(v));
      break;
    case KORVA_TAG_COMPLEX32: {
      const auto c = complex_parts<KorvaComplex32Block>(v);
      out += "C32(Complex { re: ";
      debug_text::append_f32(out, c.re);
      out += ", im: ";
      debug_text::append_f32(out, c.im);
      out += " })";
      break;
    }
    case KORVA_TAG_COMPLEX64: {
      const auto c = complex_parts<KorvaComplex64Block>(v);
      out += "C64(Complex { re: ";
      debug_text::append_f64(out, c.re);
      out += ", im: ";
      debug_text::append_f64(out, c.im);
      out += " })";
      break;
    }
    case KORVA_TAG_VEC_CMT: {
      out += '[';
      const KorvaVecCmtBlock* b = korva_value_vec_cmt_block(&v);
      // This return skips the closing parenthesis below, so the caller owes "])" after the last
      // element. An empty array is closed here instead, which is why an empty span always means
      // that the text is complete.
      if (b->length != 0) return {b->data, static_cast<std::size_t>(b->length)};
      out += ']';
      break;
    }
    default:
      break;
  }
  out += ')';
  return {};
}

}  // namespace

bool operator==(const CmTypes& a, const CmTypes& b) noexcept {
  // If just one side is a VecCmt the tags differ, and `equal_flat` returns false.
  if (a.v_.tag != KORVA_TAG_VEC_CMT || b.v_.tag != KORVA_TAG_VEC_CMT) {
    return equal_flat(a.v_, b.v_);
  }
  FrameStack<PairFrame> stack;
  // The two roots are treated as arrays of one element, so the loop needs no special case for
  // them.
  stack.push({&a.v_, &b.v_, 1});
  while (!stack.empty()) {
    // The pairs of the top frame run in registers until one is a pair of non-empty arrays.
    PairFrame& f = stack.back();
    const KorvaValue* x = f.x;
    const KorvaValue* y = f.y;
    std::size_t left = f.left;
    const KorvaVecCmtBlock* bx = nullptr;
    const KorvaVecCmtBlock* by = nullptr;
    while (left != 0) {
      --left;
      const KorvaValue& ex = *x++;
      const KorvaValue& ey = *y++;
      if (ex.tag != KORVA_TAG_VEC_CMT || ey.tag != KORVA_TAG_VEC_CMT) {
        if (!equal_flat(ex, ey)) return false;
        continue;
      }
      // No shortcut for a shared block: elements may be unequal to themselves.
      bx = korva_value_vec_cmt_block(&ex);
      by = korva_value_vec_cmt_block(&ey);
      if (bx->length != by->length) return false;
      if (bx->length != 0) break;
      // Two empty arrays are equal and need no walk. Resetting `bx` keeps its meaning after the
      // loop: non-null only when a pair of non-empty arrays stopped it.
      bx = nullptr;
    }
    if (bx == nullptr) {
      stack.pop();
      continue;
    }
    // The nested arrays take the place of a frame whose last pair this was, so a chain of
    // one-element arrays needs one frame whatever its depth. Fields are stored one by one:
    // a whole-frame copy reloads them over narrower stores and stalled the walk.
    PairFrame* nested = &f;
    if (left != 0) {
      // The rest of this frame is saved before `add`, which may move the frames and leave `f`
      // dangling. For [[1, 2], 3] against its equal, the frame keeps one pair for the 3 while a
      // new frame walks the two inner pairs.
      f.x = x;
      f.y = y;
      f.left = left;
      nested = &stack.add();
    }
    nested->x = bx->data;
    nested->y = by->data;
    nested->left = static_cast<std::size_t>(bx->length);
  }
  return true;
}

void CmTypes::append_debug_text(std::string& out) const {
  std::span<const KorvaValue> elements = append_one(out, v_);
  if (elements.empty()) return;
  FrameStack<TextFrame> stack;
  stack.push({elements.data(), elements.data() + elements.size(), true, 1});
  while (!stack.empty()) {
    TextFrame& f = stack.back();
    if (f.next == f.end) {
      // One frame may close several arrays. A VecCmt holding only a VecCmt holding I32 7 ends with
      // a single frame whose `closings` is 2, giving "VecCmt([VecCmt([I32(7)])])".
      for (std::size_t i = 0; i < f.closings; ++i) out += "])";
      stack.pop();
      continue;
    }
    if (!f.first) out += ", ";
    f.first = false;
    const KorvaValue& e = *f.next++;
    elements = append_one(out, e);
    if (elements.empty()) continue;
    std::size_t closings = 1;
    if (f.next == f.end) {
      // The parent's count is read before `pop`, since the `push` below reuses that slot. `e` lies
      // in the value's block, not in the frame, so `elements` stays valid.
      closings += f.closings;
      stack.pop();
    }
    stack.push({elements.data(), elements.data() + elements.size(), true, closings});
  }
}

std::string CmTypes::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

}  // namespace korva
