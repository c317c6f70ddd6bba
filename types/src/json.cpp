/*
 * Parses JSON by moving one position through the text, with calls for scalars, list and object
 * steps, and skipping whole values. Callers drive the containers: parse_scalar only reports an
 * opening bracket, and next_element or next_key then steps from item to item. Failures hold a
 * message and a byte offset, and locate turns the offset into line and column on request. Strings
 * with escapes are decoded into one shared scratch buffer, so such a result lasts only until the
 * next string with escapes is parsed.
 */
#include "korva/types/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "korva/types/utf8.hpp"

namespace korva::json {
namespace {

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string: the closing quote, a backslash, a control
// character. One table load per byte keeps the scan of long strings branch-light.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up are not marked, so UTF-8 text passes through the scan as it is.
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Decimal exponent of the leading non-zero digit of a well-formed number token, clamped so
// that absurd exponents cannot overflow. Tells an overflow (> 0) from an underflow when the
// float conversion reports a value out of range.
long leading_exponent(std::string_view token) {
  std::size_t i = 0;
  if (token[i] == '-') ++i;
  long digits_before_point = 0;
  bool seen_nonzero = false;
  long zeros_after_point = 0;
  for (; i < token.size() && is_digit(static_cast<unsigned char>(token[i])); ++i) {
    if (token[i] != '0') seen_nonzero = true;
    // Leading zeros are not counted: 12.5 gives 2 digits before the point, and 0.5 gives none.
    if (seen_nonzero) ++digits_before_point;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(static_cast<unsigned char>(token[i])); ++i) {
      if (!seen_nonzero) {
        if (token[i] == '0') {
          ++zeros_after_point;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // The cap is applied after each digit, so the running value stays at or below 1e9 however
      // many digits follow.
      exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000L);
    }
    if (negative) exponent = -exponent;
  }
  // 12.5e400 has two digits before the point, so 1 + 400 = 401. 0.005e-400 has two zeros after the
  // point, so -3 - 400 = -403.
  const long lead = digits_before_point > 0 ? digits_before_point - 1 : -(zeros_after_point + 1);
  return lead + exponent;
}

}  // namespace

std::string_view fault_text(Fault fault) noexcept {
  // There is no default label; a Fault without a case of its own falls through to the text at the
  // end.
  switch (fault) {
    case Fault::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Fault::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Fault::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Fault::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Fault::kExpectedColon:
      return "expected `:`";
    case Fault::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Fault::kExpectedSomeIdent:
      return "expected ident";
    case Fault::kExpectedSomeValue:
      return "expected value";
    case Fault::kInvalidEscape:
      return "invalid escape";
    case Fault::kInvalidNumber:
      return "invalid number";
    case Fault::kNumberOutOfRange:
      return "number out of range";
    case Fault::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kKeyMustBeAString:
      return "key must be a string";
    case Fault::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Fault::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Fault::kTrailingComma:
      return "trailing comma";
    case Fault::kTrailingCharacters:
      return "trailing characters";
    case Fault::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "unknown fault";
}

Failure Parser::fail_here(Fault fault) { return fail_at(pos_, fault); }

// Only the byte offset is stored. Counting lines is left to locate, so making a Failure does not
// scan the text.
Failure Parser::fail_at(std::size_t offset, Fault fault) const {
  return Failure{std::string(fault_text(fault)), offset};
}

Failure Parser::fail_at(std::size_t offset, std::string message) const {
  return Failure{std::move(message), offset};
}

Error Parser::locate(const Failure& failure) const { return locate(text_, failure); }

Error Parser::locate(std::string_view text, const Failure& failure) {
  // The clamp keeps both scans below inside the text.
  const std::size_t offset = std::min(failure.offset, text.size());
  const char* begin = text.data();
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin, begin + offset, '\n'));
  std::size_t line_start = 0;
  // Walks back to the nearest newline before the offset. A newline at the offset itself still
  // belongs to the line it ends.
  for (std::size_t i = offset; i > 0; --i) {
    if (begin[i - 1] == '\n') {
      line_start = i;
      break;
    }
  }
  // A byte is named by its own column; the end of the text by the length of its last line.
  const std::size_t column = offset < text.size() ? offset - line_start + 1 : offset - line_start;
  return Error{failure.message, line, column};
}

// On success the position is just past the fourth digit; on failure it stays on the offending byte
// or at the end. For 00e9 the unit goes 0, 0, 14, 14 * 16 + 9 = 233.
Result<void> Parser::parse_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == text_.size()) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingString));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(fail_at(pos_, Fault::kInvalidEscape));
    }
    unit = unit * 16 + digit;
    ++pos_;
  }
  return {};
}

// Expects the position on the opening quote and leaves it past the closing one. Without escapes
// the result is a view into the input and nothing is copied. With escapes it is a view of
// scratch_, which the next string with escapes overwrites, so a caller that needs it longer must
// copy it.
Result<std::string_view> Parser::parse_string() {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    std::size_t i = pos_;
    while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
    if (i == n) {
      pos_ = n;
      return std::unexpected(fail_at(n, Fault::kEofWhileParsingString));
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos_ = i + 1;
      if (!escaped) return std::string_view(p + start, i - start);
      // Adds the plain run between the last escape and the closing quote; the earlier parts are
      // already in scratch_.
      scratch_.append(p + start, i - start);
      return std::string_view(scratch_);
    }
    // Quote and backslash aside, the scan stops only at bytes below 0x20, which must be written as
    // escapes in JSON.
    if (c != '\\') {
      pos_ = i;
      return std::unexpected(fail_at(i, Fault::kControlCharacterWhileParsingString));
    }
    // The buffer is cleared at the first escape only, so a string without escapes leaves an
    // earlier scratch_ result intact.
    if (!escaped) {
      scratch_.clear();
      escaped = true;
    }
    scratch_.append(p + start, i - start);
    pos_ = i + 1;
    if (pos_ == n) return std::unexpected(fail_at(n, Fault::kEofWhileParsingString));
    // The position moves past the escape letter here, so the fault for an unknown letter points
    // one byte back.
    const char e = p[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(e);
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit;
        if (auto r = parse_hex4(unit); !r) return std::unexpected(std::move(r.error()));
        std::uint32_t cp = unit;
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one met here has no partner. The offset names the last hex digit.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return std::unexpected(fail_at(pos_ - 1, Fault::kLoneLeadingSurrogateInHexEscape));
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (pos_ == n) return std::unexpected(fail_at(n, Fault::kEofWhileParsingString));
            if (p[pos_] != want) {
              return std::unexpected(fail_at(pos_, Fault::kUnexpectedEndOfHexEscape));
            }
            ++pos_;
          }
          std::uint32_t low;
          if (auto r = parse_hex4(low); !r) return std::unexpected(std::move(r.error()));
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected(fail_at(pos_ - 1, Fault::kLoneLeadingSurrogateInHexEscape));
          }
          // Each half supplies 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(scratch_, cp);
        break;
      }
      default:
        return std::unexpected(fail_at(pos_ - 1, Fault::kInvalidEscape));
    }
    // The next plain run starts after the escape; without this the escape's source text would be
    // copied too.
    start = pos_;
  }
}

// Expects the position on a minus or a digit. Whole numbers that fit become 64-bit integers,
// unsigned unless negative, and the rest are floats. Faults in the syntax point at the offending
// byte, and faults of range at the start of the token.
Result<Number> Parser::parse_number() {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = p[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return std::unexpected(fail_at(n, Fault::kEofWhileParsingValue));

  std::uint64_t magnitude = 0;
  bool is_float = false;
  const unsigned char first = static_cast<unsigned char>(p[pos_]);
  // A leading zero must stand alone: 0 and 0.5 are accepted, 01 is a fault at the 1.
  if (first == '0') {
    ++pos_;
    if (pos_ < n && is_digit(static_cast<unsigned char>(p[pos_]))) {
      return std::unexpected(fail_at(pos_, Fault::kInvalidNumber));
    }
  } else if (is_digit(first)) {
    for (; pos_ < n && is_digit(static_cast<unsigned char>(p[pos_])); ++pos_) {
      const std::uint64_t digit = static_cast<unsigned char>(p[pos_]) - '0';
      if (!is_float) {
        // Tests for overflow before it can happen. At 1844674407370955161 a next digit of 5 still
        // fits, giving the 64-bit maximum, while a 6 does not. After that the loop only moves past
        // the remaining digits.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          is_float = true;  // too large for 64 bits: read as a float
        } else {
          magnitude = magnitude * 10 + digit;
        }
      }
    }
  } else {
    return std::unexpected(fail_at(pos_, Fault::kInvalidNumber));
  }

  const std::size_t integer_end = pos_;
  // Needs at least one digit, so 1. and 1e are faults: the end of the input if nothing follows,
  // otherwise an invalid number at the next byte.
  auto digits = [&]() -> Result<void> {
    if (pos_ == n) return std::unexpected(fail_at(n, Fault::kEofWhileParsingValue));
    if (!is_digit(static_cast<unsigned char>(p[pos_]))) {
      return std::unexpected(fail_at(pos_, Fault::kInvalidNumber));
    }
    while (pos_ < n && is_digit(static_cast<unsigned char>(p[pos_]))) ++pos_;
    return {};
  };
  if (pos_ < n && p[pos_] == '.') {
    ++pos_;
    if (auto r = digits(); !r) return std::unexpected(std::move(r.error()));
    is_float = true;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (auto r = digits(); !r) return std::unexpected(std::move(r.error()));
    is_float = true;
  }

  Number number;
  if (!is_float) {
    // Negative zero written as an integer, -0, ends up as unsigned 0; -0.0 goes the float way and
    // keeps its sign.
    if (!negative || magnitude == 0) {
      number.kind = Number::Kind::kUnsigned;
      number.u = magnitude;
      return number;
    }
    // The limit is 2^63, one more than the positive range, so -9223372036854775808 still fits.
    // Subtracting from zero as unsigned avoids signed overflow for that value. Anything lower is
    // read as a float.
    if (magnitude <= (std::uint64_t{1} << 63)) {
      number.kind = Number::Kind::kSigned;
      number.i = static_cast<std::int64_t>(0 - magnitude);
      return number;
    }
  }

  const std::string_view token = text_.substr(start, pos_ - start);
  number.kind = Number::Kind::kFloat;
  // The position is still at the end of the integer part only when there is no fraction or
  // exponent, so this marks an integer too large for 64 bits. Its digits are kept as a view into
  // the input, because the float may round them.
  if (integer_end == pos_) number.integer_text = token;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number.f);
  if (ec == std::errc::result_out_of_range) {
    // One error code covers both directions: 1e400 has leading exponent 400 and is refused, while
    // 1e-400 has -400 and is rounded.
    if (leading_exponent(token) > 0) {
      return std::unexpected(fail_at(start, Fault::kNumberOutOfRange));
    }
    // Below the smallest denormal or a denormal that the fast path refuses: strtod rounds
    // it correctly (to a denormal or to zero), and the token has no locale-dependent part.
    number.f = std::strtod(std::string(token).c_str(), nullptr);
  } else if (ec != std::errc() || end != token.data() + token.size()) {
    return std::unexpected(fail_at(start, Fault::kInvalidNumber));
  }
  if (std::isinf(number.f)) return std::unexpected(fail_at(start, Fault::kNumberOutOfRange));
  return number;
}

// The argument is the word without its first letter. What follows the word is not checked: for
// truex this succeeds and leaves the x for the caller's next step to refuse.
Result<void> Parser::parse_ident(std::string_view rest) {
  ++pos_;  // the first letter, already matched
  for (const char want : rest) {
    if (pos_ == text_.size()) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingValue));
    if (text_[pos_] != want) return std::unexpected(fail_at(pos_, Fault::kExpectedSomeIdent));
    ++pos_;
  }
  return {};
}

// Strings, numbers and the three words are consumed whole. The string in the result is the view
// from parse_string, with the same short life if it came from scratch_.
Result<Scalar> Parser::parse_scalar() {
  const int c = peek();
  Scalar value;
  switch (c) {
    case kEnd:
      return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingValue));
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      value.kind = Scalar::Kind::kString;
      value.string = *s;
      return value;
    }
    case 't':
    case 'f': {
      if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) {
        return std::unexpected(std::move(r.error()));
      }
      value.kind = Scalar::Kind::kBool;
      value.boolean = c == 't';
      return value;
    }
    case 'n':
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      value.kind = Scalar::Kind::kNull;
      return value;
    // The bracket is not consumed. The caller must step past it before calling next_element or
    // next_key with first set to true.
    case '[':
      value.kind = Scalar::Kind::kArray;
      return value;
    case '{':
      value.kind = Scalar::Kind::kObject;
      return value;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        auto number = parse_number();
        if (!number) return std::unexpected(std::move(number.error()));
        value.kind = Scalar::Kind::kNumber;
        value.number = *number;
        return value;
      }
      return std::unexpected(fail_at(pos_, Fault::kExpectedSomeValue));
  }
}

// True means the position is at the next element; false means the closing bracket has been
// consumed. The caller passes first = true once, right after the opening bracket, since no comma
// is expected there.
Result<bool> Parser::next_element(bool first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == kEnd) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingList));
  if (!first) {
    if (c != ',') return std::unexpected(fail_at(pos_, Fault::kExpectedListCommaOrEnd));
    ++pos_;
    c = peek();
    // After a comma a value must follow, so [1,] is a fault at the bracket. Input that ends here
    // is reported as a missing value, not as an open list.
    if (c == ']') return std::unexpected(fail_at(pos_, Fault::kTrailingComma));
    if (c == kEnd) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingValue));
  }
  return true;
}

// Works like next_element, but true also guarantees that the position is on a quote, which
// parse_string relies on. The caller then reads the key, the colon and the value before asking
// again.
Result<bool> Parser::next_key(bool first) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (c == kEnd) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingObject));
  if (!first) {
    if (c != ',') return std::unexpected(fail_at(pos_, Fault::kExpectedObjectCommaOrEnd));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(fail_at(pos_, Fault::kTrailingComma));
    if (c == kEnd) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingObject));
  }
  if (c != '"') return std::unexpected(fail_at(pos_, Fault::kKeyMustBeAString));
  return true;
}

Result<void> Parser::parse_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == kEnd) return std::unexpected(fail_at(pos_, Fault::kEofWhileParsingObject));
  return std::unexpected(fail_at(pos_, Fault::kExpectedColon));
}

// Meant for after the outermost value: anything still to be read makes the document invalid.
Result<void> Parser::finish() {
  if (peek() == kEnd) return {};
  return std::unexpected(fail_at(pos_, Fault::kTrailingCharacters));
}

// Checks and passes over one value of any shape without recursion. Open brackets are kept in
// stack_, so deep input does not use up the call stack. For {"a":[1,2]} it pushes the brace, then
// the list; after 2 the list is popped, then the object, and the empty stack ends the walk.
Result<void> Parser::skip_value(std::size_t max_depth) {
  // A failed call returns without unwinding, so entries from it may still be here.
  stack_.clear();
  for (;;) {
    // At a value.
    const int c = peek();
    if (c == '[' || c == '{') {
      // The test comes before the push, so max_depth is the number of containers that may be open
      // together. With 1, [1] passes and [[1]] fails at the second bracket; with 0 even [] is
      // refused.
      if (stack_.size() >= max_depth) {
        return std::unexpected(fail_at(pos_, Fault::kRecursionLimitExceeded));
      }
      ++pos_;
      stack_.push_back(static_cast<std::uint8_t>(c));
      auto more = c == '[' ? next_element(true) : next_key(true);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (c == '{') {
          // The key is parsed only to validate it and move past it; its text is dropped.
          if (auto k = parse_string(); !k) return std::unexpected(std::move(k.error()));
          if (auto r = parse_colon(); !r) return r;
        }
        // The position is at a nested value, which the outer loop handles like the first one.
        continue;
      }
      // The container was empty and its closing bracket is consumed, so it counts as a finished
      // value for its parent below.
      stack_.pop_back();
    } else if (auto s = parse_scalar(); !s) {
      return std::unexpected(std::move(s.error()));
    }
    // After a value: close what ends here, or step to the next value.
    for (;;) {
      if (stack_.empty()) return {};
      const bool in_array = stack_.back() == '[';
      // Passing false demands a comma or a closing bracket, because a value has just ended at this
      // level.
      auto more = in_array ? next_element(false) : next_key(false);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (!in_array) {
          if (auto k = parse_string(); !k) return std::unexpected(std::move(k.error()));
          if (auto r = parse_colon(); !r) return r;
        }
        break;
      }
      // A closed container is itself a finished value one level up, so the loop goes round again;
      // ]]} closes three levels this way.
      stack_.pop_back();
    }
  }
}

}  // namespace korva::json
