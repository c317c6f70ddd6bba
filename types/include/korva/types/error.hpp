// Error types of the value model. `CustomError` is the error value of the text parsers and
// the general error object that graph loading carries unchanged; `NodeError` is what a node
// function in a plug-in library throws to report a failure (the calling thread turns any
// std::exception leaving a node function into a fatal error with its text).
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace korva {

class CustomError {
 public:
  // Copies `details`; an empty text is allowed.
  explicit CustomError(std::string details) : details_(std::move(details)) {}
  static CustomError make(std::string_view details) { return CustomError(std::string(details)); }

  // The whole message; also the display text and the description.
  const std::string& details() const noexcept { return details_; }
  const std::string& description() const noexcept { return details_; }
  const std::string& display_text() const noexcept { return details_; }

  // CustomError { details: "<details quoted and escaped>" }
  std::string debug_text() const;

  friend bool operator==(const CustomError&, const CustomError&) = default;

 private:
  std::string details_;
};

// Exported with default visibility so that a plug-in built with hidden visibility throws the
// same type that the runtime catches. Header-only on purpose: a plug-in throws it without
// linking korva_types (its type information is emitted where it is used).
class __attribute__((visibility("default"))) NodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit NodeError(const CustomError& error) : std::runtime_error(error.details()) {}
};

}  // namespace korva

// "{}" gives the display text.
template <>
struct fmt::formatter<korva::CustomError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const korva::CustomError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.details(), ctx);
  }
};
