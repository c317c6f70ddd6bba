/*
 * Builds the debug form of a CustomError, with its details quoted and escaped.
 */
#include "korva/types/error.hpp"

#include "korva/types/debug_text.hpp"

namespace korva {

std::string CustomError::debug_text() const {
  std::string out = "CustomError { details: ";
  debug_text::append_quoted_str(out, details_);
  out += " }";
  return out;
}

}  // namespace korva
