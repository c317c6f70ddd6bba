/*
 * Turns a type name and a value text into a CmTypes value. string_to_cmtype looks the name up in a
 * fixed hash table of parser functions; a name that is absent but begins with "Vec" goes to
 * parse_vec, which finds the element's parser in the same table and runs it on each piece between
 * commas. The parsers return a value or a message string, and the message is wrapped in a
 * CustomError on the way out. The table is built on the first call and only read afterwards.
 */
#include "korva/types/parsers.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "korva/types/json.hpp"
#include "korva/types/text.hpp"
#include "korva/types/utf8.hpp"

namespace korva {
namespace {

using Parsed = std::expected<CmTypes, std::string>;
using Parser = Parsed (*)(std::string_view text);

// Counts constructions of ParserTable. Relaxed order is enough because no other data is published
// through the counter.
std::atomic<std::size_t> g_table_builds{0};

// --- Integers ---------------------------------------------------------------------------------

template <class T>
struct IntegerTraits;

// Describes a target type by the unsigned type its digits are gathered in and by the largest
// magnitude allowed on each side of zero. The negative limit of a signed type is one larger than
// the positive one, 128 against 127 for i8.
#define KORVA_INTEGER_TRAITS(T, U, kSigned, kMaxPositive, kMaxNegative) \
  template <>                                                           \
  struct IntegerTraits<T> {                                             \
    using Unsigned = U;                                                 \
    static constexpr bool kIsSigned = kSigned;                          \
    static constexpr U kPositive = kMaxPositive;                        \
    static constexpr U kNegative = kMaxNegative;                        \
  }

KORVA_INTEGER_TRAITS(std::int8_t, std::uint64_t, true, 0x7f, 0x80);
KORVA_INTEGER_TRAITS(std::int16_t, std::uint64_t, true, 0x7fff, 0x8000);
KORVA_INTEGER_TRAITS(std::int32_t, std::uint64_t, true, 0x7fffffff, 0x80000000);
KORVA_INTEGER_TRAITS(std::int64_t, std::uint64_t, true, 0x7fffffffffffffff, 0x8000000000000000);
KORVA_INTEGER_TRAITS(std::uint8_t, std::uint64_t, false, 0xff, 0);
KORVA_INTEGER_TRAITS(std::uint16_t, std::uint64_t, false, 0xffff, 0);
KORVA_INTEGER_TRAITS(std::uint32_t, std::uint64_t, false, 0xffffffff, 0);
KORVA_INTEGER_TRAITS(std::uint64_t, std::uint64_t, false, 0xffffffffffffffff, 0);
// C++ has no 128-bit literals, so the limits are computed: all ones shifted right by one is 2^127
// - 1, and 1 shifted left by 127 is the magnitude of the smallest Int128.
KORVA_INTEGER_TRAITS(Int128, UInt128, true, ~UInt128{0} >> 1, UInt128{1} << 127);
KORVA_INTEGER_TRAITS(UInt128, UInt128, false, ~UInt128{0}, 0);

#undef KORVA_INTEGER_TRAITS

// Empty when scan_decimal refuses the text or the magnitude exceeds the limit for its sign. The
// cast adds no sign, so bits must already hold a negative value in wrapped form: -5 as i8 has to
// arrive as 2^64 - 5, which narrows to -5.
template <class T>
std::optional<T> parse_integer(std::string_view s) noexcept {
  using Traits = IntegerTraits<T>;
  typename Traits::Unsigned bits{};
  if (!text::scan_decimal<typename Traits::Unsigned, Traits::kIsSigned, Traits::kPositive,
                          Traits::kNegative>(s, bits)) {
    return std::nullopt;
  }
  return static_cast<T>(bits);  // modular: the range was checked on the magnitude
}

// --- Floats -----------------------------------------------------------------------------------

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Folds ASCII letters of s only; lower must already be in lower case or nothing with a capital in
// it would match.
bool equals_ignoring_case(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// The whole text against the float grammar. The conversion functions accept more (hex
// floats, "nan(chars)", leading white space, locale forms), so they only see checked texts.
bool is_float_text(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  // The words are compared after the sign, so "-inf" and "+NaN" pass, and they must fill the rest
  // of the text.
  const std::string_view word = s.substr(i);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity") ||
      equals_ignoring_case(word, "nan")) {
    return true;
  }
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and the
  // empty text fail.
  std::size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponent_digits == 0) return false;
  }
  // Anything left over, even a trailing space, makes the text invalid.
  return i == n;
}

// Made once, on first use, and kept for the life of the process. Conversions name it explicitly
// because the process locale may use a comma as its decimal point.
locale_t c_locale() noexcept {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) std::abort();  // the "C" locale always exists
    return l;
  }();
  return locale;
}

// Correctly rounded conversion in the "C" locale. An ERANGE result is still the correctly
// rounded value (a subnormal, a signed zero or a signed infinity), so it is kept.
template <class F>
F convert_c_locale(std::string_view s) {
  std::string text(s);  // NUL-terminated copy: only reached for texts out of the fast range
  char* end = nullptr;
  // Each width has its own conversion, so a float is rounded once from the digits and not a second
  // time through a double.
  if constexpr (sizeof(F) == 4) {
    return strtof_l(text.c_str(), &end, c_locale());
  } else {
    return strtod_l(text.c_str(), &end, c_locale());
  }
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  // This check also refuses the empty text, which the read of s[0] below relies on.
  if (!is_float_text(s)) return std::nullopt;
  // std::from_chars rounds correctly and needs no copy (27 ns for "3.14159" against 140 ns
  // for strtod_l with its copy, bench_typed_values), but refuses a leading plus and reports
  // results outside its range as errors without a value: those texts take strtod_l.
  const std::string_view unsigned_text = s[0] == '+' ? s.substr(1) : s;
  F value{};
  const char* const end = unsigned_text.data() + unsigned_text.size();
  const auto [ptr, ec] =
      std::from_chars(unsigned_text.data(), end, value, std::chars_format::general);
  // Out of range, from_chars leaves value unchanged, so the zero in it must not be returned.
  // "1e400" as a double falls through to the second conversion, which gives infinity.
  if (ec == std::errc() && ptr == end) return value;
  return convert_c_locale<F>(s);
}

// Rounds a finite double to the nearest float, ties to even. Converting a double beyond
// FLT_MAX with a cast is undefined; past FLT_MAX the nearest value is FLT_MAX itself until
// the midpoint between FLT_MAX and 2^128 (2^128 - 2^103), where the tie goes to the even
// neighbour, infinity.
float narrow_to_f32(double d) noexcept {
  // 0x1.ffffff is 2 - 2^-24, and times 2^127 that is 2^128 - 2^103. A double holds it exactly, so
  // the comparison below has no rounding of its own.
  constexpr double kInfinityFrom = 0x1.ffffffp127;  // 2^128 - 2^103
  const double magnitude = std::fabs(d);
  // The comparison includes equality because the midpoint itself rounds to infinity. This test
  // must come before the one against FLT_MAX, which larger values would pass as well.
  if (magnitude >= kInfinityFrom) return d > 0 ? HUGE_VALF : -HUGE_VALF;
  if (magnitude > static_cast<double>(FLT_MAX)) return d > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(d);
}

// --- Characters -------------------------------------------------------------------------------

// The first character of a non-empty UTF-8 text; U+FFFD when the text does not begin with a
// well-formed UTF-8 sequence.
char32_t first_char(std::string_view s) noexcept {
  // decode advances i past the character, but only the first one is wanted, so the new position is
  // dropped and "abc" gives 'a'.
  std::size_t i = 0;
  const char32_t c = utf8::decode(s, i);
  return c == utf8::kInvalid ? U'\uFFFD' : c;
}

// --- Complex numbers --------------------------------------------------------------------------

enum class ComplexFault { kFormat, kReal, kImaginary, kJson };

template <class F>
constexpr std::string_view kComplexName = sizeof(F) == 4 ? "Complex32" : "Complex64";

template <class F>
std::string complex_fault_text(ComplexFault fault) {
  const std::string_view name = kComplexName<F>;
  switch (fault) {
    case ComplexFault::kFormat:
      // fmt prints a doubled brace as a single one, so the message shows the JSON form with
      // ordinary braces.
      return fmt::format(
          "invalid {} format. Use: '3.5+2.5i', '3.5,2.5', or '{{\"re\":3.5,\"im\":2.5}}'", name);
    case ComplexFault::kReal:
      return fmt::format("invalid {} real part", name);
    case ComplexFault::kImaginary:
      return fmt::format("invalid {} imaginary part", name);
    case ComplexFault::kJson:
      // Leaves the switch for the JSON message below, which also gives the function a return for
      // values outside the enumeration.
      break;
  }
  return fmt::format("invalid {} JSON format", name);
}

template <class F>
F json_number_to(const json::Number& n) noexcept {
  switch (n.kind) {
    case json::Number::Kind::kUnsigned:
      return static_cast<F>(n.u);  // integers convert straight to the width, rounding once
    case json::Number::Kind::kSigned:
      return static_cast<F>(n.i);
    case json::Number::Kind::kFloat:
      break;
  }
  if constexpr (sizeof(F) == 4) {
    // An integer past 64 bits rounds once, from its digits, to the nearest float (strtof is
    // correctly rounded, overflow included, and digits have no locale form); through the
    // double it rounded twice: 2^64 + 2^40 + 1 became 2^64 instead of 2^64 + 2^41.
    if (!n.integer_text.empty()) return std::strtof(std::string(n.integer_text).c_str(), nullptr);
    return narrow_to_f32(n.f);
  } else {
    // The parser's double is already the result at this width, so integer_text is not consulted.
    return n.f;
  }
}

// Ignored members may nest; as deep as the graph file itself may.
constexpr std::size_t kIgnoredMemberDepth = 127;

// The object form: exactly one `re` and one `im`, both JSON numbers; other members are read
// and ignored; only JSON white space after the object.
template <class F>
std::optional<Complex<F>> complex_from_json(std::string_view s) {
  json::Parser parser(s);
  if (parser.peek() != '{') return std::nullopt;
  parser.bump();
  std::optional<F> re;
  std::optional<F> im;
  // first tells next_key whether a comma must come before the key. A false result without an error
  // means that the object has closed.
  for (bool first = true;; first = false) {
    const auto more = parser.next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    const auto key = parser.parse_string();
    if (!key) return std::nullopt;
    // Picks the destination while the key is at hand; null marks a member to ignore. Later steps
    // use only this pointer.
    std::optional<F>* member = *key == "re" ? &re : *key == "im" ? &im : nullptr;
    if (!parser.parse_colon()) return std::nullopt;
    if (member == nullptr) {
      if (!parser.skip_value(kIgnoredMemberDepth)) return std::nullopt;
      continue;
    }
    // Only re and im are checked for repeats; ignored members may occur more than once.
    if (member->has_value()) return std::nullopt;  // repeated member
    const int c = parser.peek();
    // A JSON number starts with a minus or a digit, so strings, null and containers are refused
    // before parse_number is called: {"re":"1","im":2} fails here.
    if (c != '-' && !(c >= '0' && c <= '9')) return std::nullopt;
    const auto number = parser.parse_number();
    if (!number) return std::nullopt;
    *member = json_number_to<F>(*number);
  }
  // finish rejects text after the closing brace, and the two optionals catch an object that ended
  // without re or im.
  if (!parser.finish() || !re || !im) return std::nullopt;
  return Complex<F>{*re, *im};
}

// The form is chosen from the trimmed text in a fixed order: a leading brace means JSON, then a
// comma splits the parts, then a final i. A chosen form is not retried as another, so "1,2i" is
// split at the comma and fails on the imaginary part "2i".
template <class F>
std::expected<Complex<F>, ComplexFault> read_complex(std::string_view text) {
  const std::string_view s = text::trim_white_space(text);
  if (!s.empty() && s[0] == '{') {
    auto value = complex_from_json<F>(s);
    if (!value) return std::unexpected(ComplexFault::kJson);
    return *value;
  }
  std::string_view real_text;
  std::string_view imaginary_text;
  if (const std::size_t comma = s.find(','); comma != std::string_view::npos) {
    real_text = text::trim_white_space(s.substr(0, comma));
    imaginary_text = text::trim_white_space(s.substr(comma + 1));
  } else if (!s.empty() && s.back() == 'i') {
    const std::string_view b = s.substr(0, s.size() - 1);
    // The last sign after the first character separates the parts; a leading sign belongs
    // to the real part.
    const std::size_t sign = b.find_last_of("+-");
    // Both parts are required: "2i" has no sign and "-2i" only a leading one, so each is a format
    // fault.
    if (sign == std::string_view::npos || sign == 0) return std::unexpected(ComplexFault::kFormat);
    real_text = text::trim_white_space(b.substr(0, sign));
    // The sign stays with the imaginary part. "3.5-2.5i" has its last sign at index 3 and splits
    // into "3.5" and "-2.5".
    imaginary_text = text::trim_white_space(b.substr(sign));
  } else {
    return std::unexpected(ComplexFault::kFormat);
  }
  // The real part is read first, so its fault is the one reported when both parts are bad.
  const auto re = parse_float<F>(real_text);
  if (!re) return std::unexpected(ComplexFault::kReal);
  const auto im = parse_float<F>(imaginary_text);
  if (!im) return std::unexpected(ComplexFault::kImaginary);
  return Complex<F>{*re, *im};
}

// --- The parsers ------------------------------------------------------------------------------

std::unexpected<std::string> invalid(std::string_view what, std::string_view text) {
  return std::unexpected(fmt::format("invalid {}: '{}'", what, text));
}

// The match is exact: "True" and " true" are errors, since a text is not trimmed or folded here.
Parsed parse_bool(std::string_view text) {
  if (text == "true") return CmTypes::make_bool(true);
  if (text == "false") return CmTypes::make_bool(false);
  return invalid("bool", text);
}

// Joins the range-checked read to one CmTypes maker. The maker is a template argument, so each
// instance is tied to a single function, and what is only the name used in the error message.
template <class T, CmTypes (*kMake)(T)>
Parsed parse_integer_value(std::string_view text, std::string_view what) {
  if (auto v = parse_integer<T>(text)) return kMake(*v);
  return invalid(what, text);
}

#define KORVA_INTEGER_PARSER(fn, T, make, what) \
  Parsed fn(std::string_view text) { return parse_integer_value<T, &CmTypes::make>(text, what); }

// Each line defines one parser with the signature the table stores. usize and isize are read as 64
// bits whatever the platform. The last three accept the same numbers as u64 and differ from it in
// the maker called; their messages say ref, res and dep without the dollar sign of the table
// names.
KORVA_INTEGER_PARSER(parse_i8, std::int8_t, make_i8, "i8")
KORVA_INTEGER_PARSER(parse_i16, std::int16_t, make_i16, "i16")
KORVA_INTEGER_PARSER(parse_i32, std::int32_t, make_i32, "i32")
KORVA_INTEGER_PARSER(parse_i64, std::int64_t, make_i64, "i64")
KORVA_INTEGER_PARSER(parse_i128, Int128, make_i128, "i128")
KORVA_INTEGER_PARSER(parse_u8, std::uint8_t, make_u8, "u8")
KORVA_INTEGER_PARSER(parse_u16, std::uint16_t, make_u16, "u16")
KORVA_INTEGER_PARSER(parse_u32, std::uint32_t, make_u32, "u32")
KORVA_INTEGER_PARSER(parse_u64, std::uint64_t, make_u64, "u64")
KORVA_INTEGER_PARSER(parse_u128, UInt128, make_u128, "u128")
KORVA_INTEGER_PARSER(parse_usize, std::uint64_t, make_usize, "usize")
KORVA_INTEGER_PARSER(parse_isize, std::int64_t, make_isize, "isize")
KORVA_INTEGER_PARSER(parse_ref, std::uint64_t, make_ref, "ref")
KORVA_INTEGER_PARSER(parse_res, std::uint64_t, make_res, "res")
KORVA_INTEGER_PARSER(parse_dep, std::uint64_t, make_dep, "dep")

#undef KORVA_INTEGER_PARSER

Parsed parse_f32(std::string_view text) {
  if (auto v = parse_float<float>(text)) return CmTypes::make_f32(*v);
  return invalid("f32", text);
}

Parsed parse_f64(std::string_view text) {
  if (auto v = parse_float<double>(text)) return CmTypes::make_f64(*v);
  return invalid("f64", text);
}

Parsed parse_char(std::string_view text) {
  // first_char needs a non-empty text, so the empty one is refused before it is called.
  if (text.empty()) return invalid("char", text);
  return CmTypes::make_char(first_char(text));
}

// Accepts every text, the empty one included, and does not trim it.
Parsed parse_string(std::string_view text) { return CmTypes::make_string(text); }

template <class F>
Parsed parse_complex(std::string_view text) {
  auto value = read_complex<F>(text);
  if (!value) {
    // The message names the type, repeats the input and ends with the reason, for example:
    // Complex32 parse error for 'x,1': invalid Complex32 real part.
    return std::unexpected(fmt::format("{} parse error for '{}': {}", kComplexName<F>, text,
                                       complex_fault_text<F>(value.error())));
  }
  if constexpr (sizeof(F) == 4) {
    return CmTypes::make_complex32(C32{*value});
  } else {
    return CmTypes::make_complex64(C64{*value});
  }
}

// These two ignore the value text and give the fixed references 0 and 1, so no text makes them
// fail.
Parsed parse_factor(std::string_view) { return CmTypes::make_ref(0); }
Parsed parse_worker(std::string_view) { return CmTypes::make_ref(1); }
Parsed parse_barrier(std::string_view text) { return CmTypes::make_barrier(text); }
Parsed parse_none(std::string_view) { return CmTypes::make_none(); }
Parsed parse_init(std::string_view) { return CmTypes::make_init(); }

// --- The table --------------------------------------------------------------------------------

// Open addressing over a power-of-two array, at most 27 of 64 slots used, FNV-1a over the
// name: a lookup is one short hash and, almost always, one string compare.
class ParserTable {
 public:
  // The names are string literals, so the views kept in the slots stay valid. Adding a type means
  // one more line here; the table must keep at least one free slot, which find needs in order to
  // stop.
  ParserTable() {
    add("bool", parse_bool);
    add("i8", parse_i8);
    add("i16", parse_i16);
    add("i32", parse_i32);
    add("i64", parse_i64);
    add("i128", parse_i128);
    add("u8", parse_u8);
    add("u16", parse_u16);
    add("u32", parse_u32);
    add("u64", parse_u64);
    add("u128", parse_u128);
    add("f32", parse_f32);
    add("f64", parse_f64);
    add("char", parse_char);
    add("usize", parse_usize);
    add("isize", parse_isize);
    add("String", parse_string);
    add("Complex32", parse_complex<float>);
    add("Complex64", parse_complex<double>);
    add("$ref", parse_ref);
    add("$res", parse_res);
    add("$dep", parse_dep);
    add("$factor", parse_factor);
    add("$worker", parse_worker);
    add("$barrier", parse_barrier);
    add("None", parse_none);
    add("Init", parse_init);
    g_table_builds.fetch_add(1, std::memory_order_relaxed);
  }

  // Walks from the name's home slot, wrapping at the end, until it meets the name or a free slot.
  // Entries are never removed, so a free slot proves that the name is absent; with a full table an
  // unknown name would loop forever.
  Parser find(std::string_view name) const noexcept {
    for (std::size_t i = slot_of(name);; i = (i + 1) & (kSlots - 1)) {
      const Entry& e = slots_[i];
      if (e.parse == nullptr) return nullptr;
      if (e.name == name) return e.parse;
    }
  }

 private:
  // Must stay a power of two: kSlots - 1 serves as the bit mask for the home slot and for
  // wrapping.
  static constexpr std::size_t kSlots = 64;

  struct Entry {
    std::string_view name;
    // Null marks a free slot, so a null parser must not be added.
    Parser parse = nullptr;
  };

  static std::size_t slot_of(std::string_view name) noexcept {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : name) {
      // The cast keeps a byte above 0x7f from being sign-extended, which would change the upper
      // bits of the hash on platforms where char is signed.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3u;
    }
    // Folds the upper half into the lower before the mask keeps six bits, so the high bits of the
    // hash also affect the slot.
    return static_cast<std::size_t>(h ^ (h >> 32)) & (kSlots - 1);
  }

  // Takes the first free slot from the home slot on. Duplicates are not detected: a second entry
  // with the same name would sit behind the first and never be found.
  void add(std::string_view name, Parser parse) noexcept {
    std::size_t i = slot_of(name);
    while (slots_[i].parse != nullptr) i = (i + 1) & (kSlots - 1);
    slots_[i] = Entry{name, parse};
  }

  std::array<Entry, kSlots> slots_{};
};

const ParserTable& parser_table() {
  // Initialization of a local static runs once even when several threads arrive together, so
  // callers need no lock.
  static const ParserTable table;
  return table;
}

std::expected<CmTypes, CustomError> from_parser(Parser parse, std::string_view text) {
  Parsed value = parse(text);
  if (!value) return std::unexpected(CustomError(std::move(value.error())));
  return std::move(*value);
}

std::expected<CmTypes, CustomError> parse_vec(std::string_view type_name, std::string_view text) {
  // The length test comes first because it makes index 3 valid and keeps size - 5 below from
  // wrapping. "Vec<>" passes with an empty element name and fails at the lookup instead.
  if (type_name.size() <= 4 || type_name[3] != '<' || type_name.back() != '>') {
    return std::unexpected(CustomError(fmt::format("Invalid Vec format: {}", type_name)));
  }
  // Drops the four characters of "Vec<" and the final ">": "Vec<i32>" has 8, so 3 are taken from
  // index 4, giving "i32".
  const std::string_view element = type_name.substr(4, type_name.size() - 5);
  // Only names in the table can be elements. In "Vec<Vec<i32>>" the element is "Vec<i32>", which
  // is not there, so nested vectors are refused.
  const Parser parse = parser_table().find(element);
  if (parse == nullptr) {
    return std::unexpected(CustomError(fmt::format("Unable to parse type '{}'", element)));
  }
  std::vector<CmTypes> values;
  // The pieces number one more than the commas, so the vector does not have to grow while it is
  // filled.
  values.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  // Splits at every comma and knows no quoting, so an element cannot contain one; complex elements
  // need the form "1+2i, 3-4i". An empty text is still one empty piece: Vec<String> turns "" into
  // a vector with one empty string.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    Parsed value = parse(text::trim_white_space(piece));
    // The first bad piece ends the whole read, and the values gathered so far are dropped.
    if (!value) return std::unexpected(CustomError(std::move(value.error())));
    values.push_back(std::move(*value));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return CmTypes::make_vec_cmt(std::move(values));
}

}  // namespace

std::expected<CmTypes, CustomError> string_to_cmtype(std::string type_name,
                                                     std::string value_text) {
  const ParserTable& table = parser_table();
  // The table is tried first and takes the value text as it is; only the pieces of a vector are
  // trimmed before parsing.
  if (const Parser parse = table.find(type_name)) return from_parser(parse, value_text);
  // Only the prefix is tested here, and parse_vec checks the rest, so "Vector" is reported as an
  // invalid Vec format and not as an unknown type.
  if (!std::string_view(type_name).starts_with("Vec")) {
    return std::unexpected(CustomError(
        fmt::format("Unable to parse type '{}' with value '{}'", type_name, value_text)));
  }
  return parse_vec(type_name, value_text);
}

namespace parsers::testing {
// Reads 0 before the first string_to_cmtype call and 1 after it, which lets a test confirm that
// the table is not rebuilt for each call.
std::size_t table_builds() noexcept { return g_table_builds.load(std::memory_order_relaxed); }
}  // namespace parsers::testing

}  // namespace korva
