// Steady state of the per-task paths allocates nothing: filling an argument template into the
// thread's argument buffer, collecting arguments into a list that has grown, taking the
// scratch lists, and sending and draining the completion queue. Every allocation of the
// process is counted by the shared counting allocator, so this test lives in its own
// executable; the sanitizers bring their own allocator, and there it skips.
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "runtime/thread_locals.hpp"

namespace korva::arg_resolution {
namespace {

using graph_test_util::constant;
using graph_test_util::res;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using task::NodeInfo;

TEST(HotPathAllocations, SteadyStateAllocatesNothing) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "sanitizer allocator";
  runtime::RuntimeSettings settings;
  settings.workers = 4;
  auto s = make_test_state(
      compile_nodes({node("p", 4), node("n", 4,
                                        {res(0, {0, 1, 2}), constant(CmTypes::make_ref(0)),
                                         res(0, {-1}), constant(CmTypes::make_ref(1))})}),
      settings, false, 64);
  for (std::uint64_t t = 0; t < 4; ++t) {
    NodeInfo k;
    k.node = 0;
    k.index = t;
    k.count = 1;
    s.rt->exec.result_map->set(k, CmTypes::make_u64(t));
  }
  const auto& entry = s.rt->graph_cache.node_cache[1].args;
  const graph_struct::Arg arg = res(0, {0, 1, 2});
  std::vector<CmTypes> collected;
  std::vector<NodeInfo> drained;
  drained.reserve(64);
  runtime::BatchChannel& queue = *s.rt->exec.batch_tx;
  std::uint64_t values_seen = 0;

  auto one_round = [&](std::uint64_t i) {
    {
      auto buf = thread_locals::arg_buf();
      buf->insert(buf->end(), entry.values.begin(), entry.values.end());
      bool stale = false;
      if (fill_template(entry, *buf, i % 4, 0, 0, *s.rt, stale)) values_seen += buf->size();
      buf->clear();
    }
    collected.clear();
    bool stale = false;
    collect_arg_result_into(collected, arg, 1, i % 4, 4, 0, 0, *s.rt, stale);
    values_seen += collected.size();
    {
      auto ready = thread_locals::worker_bufs();
      ready->ready.clear();
      ready->ready.push_back(NodeInfo{});
    }
    for (int k = 0; k < 8; ++k) (void)queue.try_send(NodeInfo{});
    (void)queue.try_recv();
    drained.clear();
    queue.drain_into(drained);
  };
  // The counter sees allocations made through operator new (which calls malloc).
  const auto before_probe = test_support::allocation_counts().allocations;
  {
    auto probe = std::make_unique<std::uint64_t[]>(32);
    volatile std::uint64_t* sink = probe.get();
    sink[0] = 1;
  }
  ASSERT_GE(test_support::allocation_counts().allocations - before_probe, 1u)
      << "allocations are not counted";
  for (std::uint64_t i = 0; i < 16; ++i) one_round(i);  // lists grow to their working size
  values_seen = 0;
  const auto before = test_support::allocation_counts().allocations;
  for (std::uint64_t i = 0; i < 1000; ++i) one_round(i);
  EXPECT_EQ(test_support::allocation_counts().allocations - before, 0u);
  EXPECT_EQ(values_seen, 1000u * (6 + 3));  // the rounds did their work
}

}  // namespace
}  // namespace korva::arg_resolution
