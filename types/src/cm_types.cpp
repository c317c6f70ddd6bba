#include "korva/types/cm_types.hpp"

#include <cstring>

#include "korva/types/debug_text.hpp"
#include "korva/types/fatal_report.hpp"

namespace korva {
namespace {

constexpr std::string_view kKindNames[kKindCount] = {
    "Bool",   "I8",        "I16",        "I32",        "I64",    "U8",    "U16",    "U32",
    "U64",    "F32",       "F64",        "Char",       "Usize",  "Isize", "I128",   "U128",
    "String", "Complex32", "Complex64",  "VecCmt",     "Ref",    "Res",   "Dep",    "Barrier",
    "None",   "Init",      "CustomType", "SlicedType", "VecAny", "Bytes", "AnyHeld"};

// Interface tables come from other libraries: an alignment of 0 counts as 1, one that is not
// a power of two cannot describe any object. Release runs in destructors, so this cannot
// throw.
std::size_t checked_align(std::size_t align) noexcept {
  if (align == 0) return 1;
  if ((align & (align - 1)) != 0) {
    fatal_report::fatal_now(
        fmt::format("interface table gives alignment {}, which is not a power of two", align));
  }
  return align;
}

void destroy_boxed(const KorvaBoxed& boxed) noexcept {
  const KorvaBoxVTable* vt = boxed.vtable;
  checked_align(vt->align);
  if (vt->destroy != nullptr) vt->destroy(boxed.value);
  if (vt->size != 0) std::free(boxed.value);
}

KorvaValue int128_value(std::uint8_t tag, UInt128 bits) {
  return korva_value_int128_tagged(tag, static_cast<std::uint64_t>(bits),
                                   static_cast<std::uint64_t>(bits >> 64));
}

UInt128 int128_bits(const KorvaValue& v) {
  const auto* b = reinterpret_cast<const KorvaInt128Block*>(korva_value_block(&v));
  return (static_cast<UInt128>(b->hi) << 64) | b->lo;
}

void append_u128(std::string& out, UInt128 x) {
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
    append_u128(out, UInt128(0) - static_cast<UInt128>(x));
  } else {
    append_u128(out, static_cast<UInt128>(x));
  }
}

template <class T>
void append_int(std::string& out, T x) {
  fmt::format_to(std::back_inserter(out), "{}", x);
}

std::string_view text_of(const KorvaValue& v) {
  std::size_t length = 0;
  const char* p = korva_value_text(&v, &length);
  return {p, length};
}

}  // namespace

std::string_view kind_name(Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindCount ? kKindNames[i] : std::string_view("?");
}

// --- OwnedBytes ---------------------------------------------------------------------------

OwnedBytes OwnedBytes::with_capacity(std::size_t capacity) {
  OwnedBytes b;
  if (capacity != 0) {
    b.data_ = static_cast<std::uint8_t*>(korva_alloc(capacity));
    b.capacity_ = capacity;
  }
  return b;
}

OwnedBytes OwnedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  OwnedBytes b = with_capacity(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  b.size_ = bytes.size();
  return b;
}

OwnedBytes OwnedBytes::adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept {
  OwnedBytes b;
  b.data_ = data;
  b.capacity_ = capacity;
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
  if (n != 0) {
    data = static_cast<KorvaValue*>(korva_alloc(n * sizeof(KorvaValue)));
    for (std::size_t i = 0; i < n; ++i) data[i] = elements[i].into_raw();
  }
  elements.clear();
  return adopt(korva_value_vec_cmt_adopt(data, n, n));
}

CmTypes CmTypes::make_vec_cmt(std::initializer_list<CmTypes> elements) {
  return make_vec_cmt(std::vector<CmTypes>(elements));
}

CmTypes CmTypes::make_custom_type(KorvaBoxed boxed) {
  return adopt(korva_value_custom_type(boxed.value, boxed.vtable));
}

CmTypes CmTypes::make_sliced_type(const KorvaSlicedVTable* vtable, void** object) {
  checked_align(vtable->align);
  return adopt(korva_value_sliced_type(vtable, object));
}

CmTypes CmTypes::make_vec_any(std::span<const KorvaBoxed> elements) {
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
  const std::size_t size = bytes.size();
  const std::size_t capacity = bytes.capacity();
  std::uint8_t* data = bytes.release();
  return adopt(korva_value_bytes_adopt(capacity == 0 ? nullptr : data, size, capacity));
}

BytesBlock BytesBlock::make() {
  return BytesBlock(static_cast<KorvaBytesBlock*>(korva_alloc(sizeof(KorvaBytesBlock))));
}

CmTypes CmTypes::make_bytes(BytesBlock block, OwnedBytes bytes) noexcept {
  if (!block) block = BytesBlock::make();
  KorvaBytesBlock* b = std::exchange(block.block_, nullptr);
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
  KorvaBlockHeader* h = korva_value_block(&v);
  switch (v.tag) {
    case KORVA_TAG_VEC_CMT: {
      auto* b = reinterpret_cast<KorvaVecCmtBlock*>(h);
      for (std::uint64_t i = 0; i < b->length; ++i) release_value(b->data[i]);
      if (b->capacity != 0) std::free(b->data);
      break;
    }
    case KORVA_TAG_BYTES: {
      auto* b = reinterpret_cast<KorvaBytesBlock*>(h);
      if (b->capacity != 0) std::free(b->data);
      break;
    }
    case KORVA_TAG_CUSTOM_TYPE:
    case KORVA_TAG_ANY_HELD:
      destroy_boxed(reinterpret_cast<KorvaCustomTypeBlock*>(h)->boxed);
      break;
    case KORVA_TAG_VEC_ANY: {
      auto* b = reinterpret_cast<KorvaVecAnyBlock*>(h);
      for (std::uint64_t i = 0; i < b->length; ++i) destroy_boxed(b->data[i]);
      if (b->capacity != 0) std::free(b->data);
      break;
    }
    case KORVA_TAG_SLICED_TYPE: {
      const auto* vt = reinterpret_cast<const KorvaSlicedVTable*>(v.bytes16);
      const std::size_t align = checked_align(vt->align);
      if (vt->destroy != nullptr) {
        vt->destroy(reinterpret_cast<char*>(h) + korva_sliced_object_offset(align));
      }
      break;
    }
    default:  // the payload is plain memory inside the block
      break;
  }
  korva_block_drop_weak(h);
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
  return std::span<const CmTypes>(from_raw(b->data), b->length);
}

std::optional<std::span<const std::uint8_t>> CmTypes::as_bytes() const noexcept {
  if (!is(Kind::Bytes)) return std::nullopt;
  const KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  return std::span<const std::uint8_t>(b->data, b->length);
}

std::optional<std::string> CmTypes::as_string() const {
  if (!is(Kind::String)) return std::nullopt;
  return std::string(text_of(v_));
}

// --- Operations ---------------------------------------------------------------------------

std::optional<CmTypes> CmTypes::to_any_held() const noexcept {
  if (!is(Kind::CustomType)) return std::nullopt;
  return adopt(korva_value_any_held(&v_));
}

std::expected<OwnedBytes, CmTypes> CmTypes::take_bytes() && noexcept {
  if (!is(Kind::Bytes)) return std::unexpected(std::move(*this));
  KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  // Only the last holder may take the bytes; acquire pairs with the release decrements of
  // the holders that left, so their reads of the bytes happen before the caller's writes.
  std::uint64_t expected = 1;
  if (!__atomic_compare_exchange_n(&b->header.holders, &expected, 0, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return std::unexpected(std::move(*this));
  }
  OwnedBytes out = OwnedBytes::adopt(b->capacity == 0 ? nullptr : b->data, b->length, b->capacity);
  v_ = korva_value_none();
  korva_block_drop_weak(&b->header);
  return out;
}

std::expected<std::pair<OwnedBytes, BytesBlock>, CmTypes>
CmTypes::take_bytes_keep_block() && noexcept {
  if (!is(Kind::Bytes)) return std::unexpected(std::move(*this));
  KorvaBytesBlock* b = korva_value_bytes_block(&v_);
  // As in take_bytes: acquire pairs with the release decrements of the holders that left.
  std::uint64_t expected = 1;
  if (!__atomic_compare_exchange_n(&b->header.holders, &expected, 0, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return std::unexpected(std::move(*this));
  }
  OwnedBytes out = OwnedBytes::adopt(b->capacity == 0 ? nullptr : b->data, b->length, b->capacity);
  v_ = korva_value_none();
  // With no holder left no weak holder can appear; one still there keeps the block.
  if (__atomic_load_n(&b->header.weak, __ATOMIC_ACQUIRE) == 1) {
    return std::pair{std::move(out), BytesBlock(b)};
  }
  korva_block_drop_weak(&b->header);
  return std::pair{std::move(out), BytesBlock()};
}

bool operator==(const CmTypes& a, const CmTypes& b) noexcept {
  const KorvaValue& x = a.v_;
  const KorvaValue& y = b.v_;
  if (x.tag == KORVA_TAG_ANY_HELD || x.tag != y.tag) return false;
  switch (x.tag) {
    case KORVA_TAG_BOOL:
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
      return korva_value_get_f32(&x) == korva_value_get_f32(&y);
    case KORVA_TAG_F64:
      return korva_value_get_f64(&x) == korva_value_get_f64(&y);
    case KORVA_TAG_I128:
    case KORVA_TAG_U128:
      return x.bytes8 == y.bytes8 || int128_bits(x) == int128_bits(y);
    case KORVA_TAG_STRING:
    case KORVA_TAG_BARRIER:
      return text_of(x) == text_of(y);
    case KORVA_TAG_COMPLEX32:
      return a.as_complex32() == b.as_complex32();
    case KORVA_TAG_COMPLEX64:
      return a.as_complex64() == b.as_complex64();
    case KORVA_TAG_VEC_CMT: {
      // No shortcut for a shared block: elements may be unequal to themselves.
      const auto ea = *a.as_vec_cmt();
      const auto eb = *b.as_vec_cmt();
      if (ea.size() != eb.size()) return false;
      for (std::size_t i = 0; i < ea.size(); ++i) {
        if (!(ea[i] == eb[i])) return false;
      }
      return true;
    }
    case KORVA_TAG_NONE:
    case KORVA_TAG_INIT:
      return true;
    case KORVA_TAG_BYTES: {
      if (x.bytes8 == y.bytes8) return true;  // one block: no need to read the bytes
      const auto ba = *a.as_bytes();
      const auto bb = *b.as_bytes();
      return ba.size() == bb.size() &&
             (ba.empty() || std::memcmp(ba.data(), bb.data(), ba.size()) == 0);
    }
    default:  // CustomType, SlicedType, VecAny: never; unknown tags: never
      return false;
  }
}

void CmTypes::append_debug_text(std::string& out) const {
  const KorvaValue& v = v_;
  if (v.tag >= kKindCount) {
    fmt::format_to(std::back_inserter(out), "<invalid value tag {}>", v.tag);
    return;
  }
  const std::string_view name = kKindNames[v.tag];
  switch (v.tag) {
    case KORVA_TAG_NONE:
    case KORVA_TAG_INIT:
    case KORVA_TAG_CUSTOM_TYPE:
    case KORVA_TAG_SLICED_TYPE:
    case KORVA_TAG_ANY_HELD:
      out += name;
      return;
    case KORVA_TAG_VEC_ANY: {
      KorvaVecAnyBlock* b = korva_value_vec_any_block(&v);
      std::uint64_t length;
      {
        SharedLockGuard guard(b->lock);
        length = b->length;
      }
      fmt::format_to(std::back_inserter(out), "VecAny[{}]", length);
      return;
    }
    case KORVA_TAG_BYTES:
      fmt::format_to(std::back_inserter(out), "Bytes(len={})", korva_value_bytes_block(&v)->length);
      return;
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
      const C32 c = *as_complex32();
      out += "C32(Complex { re: ";
      debug_text::append_f32(out, c.value.re);
      out += ", im: ";
      debug_text::append_f32(out, c.value.im);
      out += " })";
      break;
    }
    case KORVA_TAG_COMPLEX64: {
      const C64 c = *as_complex64();
      out += "C64(Complex { re: ";
      debug_text::append_f64(out, c.value.re);
      out += ", im: ";
      debug_text::append_f64(out, c.value.im);
      out += " })";
      break;
    }
    case KORVA_TAG_VEC_CMT: {
      out += '[';
      bool first = true;
      const std::span<const CmTypes> elements = *as_vec_cmt();
      for (const CmTypes& e : elements) {
        if (!first) out += ", ";
        first = false;
        e.append_debug_text(out);
      }
      out += ']';
      break;
    }
    default:
      break;
  }
  out += ')';
}

std::string CmTypes::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

}  // namespace korva
