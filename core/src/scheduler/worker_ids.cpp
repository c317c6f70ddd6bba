#include "scheduler/worker_ids.hpp"

namespace korva::scheduler {

constinit thread_local std::uint64_t WORKER_ID = kNoWorker;
constinit thread_local std::uint64_t WORKER_INDEX = kNoWorker;

}  // namespace korva::scheduler
