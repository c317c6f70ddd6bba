// A pull parser over one JSON text (RFC 8259) held in memory, and the error it reports.
//
// The graph description reader (korva_core, graph/json_reader) drives it token by token to
// map the file onto its records without building a value tree; the typed value texts use it
// for the JSON form of their complex parsers. The parser never allocates for a string
// without escapes, never recurses (`skip_value` keeps an explicit stack) and computes line
// and column only when a fault is turned into an `Error`.
//
// Positions: every fault names one byte offset, the offending byte or the end of the text.
// `Parser::locate` turns it into a line (from 1) and a column (bytes from the start of the
// line, from 1); at the end of the text the column is the length of the last line, 0 for an
// empty text or one that ends in a line feed.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korva::json {

// A fault with its place in the text: the reader error that reaches the user.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C".
  std::string display() const;
  // "Error(\"<message>\", line: L, column: C)", the message quoted with backslash escapes.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The JSON syntax faults; their texts are fixed by the graph file format.
enum class Fault : std::uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kUnexpectedEndOfHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kRecursionLimitExceeded,
};

std::string_view fault_text(Fault fault) noexcept;

// A fault before it is located: its message and the byte offset it names (the offending
// byte, or the text's length for the end of the text).
struct Failure {
  std::string message;
  std::size_t offset = 0;
};

template <class T>
using Result = std::expected<T, Failure>;

// A JSON number as the text spells it: an integer that fits 64 bits (non-negative ones are
// `kUnsigned`, negative ones `kSigned`), else a 64-bit float. "-0" is the integer 0.
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // kFloat written as an integer (no fraction, no exponent) outside the 64-bit ranges: its
  // text, so that a reader of another width rounds it once, from the digits, rather than
  // again from `f`. Empty otherwise; points into the parsed text.
  std::string_view integer_text;
};

// What a value is, as far as a reader that expected another kind needs to tell the user.
struct Scalar {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  Number number;
  // Unescaped text of a string; valid until the parser reads the next string.
  std::string_view string;
};

// The found-value text of "invalid type" and "invalid value" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
// Floats and strings take the value model's debug texts (shortest float that reads back,
// quoted with backslash escapes).
std::string found_text(const Scalar& value);

class Parser {
 public:
  // Returned by `peek` at the end of the text.
  static constexpr int kEnd = -1;

  explicit Parser(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }

  // Skips whitespace (blank, tab, line feed, carriage return) and returns the next byte
  // without consuming it, or `kEnd`.
  int peek() noexcept {
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return kEnd;
  }
  // Consumes the byte that `peek` returned.
  void bump() noexcept { ++pos_; }

  // At a '"': reads the string and returns its unescaped text. The view points into the
  // text when the string has no escape, else into a buffer that the next string reuses.
  Result<std::string_view> parse_string();
  // At a '-' or a digit.
  Result<Number> parse_number();
  // At any byte that may start a value: reads a null, boolean, number or string whole; for
  // '[' and '{' only reports the kind and consumes nothing. End of text or a byte that
  // starts no value fails.
  Result<Scalar> parse_scalar();
  // Reads and discards one well-formed value of any kind. Nesting deeper than `max_depth`
  // open arrays and objects fails with "recursion limit exceeded"; the depth is tracked on
  // an explicit stack, so any depth is safe for the process.
  Result<void> skip_value(std::size_t max_depth = SIZE_MAX);

  // Array stepping, after the '[' was consumed: true when an element follows (the parser is
  // at it), false at the closing ']' (consumed). `first` is true before the first element.
  Result<bool> next_element(bool first);
  // Object stepping, after the '{' was consumed: true when a key follows (the parser is at
  // its '"'), false at the closing '}' (consumed).
  Result<bool> next_key(bool first);
  // After a key: consumes the ':'.
  Result<void> parse_colon();
  // After the top-level value: only whitespace may follow.
  Result<void> finish();

  // A fault at the byte `peek` returned (or at the end of the text).
  Failure fail_here(Fault fault);
  Failure fail_at(std::size_t offset, Fault fault) const;
  Failure fail_at(std::size_t offset, std::string message) const;

  // Line and column of a failure in this parser's text.
  Error locate(const Failure& failure) const;
  static Error locate(std::string_view text, const Failure& failure);

 private:
  Result<void> parse_ident(std::string_view rest);
  Result<void> parse_hex4(std::uint32_t& unit);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::vector<std::uint8_t> stack_;
};

}  // namespace korva::json

template <>
struct fmt::formatter<korva::json::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korva::json::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
