// The debug form of a duration, as log fields show it ("1.5s", "250ms", "12.5µs", "0ns"):
// the largest of the units s, ms, µs and ns in which the value is at least 1, the exact value
// in that unit with trailing fraction zeros (and a bare point) dropped. The receivers' final
// event writes its `duration` field this way.
#pragma once

#include <chrono>
#include <string>

namespace korva::duration_text {

// A negative duration is written as zero.
std::string debug_form(std::chrono::nanoseconds d);

}  // namespace korva::duration_text
