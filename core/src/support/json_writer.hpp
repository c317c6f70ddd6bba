// The text form of the JSON documents that the reports write (the JSON performance report;
// the runtime's state dump takes the same form): a `nlohmann::json` tree, whose objects keep
// their members in a map ordered by key, pretty-printed with a two-space indent.
//
// nlohmann's own `dump()` lays numbers out differently (1e+16, 1e-05) and rejects texts that
// are not UTF-8, so the reports write through here:
// - an opening brace or bracket ends its line; each member or element stands on its own line
//   one level deeper; the closing one stands at the parent's indent; "{}" and "[]" when empty;
//   a member is the quoted key, ": " and the value; no line end after the last brace;
// - texts in double quotes, with \" \\ \n \t \r \b \f and \u00xx (lowercase hex) for the other
//   control characters; every other byte as it is, so UTF-8 stays plain;
// - integers in decimal; doubles in the value model's shortest round-trip digits
//   (debug_text::shortest), positional with ".0" on whole values, with an exponent (no "+",
//   no leading zeros: 1e16, 1.5e-7) from 1e16 up and below 1e-5; a double that is not finite
//   as null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace korva::json_writer {

// Appends the number form of `value` ("null" when it is not finite).
void append_double(std::string& out, double value);

// Appends `text` quoted and escaped.
void append_string(std::string& out, std::string_view text);

// Appends the pretty-printed document.
void append(std::string& out, const nlohmann::json& value);

inline std::string double_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

inline std::string to_text(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace korva::json_writer
