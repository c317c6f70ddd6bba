#include "scheduler/async_recorder.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"

namespace korva::async_recorder {
namespace {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

constexpr const char* kHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index";

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string line_of(const Record& r) {
  return fmt::format("{},{},{},{},{},{},{}", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker,
                     r.task_id, r.index);
}

// Runs `body` on a thread made by the system's own helper, waiting at most 120 s.
void on_thread(std::move_only_function<void()> body) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto thread = thread::spawn("rec-test", thread::kRuntimeStackSize, [&] {
    body();
    done.set_value();
  });
  ASSERT_TRUE(thread.has_value());
  if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "recording thread did not finish";
    std::abort();
  }
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("korva-recorder-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    clear_worker_recorder();
    fs::remove_all(dir_);
  }
  fs::path path(const char* name) const { return dir_ / name; }

  fs::path dir_;
};

TEST_F(Recorder, WritesOneLinePerRecordGroupedBySlot) {
  auto recorder = AsyncRecorder::create(4, 1000);
  // Records of one slot come from two threads on two channels, interleaved in time.
  const std::vector<Record> slot0 = {
      {0, 1, 10, 20, 4, 3, 0}, {0, 2, 30, 40, 4, 3, 1}, {0, 3, 50, 60, 4, 3, 2}};
  const std::vector<Record> slot1 = {{1, 4, 15, 25, 5, 7, 0},
                                     {1, 5, u128{1} << 100, (u128{1} << 100) + 5, 5, 65535, 9}};
  on_thread([&] {
    ASSERT_TRUE(recorder->attach_current_thread(0));
    send_record(slot0[0]);
    send_record(slot1[0]);
    send_record(slot0[1]);
  });
  on_thread([&] {
    ASSERT_TRUE(recorder->attach_current_thread(3));
    send_record(slot1[1]);
    send_record(slot0[2]);
  });

  log::testing::Capture capture;
  ASSERT_TRUE(recorder->write_to_csv(path("sched.csv")).has_value());
  auto lines = read_lines(path("sched.csv"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kHeader);
  // Slot groups stand together in either order; inside a group, per-sender order holds.
  std::vector<std::string> first_group(lines.begin() + 1, lines.begin() + 4);
  std::vector<std::string> second_group(lines.begin() + 4, lines.end());
  if (lines[1].starts_with("1,")) {
    first_group.assign(lines.begin() + 3, lines.end());
    second_group.assign(lines.begin() + 1, lines.begin() + 3);
  }
  std::vector<std::string> want0, want1;
  for (const Record& r : slot0) want0.push_back(line_of(r));
  for (const Record& r : slot1) want1.push_back(line_of(r));
  std::sort(first_group.begin(), first_group.end());
  std::sort(second_group.begin(), second_group.end());
  EXPECT_EQ(first_group, want0);
  EXPECT_EQ(second_group, want1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "1,5,1267650600228229401496703205376,1267650600228229401496703205381,5,"
                      "65535,9"),
            lines.end());

  auto written = capture.with_message("records written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].target, std::string(kTarget));
  EXPECT_EQ(written[0].field("total_written"), "5");
  EXPECT_EQ(written[0].field("path"), path("sched.csv").string());
}

TEST_F(Recorder, ExampleRecordLine) {
  auto recorder = AsyncRecorder::create(1, 100);
  recorder->attach_current_thread(0);
  send_record({2, 17, 1500, 2750, 4, 3, 0});
  ASSERT_TRUE(recorder->write_to_csv(path("one.csv")).has_value());
  EXPECT_EQ(read_lines(path("one.csv")),
            (std::vector<std::string>{kHeader, "2,17,1500,2750,4,3,0"}));
}

// Nothing recorded, a second write, and a path that cannot be created: each reports once,
// touches no file it should not, and leaves nothing for a later call.
TEST_F(Recorder, EmptyRepeatedAndFailedWrites) {
  struct Step {
    bool send;
    const char* file;
    bool ok;
    const char* debug_event;  // nullptr: none expected
    const char* error_suffix;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing_sent",
       {{false, "a.csv", true, "no records to write", nullptr},
        {false, "a.csv", true, "no records collected", nullptr}}},
      {"written_twice",
       {{true, "b.csv", true, nullptr, nullptr},
        {false, "b.csv", true, "no records collected", nullptr}}},
      {"missing_directory",
       {{true, "missing/c.csv", false, nullptr, "(os error 2)"},
        {false, "c.csv", true, "no records collected", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = AsyncRecorder::create(2, 100);
    std::string before;
    for (const Step& step : c.steps) {
      if (step.send) {
        recorder->attach_current_thread(1);
        send_record({9, 1, 2, 3, 4, 5, 6});
        clear_worker_recorder();
      }
      bool existed = fs::exists(path(step.file));
      if (existed) before = fmt::format("{}", fmt::join(read_lines(path(step.file)), "\n"));
      log::testing::Capture capture;
      auto result = recorder->write_to_csv(path(step.file).string());
      EXPECT_EQ(result.has_value(), step.ok);
      if (!step.ok) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().ends_with(step.error_suffix)) << result.error();
        EXPECT_FALSE(fs::exists(path(step.file)));
      }
      if (step.debug_event != nullptr) {
        auto events = capture.with_message(step.debug_event);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Debug);
        EXPECT_EQ(events[0].target, std::string(kTarget));
        EXPECT_TRUE(capture.with_message("records written").empty());
        if (existed) {
          EXPECT_EQ(fmt::format("{}", fmt::join(read_lines(path(step.file)), "\n")), before);
        } else {
          EXPECT_FALSE(fs::exists(path(step.file)));
        }
      } else if (step.ok) {
        EXPECT_EQ(read_lines(path(step.file)).size(), 2u);
      }
    }
  }
}

// The channel index rule: an index at or beyond the channel count gives the thread no
// channel, and its records vanish without error; so do records of threads that never took
// one and records sent after the collector ended.
TEST_F(Recorder, RecordsWithoutAChannelAreDropped) {
  auto recorder = AsyncRecorder::create(3, 100);
  EXPECT_EQ(recorder->num_channels(), 3u);
  EXPECT_FALSE(recorder->sender(3).has_value());
  EXPECT_FALSE(recorder->sender(~std::uint64_t{0}).has_value());
  on_thread([&] {
    EXPECT_FALSE(recorder->attach_current_thread(3));
    EXPECT_FALSE(has_worker_recorder());
    send_record({1, 1, 1, 1, 1, 1, 1});
  });
  on_thread([] { send_record({2, 2, 2, 2, 2, 2, 2}); });
  on_thread([&] {
    ASSERT_TRUE(recorder->attach_current_thread(2));
    EXPECT_TRUE(has_worker_recorder());
    send_record({3, 3, 3, 3, 3, 3, 3});
  });
  ASSERT_TRUE(recorder->write_to_csv(path("r.csv")).has_value());
  EXPECT_EQ(read_lines(path("r.csv")), (std::vector<std::string>{kHeader, "3,3,3,3,3,3,3"}));

  recorder->attach_current_thread(0);
  send_record({4, 4, 4, 4, 4, 4, 4});  // after the final drain
  log::testing::Capture capture;
  ASSERT_TRUE(recorder->write_to_csv(path("late.csv")).has_value());
  EXPECT_EQ(capture.with_message("no records collected").size(), 1u);
  EXPECT_FALSE(fs::exists(path("late.csv")));
}

// Each recorder keeps its own records: writing one never shows or takes the other's.
TEST_F(Recorder, TwoRecordersKeepTheirOwnRecords) {
  auto first = AsyncRecorder::create(1, 100);
  auto second = AsyncRecorder::create(1, 100);
  auto to_first = first->sender(0);
  auto to_second = second->sender(0);
  ASSERT_TRUE(to_first && to_second);
  to_first->send({1, 1, 1, 1, 1, 1, 1});
  to_second->send({2, 2, 2, 2, 2, 2, 2});
  ASSERT_TRUE(second->write_to_csv(path("second.csv")).has_value());
  ASSERT_TRUE(first->write_to_csv(path("first.csv")).has_value());
  EXPECT_EQ(read_lines(path("first.csv")), (std::vector<std::string>{kHeader, "1,1,1,1,1,1,1"}));
  EXPECT_EQ(read_lines(path("second.csv")), (std::vector<std::string>{kHeader, "2,2,2,2,2,2,2"}));
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Released without a write, the recorder stops and joins its collector; senders that
// outlive it stay harmless.
TEST_F(Recorder, ReleaseJoinsTheCollector) {
  // ThreadSanitizer starts a background thread of its own at the process's first thread
  // creation; one thread started and joined first keeps that one out of the count.
  std::thread([] {}).join();
  std::vector<pid_t> before = thread_ids();
  std::optional<RecordSender> survivor;
  {
    auto recorder = AsyncRecorder::create(2, 100);
    survivor = recorder->sender(1);
    survivor->send({1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(thread_ids().size(), before.size() + 1);
  }
  // Joined, the collector has ended; its entry under /proc leaves a moment later (the kernel
  // wakes the joiner before it reaps the thread), which a loaded host showed now and then.
  EXPECT_TRUE(test_support::wait_until([&] { return thread_ids() == before; }))
      << "threads left: " << thread_ids().size() << ", before: " << before.size();
  survivor->send({2, 2, 2, 2, 2, 2, 2});
  RecordSender copy = *survivor;
  copy.send({3, 3, 3, 3, 3, 3, 3});
}

// A collector made by a pinned thread does not stay on its creator's core: it gives itself
// the start-up CPU set again.
TEST_F(Recorder, CollectorDoesNotInheritItsCreatorsPin) {
  if (core_alloc::processor_count() < 2) GTEST_SKIP() << "needs two CPUs";
  int allowed = 0;
  on_thread([&] {
    ASSERT_TRUE(core_alloc::pin_to_core(0));
    std::vector<pid_t> before = thread_ids();
    auto recorder = AsyncRecorder::create(1, 100);
    std::vector<pid_t> after = thread_ids();
    std::vector<pid_t> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    // The collector restores its mask first thing; wait (bounded) until it has run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(::sched_getaffinity(added[0], sizeof set, &set), 0);
      allowed = CPU_COUNT(&set);
      if (allowed > 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
  });
  EXPECT_EQ(static_cast<std::uint64_t>(allowed), core_alloc::processor_count());
}

// Eight threads on their own channels, and two of them also sharing one: every record
// arrives exactly once and each sender's records keep their order.
TEST_F(Recorder, ManyThreadsArriveComplete) {
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kPerThread = 100'000;
  auto recorder = AsyncRecorder::create(kThreads, 100);
  std::vector<thread::Thread> threads;
  std::vector<std::future<void>> done;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    auto spawned = thread::spawn("rec-stress", thread::kRuntimeStackSize, [&, t, finished] {
      // Threads 6 and 7 share channel 6, as two threads mapping to one index may.
      recorder->attach_current_thread(t == 7 ? 6 : t);
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        send_record({i % 4, i, i, i + 1, t, static_cast<std::uint16_t>(t), i});
      }
      finished->set_value();
    });
    ASSERT_TRUE(spawned.has_value());
    threads.push_back(std::move(*spawned));
  }
  for (auto& f : done) {
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "sender did not finish";
      std::abort();
    }
  }
  threads.clear();
  ASSERT_TRUE(recorder->write_to_csv(path("stress.csv")).has_value());

  std::ifstream in(path("stress.csv"));
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line, kHeader);
  // Per (sender, slot): the next expected job id; per slot: contiguous groups.
  std::vector<std::vector<std::uint64_t>> next(kThreads, std::vector<std::uint64_t>(4));
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    for (std::uint64_t s = 0; s < 4; ++s) next[t][s] = s;
  }
  std::vector<bool> slot_closed(4, false);
  std::uint64_t current_slot = ~std::uint64_t{0};
  std::uint64_t count = 0;
  while (std::getline(in, line)) {
    std::uint64_t slot, job, start, end, worker, task, index;
    char c;
    std::istringstream fields(line);
    fields >> slot >> c >> job >> c >> start >> c >> end >> c >> worker >> c >> task >> c >> index;
    ASSERT_TRUE(fields && slot < 4 && worker < kThreads) << line;
    if (slot != current_slot) {
      ASSERT_FALSE(slot_closed[slot]) << "slot " << slot << " split";
      if (current_slot < 4) slot_closed[current_slot] = true;
      current_slot = slot;
    }
    ASSERT_EQ(job, next[worker][slot]) << line;
    ASSERT_EQ(job % 4, slot);
    ASSERT_EQ(end, job + 1);
    ASSERT_EQ(task, worker);
    next[worker][slot] += 4;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace korva::async_recorder
