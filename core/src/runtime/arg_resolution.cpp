/*
 * Gathers the argument values of a task instance, waiting for predecessor results where an
 * argument refers to one. `collect_arg_result_into` resolves a single argument and appends to a
 * list, while `fill_template` completes a prepared list in place from cached data. Both describe a
 * predecessor as a `PredRef` and let `resolve_pred` choose the instances to wait for. `stale` is
 * shared by all waits of a call: once set, no further value is fetched. Waiting spins, then
 * yields, then parks, and a thread-local hook can take over the parking.
 */
#include "runtime/arg_resolution.hpp"

#include <cassert>
#include <utility>

#include "support/fatal.hpp"

namespace korva::arg_resolution {
namespace {

using runtime::SharedData;
using task::NodeInfo;

// One predecessor reference, from an argument or from a template's `ResPredCache`.
struct PredRef {
  // Borrowed from the argument or the template, which must outlive the resolution.
  std::span<const std::int64_t> indexes;
  std::optional<std::uint64_t> group_size;  // the consumer's; 0 means none
  std::optional<std::uint64_t> stride;      // absent: f
  std::uint64_t pred_factor = 0;            // f
  std::uint64_t factor = 0;                 // the consumer's as the caller states it
  std::uint16_t pred = 0;
};

NodeInfo cell_of(std::uint64_t slot, std::uint16_t pred, std::uint64_t t) {
  NodeInfo key;
  key.slot = slot;
  key.index = t;
  key.count = 1;
  key.node = pred;
  return key;
}

// Waits for (slot, p, t) and hands the value to `emit`; false without a value. With
// `gave_back`, a wait that reaches its park phase sets it instead of parking.
template <class Emit>
bool fetch_res_results(const SharedData& rt, std::uint64_t slot, std::uint16_t pred,
                       std::uint64_t t, std::optional<Watch> watch, bool& stale, bool* gave_back,
                       Emit&& emit) {
  std::optional<CmTypes> v;
  // Without `gave_back`, the overload called here picks the steps and honours the thread's park
  // hook. With it, `GiveBackSteps` is passed explicitly and the hook is not consulted.
  if (gave_back == nullptr) {
    v = spin_wait_for_result(rt, cell_of(slot, pred, t), watch, stale);
  } else {
    bool reached = false;
    v = spin_wait_for_result(rt, cell_of(slot, pred, t), watch, stale, GiveBackSteps{reached},
                             &reached);
    // Ending without a value and without staleness is how a wait that gave back is recognised.
    if (!v && !stale) *gave_back = true;
  }
  if (!v) return false;
  emit(std::move(*v));
  return true;
}

// The values of a predecessor reference, one per target, handed to `emit` in offset order;
// the number emitted, or nothing when the reference yields no value (some may have been
// emitted already: the caller rolls them back).
template <class Emit>
std::optional<std::uint64_t> resolve_pred(const SharedData& rt, const PredRef& r,
                                          std::uint64_t index, std::uint64_t slot,
                                          std::uint64_t source_index, std::optional<Watch> watch,
                                          bool& stale, bool* gave_back, Emit&& emit) {
  const std::uint64_t f = r.pred_factor;
  const std::size_t k = r.indexes.size();
  if (k == 1) {
    std::uint64_t position = index;
    // A group size of 0 counts as no grouping, which also keeps the division below from dividing
    // by zero.
    if (r.group_size && *r.group_size != 0) {
      const std::uint64_t s = r.stride.value_or(f);
      // All instances of a group share one position: with group size 2 and stride 4, instances 4
      // and 5 both get 5 / 2 * 4 = 8. A product that wrapped would silently select the wrong
      // predecessor instance, so overflow is fatal.
      if (__builtin_mul_overflow(index / *r.group_size, s, &position)) [[unlikely]]
        fatal("grouped predecessor position of instance {} does not fit 64 bits", index);
    }
    const std::uint64_t t = graph_struct::find_pred_index(position, r.indexes[0], f);
    if (!fetch_res_results(rt, slot, r.pred, t, watch, stale, gave_back, emit)) return std::nullopt;
    return 1;
  }
  if (k == 0) return std::nullopt;
  // As many indexes as the consumer has instances yield one value, not k: the instance is found
  // from `source_index` with offset 0. A single index never gets here, even when the factor is 1,
  // because it was handled above.
  if (k == r.factor) {
    const std::uint64_t t = graph_struct::find_pred_index(source_index, 0, f);
    if (!fetch_res_results(rt, slot, r.pred, t, watch, stale, gave_back, emit)) return std::nullopt;
    return 1;
  }
  // The results are waited for one after another in list order, so a failure at the third index
  // leaves two values already emitted.
  for (const std::int64_t o : r.indexes) {
    const std::uint64_t t = graph_struct::find_pred_index(index, o, f);
    if (!fetch_res_results(rt, slot, r.pred, t, watch, stale, gave_back, emit)) return std::nullopt;
  }
  return k;
}

const graph_struct::Node& node_of(const SharedData& rt, std::uint64_t id) {
  const auto& nodes = rt.graph.nodes();
  if (id >= nodes.size()) [[unlikely]]
    fatal("node {} is not a node of the graph (it has {} nodes)", id, nodes.size());
  return nodes[id];
}

// A single value serves all instances; a longer list repeats, so instance 4 of a three-value list
// reads entry 4 % 3 = 1. `n` is used only in the message.
const CmTypes& init_entry(std::span<const CmTypes> list, std::uint64_t index, std::uint64_t n) {
  if (list.empty()) [[unlikely]]
    fatal("initialisation object {} has no values", n);
  return list.size() == 1 ? list[0] : list[index % list.size()];
}

// The iterator is good until the next insertion into `values`, so callers use it at once.
std::vector<CmTypes>::iterator at(std::vector<CmTypes>& values, std::uint64_t position) {
  if (position >= values.size()) [[unlikely]]
    fatal("argument position {} beyond the list of {} values", position, values.size());
  return values.begin() + static_cast<std::ptrdiff_t>(position);
}

}  // namespace

// The two iteration settings are points on one running count, so the yield budget is what remains
// after spinning: 100 and 300 give 99 spins and 200 yields. With no spinning the count still
// starts at 1, so 0 and 10 give 0 and 9. The park time is capped because nanoseconds are held as a
// signed number, and a larger value would turn negative.
parker::WaitBudget wait_budget(const runtime::RuntimeSettings& s) noexcept {
  const std::uint32_t spin_end = std::max<std::uint32_t>(s.spin_wait_spin_iters, 1);
  return parker::WaitBudget{
      s.spin_wait_spin_iters > 0 ? s.spin_wait_spin_iters - 1 : 0,
      s.spin_wait_yield_iters > spin_end ? s.spin_wait_yield_iters - spin_end : 0,
      std::chrono::nanoseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(s.spin_wait_park_ns, std::uint64_t{INT64_MAX}))),
  };
}

// Each thread reuses one parker for all its waits; it is destroyed when the thread ends.
parker::Parker& wait_parker() noexcept {
  thread_local parker::Parker parker;
  return parker;
}

namespace {

// Not owned; null selects the default steps.
constinit thread_local ParkHook* t_park_hook = nullptr;

// Spins and yields as usual but hands parking to the hook. The parker and the time limit are
// ignored, so the hook alone decides when `park` returns.
struct HookedSteps {
  ParkHook& hook;
  void relax() const noexcept { parker::cpu_relax(); }
  void yield() const noexcept { ::sched_yield(); }
  void park(parker::Parker&, std::chrono::nanoseconds) const { hook.park(); }
};

}  // namespace

// Affects the calling thread only and returns the previous hook, so that a caller can put it back.
// The hook must stay alive while it is installed.
ParkHook* set_park_hook(ParkHook* hook) noexcept { return std::exchange(t_park_hook, hook); }

std::optional<CmTypes> spin_wait_for_result(const SharedData& rt, const NodeInfo& key,
                                            std::optional<Watch> watch, bool& stale) {
  // Read once per wait: a hook exchanged during a wait takes effect from the next one.
  if (ParkHook* const hook = t_park_hook)
    return spin_wait_for_result(rt, key, watch, stale, HookedSteps{*hook});
  return spin_wait_for_result(rt, key, watch, stale, parker::DefaultWaitSteps{});
}

// On false, `out` has the size it had on entry. False does not imply staleness, since a barrier
// also yields nothing, so callers must look at `stale` to tell the two apart.
bool collect_arg_result_into(std::vector<CmTypes>& out, const graph_struct::Arg& arg,
                             std::uint16_t node, std::uint64_t index, std::uint64_t factor,
                             std::uint64_t slot, std::uint64_t source_index, const SharedData& rt,
                             bool& stale, std::optional<Watch> watch) {
  const CmTypes& v = arg.value;
  switch (v.kind()) {
    case Kind::Dep:
      // Appends an empty value, so the argument still occupies its place in the list.
      out.emplace_back();
      return true;
    case Kind::Barrier:
      return false;
    case Kind::Ref: {
      const std::uint64_t n = *v.as_ref();
      // References 0 and 1 are built in, the instance index and the worker count; from 2 on, the
      // number selects a list in `init_values`.
      if (n == 0) {
        out.push_back(CmTypes::make_usize(index));
      } else if (n == 1) {
        out.push_back(CmTypes::make_usize(rt.settings.workers));
      } else {
        const auto& init = rt.graph_cache.init_values;
        if (n >= init.size()) [[unlikely]]
          fatal("reference {} names no initialisation object (there are {})", n, init.size());
        out.push_back(init_entry(init[n], index, n));
      }
      return true;
    }
    case Kind::Res:
      break;
    default:
      out.push_back(v);
      return true;
  }
  // `stale` is read before it is written, so the caller must initialise it. Once it is set, no
  // wait is started.
  if (stale || !arg.predecessor) return false;
  const std::uint64_t p = *v.as_res();
  const graph_struct::Node& pred = node_of(rt, p);
  const graph_struct::Node& consumer = node_of(rt, node);
  PredRef r;
  r.indexes = arg.predecessor->indexes;
  r.group_size = consumer.group_size;
  // The predecessor's own group size takes precedence over the one recorded for this pair of
  // nodes. If neither exists, `resolve_pred` uses the predecessor's factor as the stride.
  r.stride = pred.group_size
                 ? pred.group_size
                 : rt.graph_cache.index_maps.group_by(node, static_cast<std::uint16_t>(p));
  r.pred_factor = pred.factor;
  r.factor = factor;
  r.pred = static_cast<std::uint16_t>(p);
  const std::size_t before = out.size();
  const auto n = resolve_pred(rt, r, index, slot, source_index, watch, stale, nullptr,
                              [&](CmTypes&& x) { out.push_back(std::move(x)); });
  if (!n) {
    // Drops the values that arrived before the failing one, so no partial list is left behind.
    out.resize(before);
    return false;
  }
  return true;
}

std::optional<std::vector<CmTypes>> collect_arg_result(const graph_struct::Arg& arg,
                                                       std::uint16_t node, std::uint64_t index,
                                                       std::uint64_t factor, std::uint64_t slot,
                                                       std::uint64_t source_index,
                                                       const SharedData& rt, bool& stale,
                                                       std::optional<Watch> watch) {
  std::vector<CmTypes> out;
  if (!collect_arg_result_into(out, arg, node, index, factor, slot, source_index, rt, stale,
                               watch)) {
    return std::nullopt;
  }
  return out;
}

// `values` must start with one entry per argument, because the template's positions refer to that
// unexpanded list. After a false return it may be partly filled and already widened, so another
// attempt has to begin from an unexpanded list again.
bool fill_template(const node_cache::ArgCacheEntry& t, std::vector<CmTypes>& values,
                   std::uint64_t index, std::uint64_t slot, std::uint64_t source_index,
                   const SharedData& rt, bool& stale, std::optional<Watch> watch, bool* gave_back) {
  // These values, the indexes and the worker counts are written before the predecessor loop, while
  // positions still match the list; insertions in that loop move later entries.
  for (std::size_t j = 0; j < t.multi_positions.size(); ++j) {
    if (j >= t.multi_values.size()) [[unlikely]]
      fatal("argument template lists {} positions for {} value lists", t.multi_positions.size(),
            t.multi_values.size());
    *at(values, t.multi_positions[j]) = init_entry(t.multi_values[j], index, j);
  }
  for (const std::uint64_t q : t.factor_positions) *at(values, q) = CmTypes::make_usize(index);
  for (const std::uint64_t q : t.worker_positions) {
    *at(values, q) = CmTypes::make_usize(rt.settings.workers);
  }
  const std::size_t m = std::min(t.pred_positions.size(), t.res_preds.size());
  // Entries added so far by lists of k >= 2 values: every later position moves back by it
  // (positions are in argument order, so they increase).
  std::uint64_t shift = 0;
  for (std::size_t j = 0; j < m; ++j) {
    if (stale) return false;
    const node_cache::ResPredCache& c = t.res_preds[j];
    // With positions 1 and 3, a first reference that yields three values makes the shift 2, so the
    // second is written at 5.
    const std::uint64_t q = t.pred_positions[j] + shift;
    assert(j == 0 || t.pred_positions[j] > t.pred_positions[j - 1]);
    if (c.is_dep) {
      *at(values, q) = CmTypes();
      continue;
    }
    PredRef r;
    r.indexes = c.indexes;
    r.group_size = c.group_size;
    r.stride =
        c.pred_group_size ? c.pred_group_size : rt.graph_cache.index_maps.group_by(c.node, c.pred);
    r.pred_factor = c.pred_factor;
    r.factor = c.factor;
    r.pred = c.pred;
    (void)at(values, q);  // a position beyond the list is fatal before any wait
    std::uint64_t emitted = 0;
    [[maybe_unused]] const std::size_t size_before = values.size();
    const auto n =
        resolve_pred(rt, r, index, slot, source_index, watch, stale, gave_back, [&](CmTypes&& x) {
          // The first value replaces the placeholder and later ones go in behind it: three values
          // at q = 1 turn [a, _, b] into [a, x0, x1, x2, b].
          if (emitted == 0) {
            values[q] = std::move(x);
          } else {
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(q + emitted), std::move(x));
          }
          ++emitted;
        });
    if (!n) {
      // Only a stale wait ends without a value, and then the task is dropped; an argument
      // that never yields one (no offsets) names a placeholder no task writes. A wait that
      // gave back ends the fill: the task fills again when it runs.
      if (emitted > 1) {
        // Removes just the inserted extras, restoring the length; entry q keeps the first value
        // that arrived.
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(q + 1),
                     values.begin() + static_cast<std::ptrdiff_t>(q + emitted));
      }
      assert(values.size() == size_before);
      // Has to come before the assertion below, since entry q may already hold a value when a
      // later wait of the same list gave back.
      if (gave_back != nullptr && *gave_back) return false;
      assert(stale || values[q].is_none());
      // The shift stays as it was because the placeholder still takes one entry. If the wait was
      // stale, the check at the top of the loop or the final return reports it.
      continue;
    }
    // A successful resolution emits at least one value, so this cannot drop below zero.
    shift += *n - 1;
  }
  return !stale;
}

}  // namespace korva::arg_resolution
