// Initialisation objects: the named value lists a graph file defines in `initializations`,
// made once while the graph is loaded. Arguments (as `Ref` positions), factors, index lists
// and the network address name them; graph loading (graph_gen) builds them here, in file
// order, and keeps the value lists by position in the loaded graph.
//
// Positions 0 and 1 are reserved: "$index" with [Usize 0] and "$workers" with [Usize 1].
// These are placeholders for run-time quantities; the file's objects take 2, 3, 4 ...
// Positions are 16-bit, so a file defines at most 65,534 objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/json_structs.hpp"
#include "korva/types/cm_types.hpp"

namespace korva::obj_gen {

// Lets the name indexes be searched with a string_view, without making a string per lookup.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// Object name to position in the init values; names compared byte for byte. A later object
// of an existing name takes the name over.
using ObjectIndex = std::unordered_map<std::string, std::uint16_t, NameHash, std::equal_to<>>;
// One value list per object, by position.
using InitValues = std::vector<std::vector<CmTypes>>;

inline constexpr std::string_view kIndexName = "$index";
inline constexpr std::string_view kWorkersName = "$workers";
inline constexpr std::uint16_t kIndexPosition = 0;
inline constexpr std::uint16_t kWorkersPosition = 1;
inline constexpr std::size_t kMaxObjects = 65534;
// Values one object may hold. An object's count is the file's own number; without a bound
// a typing slip ("factor": 10000000000) would ask for terabytes before anything is checked.
// 2^24 values are 384 MiB of inline values.
inline constexpr std::uint64_t kMaxObjectValues = std::uint64_t{1} << 24;

struct InitObjects {
  InitValues values;
  ObjectIndex index;
};

// The entries a whole graph file expands to while it loads: initialisation values here,
// predecessor offsets in graph loading. Each object and each range has its own bound, but a
// small file can repeat them; the budget is charged before an entry's memory is taken, so a
// file past it is refused while it still costs little. Loading is single-threaded.
class EntryBudget {
 public:
  explicit EntryBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  // Adds `count` entries; the refusal message once the total passes the limit.
  std::expected<void, std::string> charge(std::uint64_t count);
  std::uint64_t total() const noexcept { return total_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
};

// Only the two reserved entries.
InitObjects reserved_objects();

// The objects of `objects`, in file order, after the reserved entries. An object's own
// arguments and factor can name only the objects before it. The function form calls the
// registered function once per instance; the plain form repeats its first argument's value.
// A refused object gives its message; a factor that cannot be resolved is a fatal error.
// Every object's values are charged to `budget` when one is given, after the object's own
// bound is checked and before its values are made.
std::expected<InitObjects, std::string> build_init_objects(
    std::span<const json_structs::InitJson> objects, std::uint64_t workers,
    const func_reg::FuncRegistry& registry, EntryBudget* budget = nullptr);

}  // namespace korva::obj_gen
