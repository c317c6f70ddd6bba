// Small builders shared by the graph tests: arguments of each kind (constant, result,
// dependency, barrier, conditional) and, for tests that link the example function library,
// that library's registry and the text of a typed value that fails to parse. Test-only: no
// library source includes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_struct.hpp"
#include "korva/types/cm_types.hpp"
#include "korva/types/parsers.hpp"

#ifdef KORVA_DRAVLIB_PATH
#include "graph/func_reg.hpp"
#endif

namespace korva::graph_test_util {

inline graph_struct::Arg constant(CmTypes value) {
  graph_struct::Arg a;
  a.value = std::move(value);
  return a;
}

// A result of `pred` at each offset in `indexes`, grouped by `group_by` when set.
inline graph_struct::Arg res(std::uint16_t pred, std::vector<std::int64_t> indexes = {0},
                             std::optional<std::uint64_t> group_by = std::nullopt) {
  graph_struct::Arg a;
  a.value = CmTypes::make_res(pred);
  a.predecessor = graph_struct::PredecessorRef{pred, std::move(indexes), group_by};
  return a;
}

inline graph_struct::Arg dep(std::uint16_t pred, std::vector<std::int64_t> indexes = {0}) {
  graph_struct::Arg a;
  a.value = CmTypes::make_dep(pred);
  a.predecessor = graph_struct::PredecessorRef{pred, std::move(indexes), std::nullopt};
  return a;
}

inline graph_struct::Arg barrier(std::uint16_t pred, std::vector<std::int64_t> indexes = {0}) {
  graph_struct::Arg a;
  a.value = CmTypes::make_barrier("b");
  a.predecessor = graph_struct::PredecessorRef{pred, std::move(indexes), std::nullopt};
  return a;
}

// `a`, passed only while its predecessor's value equals true.
inline graph_struct::Arg conditional(graph_struct::Arg a) {
  a.condition = std::make_pair(graph_struct::ConditionOp::Eq, CmTypes::make_bool(true));
  return a;
}

// The details of the error `string_to_cmtype` reports for `value` as `type`; a test
// failure if it parses.
inline std::string parse_error(std::string type, std::string value) {
  auto parsed = string_to_cmtype(type, value);
  EXPECT_FALSE(parsed.has_value()) << type << " " << value;
  return parsed ? std::string() : parsed.error().details();
}

#ifdef KORVA_DRAVLIB_PATH
// The example function library's registry, loaded once per test binary; an empty registry
// (and a test failure) if it does not load.
inline const func_reg::FuncRegistry& dravlib() {
  static const func_reg::FuncRegistry registry = [] {
    auto r = func_reg::FuncRegistry::with_library(KORVA_DRAVLIB_PATH);
    if (!r) ADD_FAILURE() << r.error().text;
    return r ? std::move(*r) : func_reg::FuncRegistry();
  }();
  return registry;
}
#endif

}  // namespace korva::graph_test_util
