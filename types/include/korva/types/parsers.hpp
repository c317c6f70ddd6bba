// Typed value texts: the graph description file writes every constant as a type name and a
// value text ("i32" and "7", "Vec<f64>" and "1.5, 2", "Complex32" and "3.5+2.5i"), and
// `string_to_cmtype` turns such a pair into a `CmTypes` value or a `CustomError` whose
// message quotes the offending text. Graph loading calls it for initialisation values,
// constant arguments and condition values, and wraps its message in its own.
//
// The 27 type names are looked up in one process-wide table that the first call builds
// (a function-local static: a caller that arrives while another thread builds it waits for
// the complete table; after that every lookup is a plain read of immutable memory, no lock,
// no atomic). "Vec<T>" reads a comma-separated list of T into a VecCmt.
//
// Text rules, the same for every caller:
// - integers: an optional sign ("+" always, "-" only for signed types) and ASCII digits,
//   nothing else; the exact range of the type;
// - floats: an optional sign, then a decimal number (5, 5., .5, 5.25, with an optional
//   e/E exponent) or inf, infinity, nan in any case; rounded once to the target width, too
//   large gives an infinity, too small a zero, of the text's sign;
// - complex numbers: "3.5+2.5i", "3.5,2.5" or {"re":3.5,"im":2.5}.
// Nothing is logged; the parsers keep no state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "korva/types/cm_types.hpp"
#include "korva/types/error.hpp"

namespace korva {

// Both texts are taken over by the call; pass them with std::move where the caller has no
// further use for them.
std::expected<CmTypes, CustomError> string_to_cmtype(std::string type_name, std::string value_text);

namespace parsers::testing {
// How many times the type table has been built in this process (0 before the first call of
// string_to_cmtype, 1 after it).
std::size_t table_builds() noexcept;
}  // namespace parsers::testing

}  // namespace korva
