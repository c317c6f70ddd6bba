// Texts of the reader's messages: the error's two forms and the found-value texts.
#include <fmt/format.h>

#include <string>

#include "korva/types/debug_text.hpp"
#include "korva/types/json.hpp"

namespace korva::json {

// Scalars are quoted with their value so that the message shows what was read; containers give
// only their kind.
std::string found_text(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::kNull:
      return "null";
    case Scalar::Kind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::kNumber:
      switch (value.number.kind) {
        case Number::Kind::kUnsigned:
          return fmt::format("integer `{}`", value.number.u);
        case Number::Kind::kSigned:
          return fmt::format("integer `{}`", value.number.i);
        // f64_text keeps a whole number recognizable as a float: 1E2 is shown as 100.0.
        case Number::Kind::kFloat:
          return fmt::format("floating point `{}`", debug_text::f64_text(value.number.f));
      }
      break;
    case Scalar::Kind::kString:
      return "string " + debug_text::quoted_str(value.string);
    case Scalar::Kind::kArray:
      return "sequence";
    case Scalar::Kind::kObject:
      return "map";
  }
  // Reached only if a kind holds none of the values listed above.
  return "value";
}

std::string Error::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// quoted_str escapes quotes and backslashes in the message; display inserts it unchanged.
std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_text::quoted_str(message), line,
                     column);
}

}  // namespace korva::json
