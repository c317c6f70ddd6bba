// Operating-system error texts, shown everywhere in the same form:
// "<strerror text> (os error <errno>)".
#pragma once

#include <string>

namespace korva {

std::string os_error_text(int error_number);

// The text of the calling thread's current `errno`.
std::string last_os_error_text();

}  // namespace korva
