// Timing stores with fixed stamps for the tests of the statistics text and the JSON report:
// every stream is opened, filled and closed with `Rdtsc` stamps given in nanoseconds, so the
// texts they produce are the same in every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "time_buffer/buffer.hpp"

namespace korva::time_buffer::test_util {

struct TaskSpec {
  std::string name;
  std::uint64_t worker;
  std::int64_t nanos;
};

struct StreamSpec {
  std::uint64_t slot;
  std::uint64_t start_ns;
  std::uint64_t end_ns;
  std::vector<TaskSpec> tasks;
};

inline void add_stream(TimeBuffer& buffer, const StreamSpec& stream) {
  buffer.start_slot_processing_with_time(stream.slot, TimeStamp::rdtsc(stream.start_ns));
  for (const TaskSpec& task : stream.tasks) {
    buffer.add_task_time(stream.slot, task.name, task.worker, std::chrono::nanoseconds(task.nanos));
  }
  buffer.finish_slot_processing_with_time(stream.slot, TimeStamp::rdtsc(stream.end_ns));
}

inline TimeBuffer make_store(std::uint64_t num_slots, std::uint64_t system_threads,
                             const std::vector<StreamSpec>& streams, bool use_rdtsc = true) {
  TimeBuffer buffer(num_slots, system_threads, use_rdtsc);
  for (const StreamSpec& stream : streams) add_stream(buffer, stream);
  return buffer;
}

// Two stream slots (three streams on slot 0, two on slot 1) and two resolution threads, one
// of which timed its steps; task names that sort "B", "a", "ab"; durations in every unit.
// The steps' figures have exact standard deviations, as their slot keeps sums, not entries.
inline TimeBuffer two_slot_store() {
  return make_store(
      4, 2,
      {
          {0, 0, 1'500'000'000, {{"ab", 0, 1'000}, {"a", 0, 999}}},
          {0, 2'000'000'000, 2'002'000'000, {{"ab", 2, 3'000}, {"B", kNoWorker, 500}}},
          {0,
           3'000'000'000,
           3'001'234'567,
           {{"ab", 0, 2'000}, {"a", 0, 1'001}, {"B", kNoWorker, 700}}},
          {1, 0, 999'999'950, {{"ab", 0, 4'000}, {"a", 2, 1'234'567}}},
          {1, 0, 59'999'950'000, {{"ab", 0, 5'000}}},
          {2,
           0,
           70'000'000'000,
           {{"Slot Check", kNoWorker, 1'000},
            {"Slot Check", kNoWorker, 3'000},
            {"Slot Check", kNoWorker, 1'000},
            {"Slot Check", kNoWorker, 3'000},
            {"Batch Resolution", kNoWorker, 5'000},
            {"ID Function", kNoWorker, 1'000'000},
            {"ID Function", kNoWorker, 3'000'000}}},
          {3, 0, 70'000'000'000, {}},
      });
}

}  // namespace korva::time_buffer::test_util
