/*
 * Checks the core division as arithmetic and the pinning calls against the kernel's real affinity
 * masks. The division tests pass invented processor counts to `allocate_cores_for` and read the
 * logged warnings through a capture, so their results do not depend on the machine. The pinning
 * tests compare `thread_cpus()` with `startup_cpus()`, mostly on short-lived threads from
 * `on_thread()` so that the main thread's mask stays whole. The start-up set is read once per
 * process, so a restricted set needs a fresh one: `RestrictedSet.Pins` narrows a child's mask and
 * executes this binary again with the expected CPUs in an environment variable.
 */
#include "scheduler/core_alloc.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"

namespace korva::core_alloc {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One row of the table: the five inputs, then the expected result in the order the ranges lie on
// the cores. `main_core` is set only in rows where offset plus threads stay below `available`.
struct Layout {
  const char* name;
  std::uint64_t available, offset, system, receivers, workers;
  // Expected result.
  std::optional<std::uint64_t> main_core;
  std::uint64_t system_start, system_count, receiver_start, receiver_count, worker_start,
      worker_count;
  const char* warning;  // nullptr: no event
};

std::ostream& operator<<(std::ostream& out, const Layout& l) { return out << l.name; }

class Division : public ::testing::TestWithParam<Layout> {};

TEST_P(Division, MatchesLayoutAndWarnings) {
  const Layout& l = GetParam();
  // Must exist before the call, so that the warnings logged inside it are recorded.
  log::testing::Capture capture;
  CoreAllocation a = allocate_cores_for(l.available, l.offset, l.system, l.receivers, l.workers);

  ASSERT_EQ(a.core_ids.size(), l.available);
  for (std::uint64_t i = 0; i < l.available; ++i) EXPECT_EQ(a.core_ids[i], i);
  EXPECT_EQ(a.main_core, l.main_core ? std::optional(CoreId{*l.main_core}) : std::nullopt);
  EXPECT_EQ(a.system_core_start, l.system_start);
  EXPECT_EQ(a.system_threads, l.system_count);
  EXPECT_EQ(a.receiver_core_start, l.receiver_start);
  EXPECT_EQ(a.receiver_threads, l.receiver_count);
  EXPECT_EQ(a.worker_core_start, l.worker_start);
  EXPECT_EQ(a.worker_threads, l.worker_count);
  // Every used core exists.
  EXPECT_LE(a.worker_core_start + a.worker_threads, l.available);

  auto events = capture.events();
  if (l.warning == nullptr) {
    // The streamed text is evaluated only when the check fails, so `front()` never meets an empty
    // list.
    EXPECT_TRUE(events.empty()) << events.front().message;
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "korva_core::core_alloc");
  EXPECT_EQ(events[0].message, l.warning);
  if (std::string(l.warning).starts_with("over")) {
    // Summed in 128 bits like the code under test; in 64 bits kMax + 1 + 1 would wrap to 1.
    unsigned __int128 requested = static_cast<unsigned __int128>(l.system) + l.receivers;
    requested += l.workers;
    EXPECT_EQ(events[0].field("requested"), fmt::format("{}", requested));
    EXPECT_EQ(events[0].field("available"), std::to_string(l.available));
    EXPECT_EQ(events[0].field("actual_system"), "1");
    EXPECT_EQ(events[0].field("actual_receivers"), std::to_string(l.receiver_count));
    EXPECT_EQ(events[0].field("actual_workers"), std::to_string(l.worker_count));
  } else {
    EXPECT_EQ(events[0].field("core_offset"), std::to_string(l.offset));
  }
}

constexpr const char* kOffset = "cannot honor core_offset, using offset 0 instead";
constexpr const char* kOver = "over-subscription: scaling down thread counts";

// The last rows are chosen so that a 64-bit sum would mislead. In `counts_wrap_to_fit`, kMax +
// kMax + 10 wraps to 8 and would look like an exact fit; in `offset_wraps_64_bits`, kMax + 6 wraps
// to 5 and would look like a spare core. `all_zero` shows that empty ranges still get starts: main
// takes 0 and all three begin at 1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Division,
    ::testing::Values(
        // name, available, offset, sys, rx, workers | main, sys@, n, rx@, n, w@, n, warning
        Layout{"spare_core", 8, 1, 1, 1, 4, 1, 2, 1, 3, 1, 4, 4, nullptr},
        Layout{"exact_fit", 8, 2, 1, 1, 4, {}, 2, 1, 3, 1, 4, 4, nullptr},
        Layout{"offset_too_far", 8, 4, 1, 1, 4, {}, 0, 1, 1, 1, 2, 4, kOffset},
        Layout{"over_subscribed", 8, 1, 2, 3, 8, {}, 0, 1, 1, 3, 4, 4, kOver},
        Layout{"two_cores", 2, 1, 1, 1, 1, {}, 0, 1, 1, 0, 1, 1, kOver},
        Layout{"workers_grow", 8, 0, 10, 0, 1, {}, 0, 1, 1, 0, 1, 7, kOver},
        Layout{"exact_total_offset_0", 8, 0, 2, 2, 4, {}, 0, 2, 2, 2, 4, 4, nullptr},
        Layout{"one_spare_offset_0", 8, 0, 2, 1, 4, 0, 1, 2, 3, 1, 4, 4, nullptr},
        Layout{"offset_1000", 8, 1000, 1, 1, 4, {}, 0, 1, 1, 1, 2, 4, kOffset},
        Layout{"all_zero", 8, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, nullptr},
        // Sums beyond 64 bits are over-subscription, not a wrap to a small number.
        Layout{"sum_wraps_64_bits", 8, 0, kMax, 1, 1, {}, 0, 1, 1, 1, 2, 6, kOver},
        Layout{"offset_wraps_64_bits", 8, kMax, 1, 1, 4, {}, 0, 1, 1, 1, 2, 4, kOffset},
        Layout{"counts_wrap_to_fit", 8, 0, kMax, kMax, 10, {}, 0, 1, 1, 3, 4, 4, kOver}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Division, WorkerCoresAreTheWorkersSlice) {
  EXPECT_EQ(worker_cores(allocate_cores_for(8, 1, 1, 1, 4)),
            (std::vector<std::uint64_t>{4, 5, 6, 7}));
  // 11 threads on 8 cores scale down to 1 system, no receiver and 7 workers, so the single
  // requested worker grows to cores 1..7.
  EXPECT_EQ(worker_cores(allocate_cores_for(8, 0, 10, 0, 1)),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(worker_cores(allocate_cores_for(8, 0, 0, 0, 0)).empty());
  // Sorted and distinct whatever the slice holds; a slice past the list ends with it.
  CoreAllocation odd;
  // The slice from index 1 holds 7, 3, 7, 5 and ends before the requested 10 entries; the 9 at
  // index 0 lies outside it.
  odd.core_ids = {9, 7, 3, 7, 5};
  odd.worker_core_start = 1;
  odd.worker_threads = 10;
  EXPECT_EQ(worker_cores(odd), (std::vector<std::uint64_t>{3, 5, 7}));
}

TEST(Division, TooFewProcessorsIsFatal) {
  for (std::uint64_t processors : {0, 1}) {
    try {
      allocate_cores_for(processors, 0, 1, 0, 1);
      ADD_FAILURE() << "no fatal error for " << processors;
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(),
                   "Insufficient cores: need minimum 2 cores (1 system + 1 worker), found 1");
    }
  }
}

TEST(DivisionDeathTest, TooFewProcessorsEndsTheThreadWithStatus101) {
  // The threadsafe style runs the test binary afresh for the death statement instead of continuing
  // in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::move_only_function<void()> body = [] { allocate_cores_for(1, 0, 1, 1, 1); };
        thread::run_guarded(body);
      },
      ::testing::ExitedWithCode(kFatalExitStatus),
      "Insufficient cores: need minimum 2 cores \\(1 system \\+ 1 worker\\), found 1");
}

TEST(CoreIdForms, Debug) {
  EXPECT_EQ(CoreId{3}.debug(), "CoreId { id: 3 }");
  EXPECT_EQ(CoreId{3}.debug(true), "CoreId {\n    id: 3,\n}");
  EXPECT_EQ(debug(std::optional<CoreId>{}), "None");
  EXPECT_EQ(debug(std::optional(CoreId{3})), "Some(CoreId { id: 3 })");
  EXPECT_EQ(debug(std::optional(CoreId{3}), true),
            "Some(\n    CoreId {\n        id: 3,\n    },\n)");
}

// ---- pinning ---------------------------------------------------------------------------

std::vector<std::uint64_t> thread_cpus(pthread_t thread) {
  cpu_set_t* set = CPU_ALLOC(4096);
  std::size_t size = CPU_ALLOC_SIZE(4096);
  CPU_ZERO_S(size, set);
  std::vector<std::uint64_t> cpus;
  // A failed read returns an empty list, which no real mask equals, so comparisons with it fail.
  if (::pthread_getaffinity_np(thread, size, set) == 0) {
    for (std::size_t cpu = 0; cpu < 4096; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
    }
  }
  CPU_FREE(set);
  return cpus;
}

std::vector<std::uint64_t> startup_cpus() {
  std::vector<std::uint64_t> cpus;
  for (std::uint64_t core = 0; core < processor_count(); ++core) cpus.push_back(*cpu_of_core(core));
  return cpus;
}

// Runs `body` on a thread of its own and waits at most 30 s for it.
template <class F>
auto on_thread(F body) {
  using R = decltype(body());
  std::promise<R> promise;
  auto result = promise.get_future();
  auto thread =
      thread::spawn("pin-test", thread::kRuntimeStackSize, [&] { promise.set_value(body()); });
  // An ASSERT cannot be used in a function that returns a value; a failed spawn therefore runs
  // into the timeout below.
  EXPECT_TRUE(thread.has_value());
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "thread did not finish";
    // The unfinished thread still refers to `promise` and `body` in this frame, so returning would
    // leave it with dangling references.
    std::abort();
  }
  return result.get();
}

TEST(Pinning, StartupSetIsTheProcessMaskAtStart) {
  // Nothing in this binary pins the main thread before this point.
  EXPECT_EQ(startup_cpus(), thread_cpus(::pthread_self()));
  EXPECT_GE(processor_count(), 1u);
  EXPECT_FALSE(cpu_of_core(processor_count()).has_value());
}

TEST(Pinning, ThreadPinnedToCoreOneRunsOnlyOnTheSecondStartupCpu) {
  if (processor_count() < 2) GTEST_SKIP() << "needs two CPUs";
  struct Seen {
    bool pinned;
    std::vector<std::uint64_t> cpus;
    int running_on;
  };
  Seen seen = on_thread([] {
    bool pinned = pin_to_core(1);
    std::this_thread::yield();  // let the scheduler move us if it has to
    return Seen{pinned, thread_cpus(::pthread_self()), ::sched_getcpu()};
  });
  EXPECT_TRUE(seen.pinned);
  // Core 1 is the second CPU of the start-up set, which need not be CPU 1.
  std::uint64_t second = startup_cpus()[1];
  EXPECT_EQ(seen.cpus, std::vector<std::uint64_t>{second});
  EXPECT_EQ(seen.running_on, static_cast<int>(second));
  // Pinning another thread never changes the caller.
  EXPECT_EQ(thread_cpus(::pthread_self()), startup_cpus());
}

TEST(Pinning, CoreOutsideTheStartupSetIsRefusedAndLeavesTheThreadAlone) {
  auto [pinned, cpus] = on_thread([] {
    bool ok = pin_to_core(processor_count());
    bool far = pin_to_core(std::numeric_limits<std::uint64_t>::max());
    // Either call succeeding fails the test; the mask is read afterwards, so it also shows whether
    // a refused call changed it.
    return std::pair(ok || far, thread_cpus(::pthread_self()));
  });
  EXPECT_FALSE(pinned);
  // The new thread inherited the main thread's mask, still the full start-up set, so equality
  // means nothing changed.
  EXPECT_EQ(cpus, startup_cpus());
}

// The main thread pins itself when a core is to spare; helper threads it creates afterwards
// inherit that single core until they restore the start-up set.
class MainThreadPinned : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = thread_cpus(::pthread_self()); }
  // The tests share the main thread, so its old mask is put back; otherwise later tests and their
  // threads would start out on one CPU.
  void TearDown() override {
    cpu_set_t* set = CPU_ALLOC(4096);
    std::size_t size = CPU_ALLOC_SIZE(4096);
    CPU_ZERO_S(size, set);
    for (std::uint64_t cpu : saved_) CPU_SET_S(cpu, size, set);
    ::pthread_setaffinity_np(::pthread_self(), size, set);
    CPU_FREE(set);
  }
  std::vector<std::uint64_t> saved_;
};

TEST_F(MainThreadPinned, HelperRestoresTheStartupMask) {
  if (processor_count() < 2) GTEST_SKIP() << "needs two CPUs";
  ASSERT_TRUE(pin_to_core(0));
  // The helper is created after the pin, so `before` shows the inherited single core.
  auto [inherited, restored, after] = on_thread([] {
    auto before = thread_cpus(::pthread_self());
    bool ok = restore_startup_affinity();
    return std::tuple(before, ok, thread_cpus(::pthread_self()));
  });
  EXPECT_EQ(inherited, std::vector<std::uint64_t>{startup_cpus()[0]});
  EXPECT_TRUE(restored);
  EXPECT_EQ(after, startup_cpus());
  // Restoring acts on the calling thread only, so the main thread is still pinned.
  EXPECT_EQ(thread_cpus(::pthread_self()), std::vector<std::uint64_t>{startup_cpus()[0]});
}

// ---- under a restricted CPU set (taskset, containers) ------------------------------------
//
// The parent starts this binary again with a smaller CPU set; the child checks what it sees
// and reports through its exit status.

constexpr const char* kChildEnv = "KORVA_CORE_ALLOC_CHILD_CPUS";

// Splits a comma-separated list: for "1,3" the first comma is at 1, so 1 is read and `pos` becomes
// 2; with no further comma the end stands in, 3 is read and the loop stops.
std::vector<std::uint64_t> parse_cpus(const char* text) {
  std::vector<std::uint64_t> cpus;
  std::string s(text);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    cpus.push_back(std::stoull(s.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return cpus;
}

// Exists only in the child that RestrictedSet.Pins starts.
[[maybe_unused]] const bool kChildSide =
    test_support::register_child_test("RestrictedSet", "ChildSide", kChildEnv, [] {
      const char* expected_text = std::getenv(kChildEnv);
      std::vector<std::uint64_t> expected = parse_cpus(expected_text);
      ASSERT_EQ(processor_count(), expected.size());
      for (std::size_t core = 0; core < expected.size(); ++core) {
        EXPECT_EQ(cpu_of_core(core), expected[core]);
      }
      // Allocation sees only the allowed CPUs.
      EXPECT_EQ(allocate_cores(0, 1, 0, 1).core_ids.size(), expected.size());
      auto [far, last, cpus] = on_thread([n = expected.size()] {
        // Core 3 lies outside a set of two even when CPU 3 belongs to it, so this fails if core
        // and CPU numbers are mixed up.
        bool beyond = pin_to_core(3);
        bool inside = pin_to_core(n - 1);
        return std::tuple(beyond, inside, thread_cpus(::pthread_self()));
      });
      EXPECT_FALSE(far);
      EXPECT_TRUE(last);
      EXPECT_EQ(cpus, std::vector<std::uint64_t>{expected.back()});
    });

TEST(RestrictedSet, Pins) {
  std::vector<std::uint64_t> all = startup_cpus();
  if (all.size() < 4) GTEST_SKIP() << "needs four CPUs";
  // Keeps a process that is itself a child from starting more children.
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  // As `taskset -c 0-1` does, and a non-contiguous set where core k is not CPU k.
  const std::vector<std::vector<std::uint64_t>> sets = {
      {all[0], all[1]}, {all[1], all[3]}, {all[all.size() - 3], all[all.size() - 1]}};
  for (const auto& set : sets) {
    std::string text;
    for (std::uint64_t cpu : set) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    SCOPED_TRACE(text);
    const auto child = test_util::run_in_child([&] {
      cpu_set_t* mask = CPU_ALLOC(4096);
      std::size_t size = CPU_ALLOC_SIZE(4096);
      CPU_ZERO_S(size, mask);
      for (std::uint64_t cpu : set) CPU_SET_S(cpu, size, mask);
      // The mask has to be narrowed before `execv`: it survives the exec, and the new image reads
      // its start-up set from it before `main`. Statuses 3 and 4 tell a failed mask from a failed
      // exec.
      if (::sched_setaffinity(0, size, mask) != 0) return 3;
      ::setenv(kChildEnv, text.c_str(), 1);
      std::string self = "/proc/self/exe";
      char filter[] = "--gtest_filter=RestrictedSet.ChildSide";
      char* argv[] = {self.data(), filter, nullptr};
      ::execv(self.c_str(), argv);
      return 4;
    });
    ASSERT_FALSE(child.timed_out) << "child did not finish";
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // A child that skipped its side would exit 0 as well.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
  }
}

}  // namespace
}  // namespace korva::core_alloc
