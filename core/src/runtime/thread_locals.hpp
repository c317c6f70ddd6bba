// The per-thread scratch lists of the runtime's hot paths: each is created on its thread's
// first use with its working room, kept for the thread's life and cleared rather than freed,
// so that dispatch, task execution, worker-side and batch resolution and the resolution loop
// allocate nothing once the lists have grown. A list is taken for exclusive use through a
// `Borrowed` guard; taking it again on the same thread while it is out is a broken invariant
// (fatal error), never a silent sharing of one list by two callers.
//
// Only the owning thread touches its lists: no atomics, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korva/types/cm_types.hpp"
#include "runtime/node_info.hpp"
#include "runtime/shared_data.hpp"

namespace korva::thread_locals {

// Optional argument lists, one per task of a dispatch.
using ArgLists = std::vector<std::optional<std::vector<CmTypes>>>;

// Worker-side successor resolution.
struct WorkerBufs {
  std::vector<std::uint64_t> ready_indexes;  // what one counter call returns
  std::vector<runtime::NodeInfo> ready;      // records to dispatch
  ArgLists prepared;                         // one per ready record
};

// Batch resolution.
struct BatchInnerBufs {
  std::vector<runtime::NodeInfo> ready;      // records produced for the item in hand
  std::vector<std::uint64_t> ready_indexes;  // one decrement's ready instances
  std::vector<runtime::NodeInfo> dispatch;   // records waiting to be dispatched
};

inline constexpr std::size_t kPrepArgsRoom = 64;
inline constexpr std::size_t kArgBufRoom = 16;
inline constexpr std::size_t kWorkerBufRoom = 32;
inline constexpr std::size_t kBatchReadyRoom = 32;
inline constexpr std::size_t kBatchReadyIndexRoom = 16;
inline constexpr std::size_t kBatchDispatchRoom = 256;
inline constexpr std::size_t kTaskCompRoom = 256;

// Exclusive use of one thread's list until the guard goes.
template <class T>
class Borrowed {
 public:
  Borrowed(T& list, bool& in_use) noexcept : list_(&list), in_use_(&in_use) {}
  Borrowed(Borrowed&& o) noexcept : list_(o.list_), in_use_(std::exchange(o.in_use_, nullptr)) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (in_use_ != nullptr) *in_use_ = false;
  }

  T& operator*() const noexcept { return *list_; }
  T* operator->() const noexcept { return list_; }

 private:
  T* list_;
  bool* in_use_;
};

// PREP_ARGS_BUF: dispatch's argument lists (room 64).
Borrowed<ArgLists> prep_args_buf();
// ARG_BUF: one task's argument values (room 16); empty between tasks.
Borrowed<std::vector<CmTypes>> arg_buf();
// NODE_ARG_TEMPLATES: per node id the thread's filled copy of that node's template.
Borrowed<ArgLists> node_arg_templates();
// WORKER_BUFS: three lists of room 32.
Borrowed<WorkerBufs> worker_bufs();
// BATCH_INNER_BUFS: rooms 32, 16 and 256.
Borrowed<BatchInnerBufs> batch_inner_bufs();
// TASK_COMP_BUF: one completion batch (room 256).
Borrowed<std::vector<runtime::BatchItem>> task_comp_buf();

}  // namespace korva::thread_locals
