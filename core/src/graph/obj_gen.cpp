/*
 * Turns the initialisation objects of a graph file into value lists. build_init_objects starts
 * from the reserved lists and hands the result so far to build_values for each object, which
 * resolves the count and then either calls a registered function per instance or repeats one
 * parsed value. A finished list is appended before the next object is looked at. Refusals travel
 * up as message strings, and the first one ends the build; all objects draw on the same optional
 * budget.
 */
#include "graph/obj_gen.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "korva/types/parsers.hpp"
#include "support/debug.hpp"

namespace korva::obj_gen {
namespace {

using json_structs::ArgInit;
using json_structs::InitJson;

std::string no_init_function(const ArgInit& arg, const CustomError& error) {
  return fmt::format(
      "No init function for type '{}' with value '{}': {}. Create an init function to handle "
      "this type.",
      arg.type, arg.value, error.details());
}

std::expected<CmTypes, std::string> parse_value(const ArgInit& arg) {
  auto value = string_to_cmtype(arg.type, arg.value);
  if (!value) return std::unexpected(no_init_function(arg, value.error()));
  return std::move(*value);
}

// One argument of the function form for instance `index`; "$index" is filled in per
// instance by the caller, so here it only marks the position.
struct FunctionArg {
  enum class Kind : std::uint8_t { kConstant, kIndex } kind = Kind::kConstant;
  CmTypes value;
};

std::expected<std::vector<FunctionArg>, std::string> function_args(const InitJson& object,
                                                                   const InitObjects& objects,
                                                                   std::uint64_t workers) {
  std::vector<FunctionArg> args;
  args.reserve(object.args.size());
  for (const ArgInit& arg : object.args) {
    FunctionArg out;
    // The reserved names are tested before the index, which holds them too: looked up there,
    // "$workers" would give the placeholder 1 rather than the worker count.
    if (arg.value == kWorkersName) {
      out.value = CmTypes::make_usize(workers);
    } else if (arg.value == kIndexName) {
      out.kind = FunctionArg::Kind::kIndex;
    } else if (auto found = objects.index.find(std::string_view(arg.value));
               found != objects.index.end()) {
      const std::vector<CmTypes>& values = objects.values[found->second];
      // An object with factor 0 has an empty list, on which front() would be undefined.
      if (values.empty()) {
        return std::unexpected(fmt::format(
            "Argument '{}' of initialization object '{}' names an object that holds no values",
            arg.value, object.name));
      }
      out.value = values.front();  // the type is not looked at
    } else {
      auto value = parse_value(arg);
      if (!value) return std::unexpected(std::move(value.error()));
      out.value = std::move(*value);
    }
    args.push_back(std::move(out));
  }
  return args;
}

// The two forms treat a count of 0 differently: the function form returns an empty list before it
// parses its arguments, while the plain form still parses its value and can refuse it. An unknown
// function is refused whatever the count.
std::expected<std::vector<CmTypes>, std::string> build_values(const InitJson& object,
                                                              const InitObjects& objects,
                                                              std::uint64_t workers,
                                                              const func_reg::FuncRegistry& reg,
                                                              EntryBudget* budget) {
  const std::uint64_t count =
      object.factor ? object.factor->resolve(objects.values, objects.index, workers) : 1;

  if (object.function) {
    const func_reg::Entry* entry = reg.lookup(*object.function);
    if (entry == nullptr) {
      return std::unexpected(fmt::format("Function '{}' not found in registry", *object.function));
    }
    // Compared before the charge and the reserve below, so a count such as 2^64 - 1 neither wraps
    // the budget's total nor reaches the allocator.
    if (count > kMaxObjectValues) {
      return std::unexpected(
          fmt::format("Initialization object '{}' has {} values; at most {} are allowed",
                      object.name, count, kMaxObjectValues));
    }
    if (budget != nullptr) {
      if (auto charged = budget->charge(count); !charged) return std::unexpected(charged.error());
    }
    std::vector<CmTypes> values;
    if (count == 0) return values;
    // The constant arguments are parsed once: every instance gets copies of the same values,
    // which share their payloads.
    auto args = function_args(object, objects, workers);
    if (!args) return std::unexpected(std::move(args.error()));
    values.reserve(count);
    // One buffer serves all calls. Every slot is assigned again for each instance, so nothing
    // carries over between calls; with the arguments $index and $workers and 5 workers, instance 2
    // is called with (2, 5).
    std::vector<CmTypes> call_args(args->size());
    for (std::uint64_t i = 0; i < count; ++i) {
      for (std::size_t a = 0; a < args->size(); ++a) {
        const FunctionArg& arg = (*args)[a];
        call_args[a] = arg.kind == FunctionArg::Kind::kIndex ? CmTypes::make_usize(i) : arg.value;
      }
      values.push_back(func_reg::call(entry->function, call_args));
    }
    return values;
  }

  if (object.args.empty()) {
    return std::unexpected(fmt::format(
        "Initialization object '{}' has no arguments; an object without a function takes its "
        "value from its first argument",
        object.name));
  }
  // Later arguments are not even parsed, and names are not resolved in this form: "$workers" given
  // as a String stays that text.
  auto value = parse_value(object.args.front());
  if (!value) return std::unexpected(std::move(value.error()));
  if (count > kMaxObjectValues) {
    return std::unexpected(
        fmt::format("Initialization object '{}' has {} values; at most {} are allowed", object.name,
                    count, kMaxObjectValues));
  }
  if (budget != nullptr) {
    if (auto charged = budget->charge(count); !charged) return std::unexpected(charged.error());
  }
  return std::vector<CmTypes>(count, *value);
}

}  // namespace

std::expected<void, std::string> EntryBudget::charge(std::uint64_t count) {
  // Each count has passed its own bound (2^24 values, 2^20 offsets, a list's length within
  // the file's text), so the total cannot wrap.
  total_ += count;
  // Reaching the limit exactly is allowed: with a limit of 10, charges of 6 and 4 pass and one
  // more entry fails. A refused charge stays in the total, so later charges fail too.
  if (total_ <= limit_) return {};
  return std::unexpected(
      fmt::format("The graph file has at least {} offsets and initialization values; at most {} "
                  "are allowed",
                  total_, limit_));
}

// The push order has to match kIndexPosition and kWorkersPosition, because the index stores these
// constants and not the positions the lists actually got.
InitObjects reserved_objects() {
  InitObjects objects;
  objects.values.push_back({CmTypes::make_usize(0)});
  objects.values.push_back({CmTypes::make_usize(1)});
  objects.index.emplace(kIndexName, kIndexPosition);
  objects.index.emplace(kWorkersName, kWorkersPosition);
  return objects;
}

std::expected<InitObjects, std::string> build_init_objects(std::span<const InitJson> objects,
                                                           std::uint64_t workers,
                                                           const func_reg::FuncRegistry& registry,
                                                           EntryBudget* budget) {
  // With the two reserved lists, 65534 objects fill the positions up to 65535, so this bound keeps
  // the 16-bit cast below from wrapping.
  if (objects.size() > kMaxObjects) {
    return std::unexpected(
        fmt::format("The graph file defines {} initialization objects; at most {} are allowed",
                    objects.size(), kMaxObjects));
  }
  InitObjects out = reserved_objects();
  out.values.reserve(objects.size() + 2);
  for (const InitJson& object : objects) {
    // Traced before the build, so after a refusal the last trace names the object at fault.
    debug::print_debug("Initializing object: {}", object.name);
    auto values = build_values(object, out, workers, registry, budget);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto position = static_cast<std::uint16_t>(out.values.size());
    out.values.push_back(std::move(*values));
    // Entered only now: an object's own arguments and factor cannot name it.
    out.index.insert_or_assign(object.name, position);
  }
  return out;
}

}  // namespace korva::obj_gen
