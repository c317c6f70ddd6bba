// The oneTBB side of the runtime benchmarks: an arena of `workers` TBB worker threads and
// no slot reserved for the submitting thread, and flow graphs built inside it, so that every
// node body runs on a TBB worker as every node task of ours runs on one of our workers. Used
// by the tbb.cpp of bench/a1_* .. bench/a4_* and bench/a6_*.
#pragma once

#if defined(KORVA_HAVE_TBB)

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <memory>

namespace korva::bench {

struct TbbArena {
  explicit TbbArena(std::uint64_t workers)
      : threads(tbb::global_control::max_allowed_parallelism, static_cast<int>(workers) + 1),
        arena(static_cast<int>(workers), 0) {
    arena.initialize();
  }
  tbb::global_control threads;
  tbb::task_arena arena;
};

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
