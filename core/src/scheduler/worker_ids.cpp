/*
 * Defines the per-thread identity values, which start as `kNoWorker`.
 */
#include "scheduler/worker_ids.hpp"

namespace korva::worker_ids {

constinit thread_local std::uint64_t WORKER_ID = kNoWorker;
constinit thread_local std::uint64_t WORKER_INDEX = kNoWorker;

}  // namespace korva::worker_ids
