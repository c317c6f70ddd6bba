/*
 * Two stateless mappings: from the option flags to a scheduler kind, and from a kind to pool or
 * custom.
 */
#include "scheduler/task_meta.hpp"

namespace korva::scheduler {

SchedulerKind scheduler_kind_from_options(bool fifo, bool custom) noexcept {
  if (fifo) return SchedulerKind::Fifo;
  if (custom) return SchedulerKind::Custom;
  return SchedulerKind::WorkStealing;
}

bool is_pool_kind(SchedulerKind kind) noexcept {
  return kind == SchedulerKind::Fifo || kind == SchedulerKind::WorkStealing;
}

}  // namespace korva::scheduler
