/*
 * Decides whether a ready instance of a conditional node may run and keeps the counters that
 * follow from the answer. evaluate_instance either calls the node's condition function or compares
 * the arguments that carry conditions. A pass appends the record to the caller's ready list and
 * uses up one of the node's remaining spawns. A failure goes through fail, which settles the
 * instance and arms it again. Settling happens once per instance through a bit in cond_settled,
 * whether it comes from here or from the completion of an instance that passed.
 */
#include "runtime/conditions.hpp"

#include <atomic>
#include <compare>
#include <optional>

#include "runtime/arg_resolution.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::conditions {
namespace {

using graph_struct::ConditionOp;
using task::NodeInfo;
using runtime::SharedData;
using node_cache::NodeCacheEntry;

// The ordering of two values of one numeric kind; unordered for NaN, other or mixed kinds.
std::partial_ordering numeric_order(const CmTypes& a, const CmTypes& b) {
  // No conversion is tried: a U64 of 3 and a U32 of 2 are unordered, so neither Gt nor Lt holds.
  if (a.kind() != b.kind()) return std::partial_ordering::unordered;
  // An accessor that yields no value makes the pair unordered instead of being dereferenced. For
  // the float kinds the comparison itself gives unordered on NaN.
  const auto order = [](const auto& x, const auto& y) -> std::partial_ordering {
    if (!x || !y) return std::partial_ordering::unordered;
    return *x <=> *y;
  };
  switch (a.kind()) {
    case Kind::I8:
      return order(a.as_i8(), b.as_i8());
    case Kind::I16:
      return order(a.as_i16(), b.as_i16());
    case Kind::I32:
      return order(a.as_i32(), b.as_i32());
    case Kind::I64:
      return order(a.as_i64(), b.as_i64());
    case Kind::I128:
      return order(a.as_i128(), b.as_i128());
    case Kind::Isize:
      return order(a.as_isize(), b.as_isize());
    case Kind::U8:
      return order(a.as_u8(), b.as_u8());
    case Kind::U16:
      return order(a.as_u16(), b.as_u16());
    case Kind::U32:
      return order(a.as_u32(), b.as_u32());
    case Kind::U64:
      return order(a.as_u64(), b.as_u64());
    case Kind::U128:
      return order(a.as_u128(), b.as_u128());
    case Kind::Usize:
      return order(a.as_usize(), b.as_usize());
    case Kind::F32:
      return order(a.as_f32(), b.as_f32());
    case Kind::F64:
      return order(a.as_f64(), b.as_f64());
    default:
      return std::partial_ordering::unordered;
  }
}

const NodeCacheEntry& entry_of(const SharedData& rt, std::uint64_t node) {
  const auto& cache = rt.graph_cache.node_cache;
  if (node >= cache.size()) [[unlikely]]
    fatal("assertion failed: node {} beyond the node cache of {} nodes", node, cache.size());
  return cache[node];
}

// The condition function's argument list, reused by every evaluation of this thread.
std::vector<CmTypes>& cond_args() {
  // Kept per thread so its capacity is reused. evaluate_instance clears it after use, so argument
  // values are not held until the next evaluation.
  thread_local std::vector<CmTypes> args;
  return args;
}

// Re-arms a failed instance: settled once, one count back for its group, no longer sent.
void fail(const SharedData& rt, const NodeInfo& record, std::uint32_t g) {
  // A failed instance is not dispatched, so no completion would count it off; it is settled here
  // instead. It may be evaluated and fail again, and then settle_instance finds the bit set and
  // counts nothing.
  settle_instance(rt.slot_data, record.slot, record.node, record.index, g);
  runtime::DependencyCounter& counter = *rt.exec.dependency_counter;
  counter.increment_dependency(record, g);
  counter.reset_sent(record.slot, record.node, record.index, g);
}

// Uses up one pass of the node in generation `g`; returns the counts before and after.
std::pair<std::uint32_t, std::uint32_t> take_pass(std::atomic<std::uint64_t>& word, std::uint32_t g,
                                                  std::uint32_t factor) {
  // The word holds a generation in its upper 32 bits and a count below. Both are replaced in one
  // exchange, so no thread can see a count paired with the wrong generation.
  std::uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t before = runtime::tagged_count(seen, g, factor);
    // Stops at 0 instead of wrapping: a count of 3 gives {3, 2}, and a count of 0 gives {0, 0}.
    const std::uint32_t after = before == 0 ? 0 : before - 1;
    // A failed exchange loads the current word into seen, so the next turn works out both counts
    // afresh.
    if (word.compare_exchange_weak(seen, runtime::tagged_word(g, after), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return {before, after};
    }
  }
}

// All listed arguments must meet their conditions. The first that does not ends the evaluation,
// and later arguments are not collected. An empty list passes.
bool evaluate_arg_conditions(const SharedData& rt, const NodeInfo& record, std::uint32_t g,
                             const NodeCacheEntry& entry, const CondIndexList& cond_indexes) {
  if (entry.cond_list_pos >= cond_indexes.size()) [[unlikely]]
    fatal("assertion failed: node {} has condition list position {} beyond the {} lists",
          record.node, entry.cond_list_pos, cond_indexes.size());
  const graph_struct::Node& node = rt.graph.nodes().at(record.node);
  const arg_resolution::Watch watch{record.slot, g};
  for (const std::uint64_t p : cond_indexes[entry.cond_list_pos]) {
    // Checked before arg.condition is dereferenced further down, so a list that names an
    // unconditional argument stops here.
    if (p >= node.args.size() || !node.args[p].condition) [[unlikely]]
      fatal("assertion failed: argument {} of node {} carries no condition", p, record.node);
    const graph_struct::Arg& arg = node.args[p];
    bool stale = false;
    const std::optional<std::vector<CmTypes>> values =
        arg_resolution::collect_arg_result(arg, record.node, record.index, entry.factor,
                                           record.slot, record.source_index, rt, stale, watch);
    // No value, or an empty list, cannot satisfy a comparison.
    if (stale || !values || values->empty()) return false;
    // Only the first value of the argument counts: for values 5 and 9 under "greater than 4", the
    // 5 is compared and the 9 is ignored.
    if (!compare(arg.condition->first, values->front(), arg.condition->second)) return false;
  }
  return true;
}

// The argument list and result of a node condition in debug form, formatted only when the
// trace is written.
struct ArgsText {
  // Borrowed, so the trace must be written before the argument list is cleared.
  const std::vector<CmTypes>& values;
};

}  // namespace
}  // namespace korva::conditions

template <>
struct fmt::formatter<korva::conditions::ArgsText> : fmt::formatter<std::string_view> {
  auto format(const korva::conditions::ArgsText& a, format_context& ctx) const {
    std::string out = "[";
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (i != 0) out += ", ";
      a.values[i].append_debug_text(out);
    }
    out += "]";
    return fmt::format_to(ctx.out(), "{}", out);
  }
};

namespace korva::conditions {

// Neq is the exact opposite of Eq, while Gt and Lt are not opposites: for a NaN both are false, as
// they are for values of different kinds.
bool compare(ConditionOp op, const CmTypes& value, const CmTypes& expected) {
  switch (op) {
    case ConditionOp::Eq:
      return value == expected;
    case ConditionOp::Neq:
      return !(value == expected);
    case ConditionOp::Gt:
      return numeric_order(value, expected) == std::partial_ordering::greater;
    case ConditionOp::Lt:
      return numeric_order(value, expected) == std::partial_ordering::less;
  }
  return false;
}

// Only reads the count. The pass is used up later in evaluate_instance, so other completions may
// lower the count in between, and take_pass copes with finding 0.
bool check_remaining_spawns(const SharedData& rt, std::uint64_t slot, std::uint16_t pred,
                            std::uint64_t pred_index, std::uint16_t succ, std::uint32_t g) {
  const NodeCacheEntry& entry = entry_of(rt, succ);
  const std::uint64_t word =
      rt.slot_data.remaining_spawns.at(slot, succ).load(std::memory_order_acquire);
  const std::uint32_t remaining =
      runtime::tagged_count(word, g, static_cast<std::uint32_t>(entry.factor));
  debug::print_debug(
      "COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}",
      pred, pred_index, succ, entry.name, remaining, g, static_cast<std::uint32_t>(word >> 32));
  return remaining != 0;
}

// A passing instance is not settled here, since its own completion does that in count_off of the
// batch resolution. Settling it now would let pending_cond_tasks fall before the task has run.
void evaluate_instance(const SharedData& rt, const NodeInfo& record, std::uint32_t g,
                       const CondIndexList& cond_indexes, std::vector<NodeInfo>& ready) {
  const NodeCacheEntry& entry = entry_of(rt, record.node);
  bool passed = false;
  // The condition function takes precedence; argument conditions are looked at only when the node
  // has none.
  if (!entry.condition) {
    passed = evaluate_arg_conditions(rt, record, g, entry, cond_indexes);
  } else {
    const node_cache::NodeConditionCache& c = *entry.condition;
    std::vector<CmTypes>& args = cond_args();
    // Works on a copy of the cached values, so filling in this instance's arguments leaves the
    // template as it was for the next evaluation.
    args.assign(c.args.values.begin(), c.args.values.end());
    bool stale = false;
    const bool filled =
        arg_resolution::fill_template(c.args, args, record.index, record.slot, record.source_index,
                                      rt, stale, arg_resolution::Watch{record.slot, g});
    // Missing arguments count as a failed condition, and the function is not called with a partly
    // filled list.
    if (!filled || stale) {
      debug::print_debug("EVAL_COND stale: node={} index={} slot={}", record.node, record.index,
                         record.slot);
      args.clear();
      fail(rt, record, g);
      return;
    }
    // The function receives a pointer to the first raw value and a count, so stepping from one
    // CmTypes to the next must equal stepping by one KorvaValue.
    static_assert(sizeof(CmTypes) == sizeof(KorvaValue));
    // front() is not allowed on an empty list, so a function without arguments gets a null pointer
    // and a count of 0.
    const KorvaValue* first = args.empty() ? nullptr : &args.front().raw();
    const CmTypes result = CmTypes::adopt(c.function(first, args.size()));
    passed = compare(c.op, result, c.value);
    debug::print_debug("EVAL_COND: node={} index={} slot={} args={} result={} passed={}",
                       record.node, record.index, record.slot, ArgsText{args}, result, passed);
    // Must stay after the trace above, which prints the values through a reference.
    args.clear();
  }
  if (!passed) {
    fail(rt, record, g);
    return;
  }
  ready.push_back(record);
  const auto [before, after] = take_pass(rt.slot_data.remaining_spawns.at(record.slot, record.node),
                                         g, static_cast<std::uint32_t>(entry.factor));
  debug::print_debug("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}",
                     record.node, entry.name, record.index, before, after);
}

// Returns the count before the decrement: a count of 5 returns 5 and leaves 4. A plain fetch_sub
// would wrap 0 to 2^64 - 1 before it could be noticed, so 0 is refused first.
std::uint64_t count_down_pending_cond(const runtime::SlotData& slots, std::uint64_t slot,
                                      std::uint16_t node, std::uint32_t g) {
  std::atomic<std::uint64_t>& pending = slots.counters[slot].pending_cond_tasks;
  std::uint64_t seen = pending.load(std::memory_order_seq_cst);
  for (;;) {
    if (seen == 0) [[unlikely]]
      fatal("pending_cond_tasks of slot {} would fall below 0 (node {}, generation {}, value {})",
            slot, node, g, seen);
    // On failure seen holds the current count, and the loop tests it for 0 again before the next
    // try.
    if (pending.compare_exchange_weak(seen, seen - 1, std::memory_order_seq_cst)) return seen;
  }
}

// Returns the pending count before this settlement, or nothing when no count was taken off.
std::optional<std::uint64_t> settle_instance(const runtime::SlotData& slots, std::uint64_t slot,
                                             std::uint16_t node, std::uint64_t index,
                                             std::uint32_t g) {
  const auto bit = slots.cond_settled.bit(slot, node, index);
  if (!bit) return std::nullopt;
  // fetch_or returns the old word, so among threads that settle the same instance only one sees
  // the bit clear. With bit 0b100 and word 0b001 the first call goes on; the second reads 0b101
  // and returns empty.
  if ((bit->first->fetch_or(bit->second, std::memory_order_acq_rel) & bit->second) != 0) {
    return std::nullopt;
  }
  return count_down_pending_cond(slots, slot, node, g);
}

}  // namespace korva::conditions
