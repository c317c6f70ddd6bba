// `StateDumper`: the runtime state as one JSON document (graph totals, settings, progress,
// scheduler counters, every slot's counters and state, network and parking counters), for the
// diagnosis of wedged runs. The front end writes it to the `--dump-state` file at shutdown and
// to numbered snapshot files when SIGUSR1 arrives, so it runs on its caller's thread at any
// moment of a run, concurrently with every runtime thread. It changes nothing.
//
// The document is not a consistent cut: every counter is one atomic load, and the three locks
// it meets (`slot_states` read, `assignments` read, the parking mutex) are taken one at a time,
// each only for a copy, so runtime threads wait at most that long.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "runtime/korva_rt.hpp"

namespace korva::runtime {

class StateDumper {
 public:
  // The document as a value tree; objects are ordered maps, so keys print in ascending byte
  // order whatever order they were filled in.
  static nlohmann::json dump_value(const KorvaRt& rt);
  // The document printed with an indent of two blanks per level, no newline at the end.
  static std::string dump(const KorvaRt& rt);
};

}  // namespace korva::runtime
