/*
 * The tests drive a `TimeBufferManager` through its public operations and check what comes back in
 * finish replies, in the locked store, in captured log events and on standard error. A finish
 * doubles as the synchronisation point: its reply shows that the requests queued ahead of it have
 * been applied, and its error shows that the controller has gone. Several tests hold the store's
 * lock to stall the controller, build a known queue behind it, and then release it. The later
 * groups break the controller on purpose, or inspect its thread through the operating system.
 */
#include "time_buffer/manager.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"

namespace korva::time_buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 60s;
// The text of the logged event for a refused add or start. It differs from `kSendFailed`, which a
// refused finish returns to its caller and does not log.
constexpr std::string_view kSendWarning =
    "failed to send timing request - controller may have shut down";

template <class F>
thread::Thread start(F&& body) {
  return test_support::start_thread("timing-test", std::forward<F>(body));
}

// Waits (bounded) until `done` holds.
template <class Done>
bool wait_until(Done&& done) {
  return test_support::wait_until(std::forward<Done>(done), kWaitLimit);
}

// `total` includes the `system` slots, which are the last ones: (2, 1) gives stream slot 0 and
// resolution slot 1. The pointer lets a test run the manager's destructor, and with it the
// shutdown, at a chosen moment through `reset()`.
std::unique_ptr<TimeBufferManager> make_manager(std::uint64_t total, std::uint64_t system,
                                                bool use_rdtsc = false) {
  return std::make_unique<TimeBufferManager>(
      TimeBufferManager::new_async(total, system, use_rdtsc));
}

std::size_t entry_count(const SlotStats& stats) {
  std::size_t n = 0;
  for (const auto& [name, entries] : stats.task_times) n += entries.size();
  return n;
}

TEST(TaskName, KeepsEveryNameWhetherInlineOrNot) {
  // The lengths lie on both sides of the inline limit: 28 bytes still fit in the request, 29 need
  // the heap.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, TaskName::kInlineBytes,
                             TaskName::kInlineBytes + 1, std::size_t{300}}) {
    std::string name(length, 'x');
    // A cycling alphabet makes a shifted or partly copied name differ from the expected one, which
    // a run of equal letters could hide.
    for (std::size_t i = 0; i < length; ++i) name[i] = static_cast<char>('a' + i % 26);
    TaskName original(name);
    EXPECT_EQ(original.view(), name);
    TaskName moved(std::move(original));
    EXPECT_EQ(moved.view(), name);
    // The target already holds an inline name, so for the two longest lengths the assignment also
    // has to switch it from inline to heap storage.
    TaskName assigned("other");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), name);
  }
}

// --- the exchange -----------------------------------------------------------------------------

class ManagerMethod : public ::testing::TestWithParam<bool> {};

TEST_P(ManagerMethod, AppliesRequestsInOrderAndAnswersTheFinish) {
  const bool use_rdtsc = GetParam();
  auto manager = make_manager(2, 1, use_rdtsc);
  EXPECT_EQ(manager->use_rdtsc(), use_rdtsc);
  manager->start_slot_processing(0);
  manager->start_slot_processing(1);
  manager->add_task_time(0, "decode", 3, 5us);
  manager->add_task_time(1, "Slot Check", kNoWorker, 40ns);
  manager->add_task_time(0, "a task name well beyond the short-string limit", 1, 7us);
  // Sent after worker 3's "decode" and after entries for another slot and another name. The
  // expected list is therefore in sending order, worker 3 before worker 0, and not sorted by
  // worker.
  manager->add_task_time(0, "decode", 0, 6us);

  auto stats = manager->finish_slot_processing(0);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(stats->slot, 0u);
  EXPECT_EQ(stats->stream_seq, 0u);
  EXPECT_THAT(stats->task_times.at("decode"), ElementsAre(TaskTime{3, 5us}, TaskTime{0, 6us}));
  EXPECT_THAT(stats->task_times.at("a task name well beyond the short-string limit"),
              ElementsAre(TaskTime{1, 7us}));

  // Times sent after the finish belong to the slot's next stream.
  manager->add_task_time(0, "decode", 2, 8us);
  // The time above was sent before this start, while slot 0 had no open stream, yet it must appear
  // in the record of the stream that begins here.
  manager->start_slot_processing(0);
  auto next = manager->finish_slot_processing(0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->stream_seq, 1u);
  EXPECT_THAT(next->task_times.at("decode"), ElementsAre(TaskTime{2, 8us}));

  // The stamps are of the manager's method; the resolution-thread slot is still open.
  auto locked = manager->lock_buffer();
  // While `locked` lives the controller applies nothing, so a finish from this thread would wait
  // forever. Being declared after `manager`, it is destroyed first and frees the controller before
  // the manager joins it.
  ASSERT_TRUE(locked.has_value());
  const TimeBuffer& buffer = **locked;
  EXPECT_EQ(buffer.num_slots(), 2u);
  EXPECT_EQ(buffer.system_threads(), 1u);
  EXPECT_EQ(buffer.use_rdtsc(), use_rdtsc);
  ASSERT_TRUE(buffer.slot_start(1).has_value());
  EXPECT_EQ(buffer.slot_start(1)->method(), timing_method(use_rdtsc));
  EXPECT_EQ(buffer.slot_summaries(1).at("Slot Check").count(), 1u);
  // History holds closed streams: slot 0 was finished twice, while slot 1 was never finished and
  // has just its running summaries.
  EXPECT_EQ(buffer.slot_history()[0].size(), 2u);
  EXPECT_THAT(buffer.slot_history()[1], IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Methods, ManagerMethod, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rdtsc" : "Instant"; });

TEST(ManagerConcurrency, EightProducersIntoOneStreamGiveExactlyTheirEntries) {
  constexpr int kProducers = 8;
  constexpr std::uint64_t kPerProducer = 100'000;
  auto manager = make_manager(3, 1);
  manager->start_slot_processing(0);
  {
    std::vector<thread::Thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(start([&, p] {
        for (std::uint64_t i = 0; i < kPerProducer; ++i) {
          // The duration carries the producer's own sequence number, so the check below can detect
          // a lost, repeated or reordered entry.
          manager->add_task_time(0, "node", static_cast<std::uint64_t>(p), Duration(i));
        }
      }));
    }
  }  // joined
  std::promise<std::expected<SlotStats, std::string>> finished;
  // A finish has no time-out of its own. Running it on another thread lets the test put a limit on
  // the wait through the future.
  thread::Thread finisher = start([&] { finished.set_value(manager->finish_slot_processing(0)); });
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  auto stats = future.get();
  ASSERT_TRUE(stats.has_value()) << stats.error();
  ASSERT_EQ(stats->task_times.size(), 1u);
  const std::vector<TaskTime>& entries = stats->task_times.at("node");
  ASSERT_EQ(entries.size(), kProducers * kPerProducer);
  // `next[p]` is the number expected from producer p's next entry. Producers may interleave
  // freely, so p0:0, p1:0, p0:1 passes, but p0:1 ahead of p0:0 fails.
  std::vector<std::int64_t> next(kProducers, 0);
  for (const TaskTime& t : entries) {
    ASSERT_LT(t.worker, std::uint64_t{kProducers});
    ASSERT_EQ(t.duration.count(), next[t.worker]++) << "producer " << t.worker;
  }

  // The next stream must hold this single entry, with nothing left over from the 800,000 before
  // it.
  manager->add_task_time(0, "node", 9, 1ns);
  manager->start_slot_processing(0);
  auto later = manager->finish_slot_processing(0);
  ASSERT_TRUE(later.has_value());
  EXPECT_THAT(later->task_times.at("node"), ElementsAre(TaskTime{9, 1ns}));
}

// A finish sent after a producer's sends have returned (as the resolution thread finishes a
// slot after the workers' completions) holds all of them, whatever thread sent them.
TEST(ManagerConcurrency, AFinishNeverOvertakesEarlierTimesOfOtherThreads) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 50'000;
  auto manager = make_manager(2, 1);
  // The alignment keeps the counters on separate cache lines, so the producers do not slow each
  // other down by updating neighbours.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> sent{0};
  };
  std::vector<Counter> counters(kProducers);
  std::vector<thread::Thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(start([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        manager->add_task_time(0, "node", static_cast<std::uint64_t>(p), 1ns);
        // Counted after the send has returned, with release order. A reader that acquires this
        // count therefore knows that those sends came before anything it does next.
        counters[p].sent.fetch_add(1, std::memory_order_release);
      }
    }));
  }
  std::uint64_t recorded = 0;
  std::uint64_t sent_before = 0;
  int finishes = 0;
  manager->start_slot_processing(0);
  // The loop ends after a pass that read the full 200,000 before its finish, so that last finish
  // has to collect whatever was still outstanding.
  while (sent_before < kProducers * kPerProducer) {
    sent_before = 0;
    // The counters must be read before the finish is sent, which makes the sum a lower bound. If
    // it reads 120 and five more sends slip in ahead of the finish, `recorded` may be 125, but it
    // may never be 119.
    for (const Counter& c : counters) sent_before += c.sent.load(std::memory_order_acquire);
    auto stats = manager->finish_slot_processing(0);
    manager->start_slot_processing(0);
    ASSERT_TRUE(stats.has_value());
    recorded += entry_count(*stats);
    ASSERT_GE(recorded, sent_before) << "finish " << finishes << " overtook earlier task times";
    ++finishes;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(recorded, kProducers * kPerProducer);
  // With a single finish the producers would not have been shown to overlap with any finish, and
  // the ordering check would prove little.
  EXPECT_GT(finishes, 1);
}

TEST(ManagerShutdown, AppliesRequestsQueuedBeforeItAndJoins) {
  constexpr std::uint64_t kAdds = 10'000;
  auto manager = make_manager(2, 1);
  manager->start_slot_processing(0);
  std::promise<std::expected<SlotStats, std::string>> finished;
  thread::Thread finisher;
  {
    // While the lock is held the controller applies nothing, so everything below queues.
    auto locked = manager->lock_buffer();
    ASSERT_TRUE(locked.has_value());
    for (std::uint64_t i = 0; i < kAdds; ++i) manager->add_task_time(0, "node", 0, 1ns);
    finisher = start([&] { finished.set_value(manager->finish_slot_processing(0)); });
    // The start, the 10,000 adds and the finish make `kAdds + 2` accepted requests. Waiting for
    // that count ensures that the finish is queued before the shutdown is sent. The lock must then
    // be released, because the shutdown joins a controller that needs it.
    ASSERT_TRUE(wait_until([&] { return manager->requests_sent() == kAdds + 2; }));
  }
  manager.reset();  // Shutdown queues behind the finish
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  auto stats = future.get();
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(entry_count(*stats), kAdds);
}

// --- the broken state -------------------------------------------------------------------------

struct FatalCase {
  // `trigger` sends the request that ends the controller, and `message` is the error text expected
  // after the thread prefix on standard error. `name` becomes part of the test's name.
  const char* name;
  std::function<void(TimeBufferManager&)> trigger;
  std::string message;
  // The trigger waited for the failure itself, so the next send must be refused already.
  bool waited = false;
};
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class ManagerBroken : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ManagerBroken, TheControllerEndsAloneAndEverythingLaterFailsSoftly) {
  const FatalCase& c = GetParam();
  auto manager = make_manager(2, 1);  // slot 0 for streams, slot 1 for the resolution thread
  log::testing::Capture capture;
  ::testing::internal::CaptureStderr();
  c.trigger(*manager);
  // A finish after the failure: queued behind it (discarded unanswered) or refused.
  auto synced = manager->finish_slot_processing(0);
  // Read after the failed finish on purpose: that finish comes back once the controller has
  // failed, so the fatal message is expected to be complete by now.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(synced.has_value());
  EXPECT_THAT(synced.error(),
              ::testing::AnyOf(std::string(kSendFailed), std::string(kReceiveFailed)));
  EXPECT_EQ(err, "fatal error in thread '<unnamed>': " + c.message + "\n");
  // The triggering request was accepted and a failing finish logs nothing, so no event may exist
  // yet. The fatal error itself goes to standard error, not to the log.
  EXPECT_THAT(capture.events(), IsEmpty());

  for (int i = 0; i < 3; ++i) manager->add_task_time(0, "node", 0, 1ns);
  manager->start_slot_processing(0);
  const auto warnings = capture.with_message(kSendWarning);
  // Three adds and one start, each refused with its own warning.
  ASSERT_EQ(warnings.size(), 4u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, log::Level::Warn);
    EXPECT_EQ(w.target, kTarget);
  }
  // Unlike the first finish, which could still be queued behind the failure, this one has a single
  // permitted outcome: the channel is known to be closed.
  auto refused = manager->finish_slot_processing(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kSendFailed);
  auto locked = manager->lock_buffer();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), kLockBroken);

  capture.clear();
  // The destructor still tries to send `Shutdown` and then joins the dead thread, which gives the
  // two warnings in exactly this order.
  manager.reset();
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, kTarget);
    messages.push_back(e.message);
  }
  EXPECT_THAT(messages, ElementsAre("failed to send shutdown request",
                                    "controller thread panicked during shutdown"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ManagerBroken,
    ::testing::Values(FatalCase{"task_time_on_slot_num_slots",
                                [](TimeBufferManager& m) { m.add_task_time(2, "node", 0, 1ns); },
                                "Slot ID 2 out of bounds (max: 1)"},
                      FatalCase{"start_of_slot_num_slots",
                                [](TimeBufferManager& m) { m.start_slot_processing(2); },
                                "Slot ID 2 out of bounds (max: 1)"},
                      FatalCase{"finish_of_slot_num_slots",
                                [](TimeBufferManager& m) {
                                  auto r = m.finish_slot_processing(7);
                                  // An `ASSERT_` inside a lambda returns from the lambda alone, so
                                  // the test body carries on after a failure here.
                                  ASSERT_FALSE(r.has_value());
                                  // The controller ended while handling this very request.
                                  EXPECT_EQ(r.error(), kReceiveFailed);
                                },
                                "Slot ID 7 out of bounds (max: 1)", true},
                      FatalCase{"finish_of_a_slot_never_started",
                                [](TimeBufferManager& m) {
                                  // Slot 1 is within range, so this request passes the bounds
                                  // check and fails because the slot has no open stream.
                                  auto r = m.finish_slot_processing(1);
                                  ASSERT_FALSE(r.has_value());
                                  EXPECT_EQ(r.error(), kReceiveFailed);
                                },
                                "Slot 1 processing was never started or was already finished",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerBroken, AFinishQueuedBehindTheFatalRequestIsReleasedUnanswered) {
  auto manager = make_manager(2, 1);
  manager->start_slot_processing(0);
  ASSERT_TRUE(manager->finish_slot_processing(0).has_value());  // the controller is up
  // Opens slot 0 again so that the finish sent below would be valid by itself. Its failure can
  // then come only from the bad request ahead of it.
  manager->start_slot_processing(0);
  const std::uint64_t before = manager->requests_sent();
  std::promise<std::expected<SlotStats, std::string>> finished;
  thread::Thread finisher;
  ::testing::internal::CaptureStderr();
  {
    auto locked = manager->lock_buffer();  // holds the controller before the bad request
    ASSERT_TRUE(locked.has_value());
    manager->add_task_time(2, "node", 0, 1ns);
    finisher = start([&] { finished.set_value(manager->finish_slot_processing(0)); });
    // The bad add was sent from this thread before the finisher started, so a count of two more
    // means that both are queued, with the bad one first.
    ASSERT_TRUE(wait_until([&] { return manager->requests_sent() == before + 2; }));
  }
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  auto result = future.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  // The finish was accepted while the controller was still alive, so it reports a missing reply
  // and not a refused send.
  EXPECT_EQ(result.error(), kReceiveFailed);
  EXPECT_EQ(err, "fatal error in thread '<unnamed>': Slot ID 2 out of bounds (max: 1)\n");
}

// --- the controller thread -----------------------------------------------------------------

std::set<pid_t> task_ids() {
  // On Linux each entry of this directory is named after a thread id of the process; the entries
  // starting with a dot are skipped. The result is empty if the directory cannot be opened.
  std::set<pid_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stol(e->d_name)));
    }
    ::closedir(dir);
  }
  return ids;
}

// A `tid` of 0 means the calling thread. An empty set means that the call failed.
std::set<int> cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> cpus;
  if (::sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.insert(c);
  }
  return cpus;
}

// The controller is not pinned: started from a thread pinned to one CPU, it runs on the
// process's start-up CPU set again.
TEST(ManagerController, RunsOnTheStartupCpuSetEvenWhenStartedFromAPinnedThread) {
  const std::set<int> startup = cpus_of(0);
  // With one CPU the pinned set and the start-up set would be equal, and the test could not tell
  // them apart.
  if (startup.size() < 2) GTEST_SKIP() << "needs at least two CPUs";
  std::set<int> controller_cpus;
  std::size_t new_threads = 0;
  // The pinning happens on a thread of its own, which leaves the test runner's CPU set alone. A
  // new Linux thread inherits its creator's set, so without the restore the controller would stay
  // on this one CPU.
  thread::Thread pinned = start([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*startup.begin(), &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    const std::set<pid_t> before = task_ids();
    auto manager = make_manager(2, 1);
    manager->start_slot_processing(0);
    ASSERT_TRUE(manager->finish_slot_processing(0).has_value());  // past its first step
    // The manager is still alive here, so its controller is still listed. Ids that are not in
    // `before` belong to threads started since the snapshot.
    for (pid_t tid : task_ids()) {
      if (before.contains(tid)) continue;
      ++new_threads;
      controller_cpus = cpus_of(tid);
    }
  });
  pinned.join();
  // Exactly one new thread makes `controller_cpus` unambiguous. The check also fails if an
  // assertion in the lambda returned early and left the count at 0.
  EXPECT_EQ(new_threads, 1u);
  EXPECT_EQ(controller_cpus, startup);
}

}  // namespace
}  // namespace korva::time_buffer
