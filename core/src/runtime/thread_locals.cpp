/*
 * Hands each thread its own scratch lists, one function-local `thread_local` per function, so a
 * list is built when its thread first calls that function. `take` marks the list as out, and the
 * guard it returns clears the mark when it goes. A hook registered at static initialisation
 * borrows every list once to build them early.
 */
#include "runtime/thread_locals.hpp"

#include "scheduler/worker_prep.hpp"
#include "support/fatal.hpp"

namespace korva::thread_locals {
namespace {

template <class T>
struct Scratch {
  T list;
  bool in_use = false;
};

// Does not clear the list: the borrower finds whatever the last one left, capacity included, and
// empties it itself.
template <class T>
Borrowed<T> take(Scratch<T>& s, const char* name) {
  if (s.in_use) fatal("nested use of the thread's {}", name);
  s.in_use = true;
  return Borrowed<T>(s.list, s.in_use);
}

// Returned by elision or move, which keeps the reserved capacity; a copy need not.
template <class T>
T with_room(std::size_t n) {
  T list;
  list.reserve(n);
  return list;
}

}  // namespace

Borrowed<ArgLists> prep_args_buf() {
  thread_local Scratch<ArgLists> s{with_room<ArgLists>(kPrepArgsRoom)};
  return take(s, "PREP_ARGS_BUF");
}

Borrowed<std::vector<CmTypes>> arg_buf() {
  thread_local Scratch<std::vector<CmTypes>> s{with_room<std::vector<CmTypes>>(kArgBufRoom)};
  return take(s, "ARG_BUF");
}

// Starts without reserved room, unlike the other lists.
Borrowed<ArgLists> node_arg_templates() {
  thread_local Scratch<ArgLists> s;
  return take(s, "NODE_ARG_TEMPLATES");
}

Borrowed<WorkerBufs> worker_bufs() {
  thread_local Scratch<WorkerBufs> s{WorkerBufs{
      with_room<std::vector<std::uint64_t>>(kWorkerBufRoom),
      with_room<std::vector<task::NodeInfo>>(kWorkerBufRoom),
      with_room<ArgLists>(kWorkerBufRoom),
  }};
  return take(s, "WORKER_BUFS");
}

Borrowed<BatchInnerBufs> batch_inner_bufs() {
  thread_local Scratch<BatchInnerBufs> s{BatchInnerBufs{
      with_room<std::vector<task::NodeInfo>>(kBatchReadyRoom),
      with_room<std::vector<std::uint64_t>>(kBatchReadyIndexRoom),
      with_room<std::vector<task::NodeInfo>>(kBatchDispatchRoom),
  }};
  return take(s, "BATCH_INNER_BUFS");
}

Borrowed<std::vector<runtime::BatchItem>> task_comp_buf() {
  thread_local Scratch<std::vector<runtime::BatchItem>> s{
      with_room<std::vector<runtime::BatchItem>>(kTaskCompRoom)};
  return take(s, "TASK_COMP_BUF");
}

namespace {

// A worker's lists are made as it starts: made on its first task instead, they (and the C
// library's hand-over record of each) were counted whenever a worker first ran a task after
// warm-up.
void prepare_worker() noexcept {
  (void)prep_args_buf();
  (void)arg_buf();
  (void)node_arg_templates();
  (void)worker_bufs();
  (void)batch_inner_bufs();
  (void)task_comp_buf();
}

// Only the call in the initialiser matters; the constant itself is never read.
[[maybe_unused]] const bool kWorkerPrepared = worker_prep::add(&prepare_worker);

}  // namespace

}  // namespace korva::thread_locals
