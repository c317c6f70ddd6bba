// Many runtime workers calling into Python at once: every call runs exactly once under the
// interpreter lock, and every reference the calls took is given back, including those of
// result handles dropped on the workers, which hold no lock when they drop them.
#include "exports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <vector>

#include "support/thread.hpp"
#include "testing/embedded_python.hpp"

namespace korva::python_bridge {
namespace {

using testing::call;
using testing::embedded_bridge;
using testing::eval_python;
using testing::Value;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 2000;

TEST(ExportsStress, ConcurrentCallsCountExactlyAndReleaseEveryReference) {
  const testing::Bridge& bridge = embedded_bridge();
  testing::define_module("korva_probe_stress", R"(
import sys, threading
lock = threading.Lock()
count = 0
token = object()
argument = object()
def bump(arg, text):
    global count
    if arg is not argument or text != 'x':
        raise ValueError('wrong arguments')
    with lock:
        count += 1
    return token
def refs():
    return (sys.getrefcount(bump), sys.getrefcount(token), sys.getrefcount(argument))
def get_argument():
    return argument
)");
  Value bump = testing::load("korva_probe_stress", "bump");
  Value argument =
      call(bridge.call_any, {testing::load("korva_probe_stress", "get_argument")}).result;
  ASSERT_EQ(argument.tag(), KORVA_TAG_CUSTOM_TYPE);
  Value held_argument(korva_value_any_held(&argument.get()));
  const std::string baseline = eval_python("__import__('korva_probe_stress').refs()");

  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<korva::thread::Thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    auto spawned = korva::thread::spawn("worker", korva::thread::kWorkerStackSize, [&, t] {
      // Half the workers pass the argument as AnyHeld, read without its lock word.
      const std::vector<Value> args = {bump, t % 2 == 0 ? argument : held_argument,
                                       testing::str_value("x")};
      start.arrive_and_wait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        testing::CallOutcome outcome = call(bridge.call_any, args);
        if (!outcome.error.empty() || outcome.result.tag() != KORVA_TAG_CUSTOM_TYPE) {
          failures.fetch_add(1, std::memory_order_relaxed);
        }
      }  // each result handle is dropped here, on a worker outside the bridge
    });
    ASSERT_TRUE(spawned.has_value());
    workers.push_back(std::move(*spawned));
  }
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(eval_python("__import__('korva_probe_stress').count"),
            std::to_string(kThreads * kCallsPerThread));
  // One more entry gives back the references the workers queued.
  ASSERT_EQ(call(bridge.call_any, {testing::load("korva_probe_stress", "refs")}).error, "");
  EXPECT_EQ(eval_python("__import__('korva_probe_stress').refs()"), baseline);
}

}  // namespace
}  // namespace korva::python_bridge
