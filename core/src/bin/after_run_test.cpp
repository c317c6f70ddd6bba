/*
 * Checks which steps write_run_outputs takes, in what order and with which arguments. `recording`
 * supplies callables that note each call as a line of text instead of writing records or reports,
 * and the tests compare those lines with the expected list. Only the state dump reaches the disk,
 * through the real write_final_dump, so it is checked by reading the file back or by its error
 * text.
 */
#include "bin/after_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_test_util.hpp"

namespace korva::after_run {
namespace {

using test_util::TempDir;

cli::Args args_with(std::optional<std::string> dump, std::optional<std::string> timing, bool record,
                    std::optional<std::string> report) {
  cli::Args args;
  args.dump_state = std::move(dump);
  args.timing = std::move(timing);
  args.record = record;
  args.report = std::move(report);
  // A fixed value other than zero, so that the trailing 3 in the expected stats and report lines
  // shows the option was passed on.
  args.exclude_streams = 3;
  return args;
}

// Every call the steps make, in order, with its arguments.
RunOutputs recording(std::vector<std::string>& calls, bool timing_manager = true) {
  // The callables keep a reference to `calls`, so the vector must outlive the returned object.
  RunOutputs outputs;
  outputs.state_dump = [&calls] {
    calls.push_back("dump");
    return std::string("{\"state\": 1}");
  };
  // Leaving print_stats empty stands for a runtime without a timing manager.
  if (timing_manager) {
    outputs.print_stats = [&calls](std::string_view name, const std::string& path, std::size_t x) {
      calls.push_back("stats " + std::string(name) + " " + path + " " + std::to_string(x));
    };
  }
  outputs.write_scheduler_record = [&calls](const std::string& path) {
    calls.push_back("sched " + path);
  };
  outputs.write_runtime_record = [&calls] { calls.push_back("runtime record"); };
  outputs.write_json_report = [&calls](const std::string& path, std::size_t x) {
    calls.push_back("report " + path + " " + std::to_string(x));
  };
  return outputs;
}

TEST(AfterRun, StepsInOrderAndTheirPaths) {
  TempDir dir;
  const std::string dump = dir.file("final.json");
  struct Case {
    const char* name;
    cli::Args args;
    bool timing_manager;
    std::vector<std::string> calls;
  };
  // An empty list means that no callable may run at all. The paths cover the stem rule: the
  // directory stays, the name is cut at its first dot and "_sched.csv" is added, so "/tmp/a.b.c"
  // gives "/tmp/a_sched.csv" and "logs/.t", with nothing before the dot, gives "logs/_sched.csv".
  const Case cases[] = {
      {"nothing asked", args_with({}, {}, false, {}), true, {}},
      {"everything",
       args_with(dump, "out/stats.txt", true, "r.json"),
       true,
       {"dump", "stats stats.txt out/stats.txt 3", "sched out/stats_sched.csv", "runtime record",
        "report r.json 3"}},
      {"timing in the working directory",
       args_with({}, "stats", true, {}),
       true,
       {"stats stats stats 3", "sched stats_sched.csv", "runtime record"}},
      {"stem stops at the first dot",
       args_with({}, "/tmp/a.b.c", true, {}),
       true,
       {"stats a.b.c /tmp/a.b.c 3", "sched /tmp/a_sched.csv", "runtime record"}},
      {"empty stem",
       args_with({}, "logs/.t", true, {}),
       true,
       {"stats .t logs/.t 3", "sched logs/_sched.csv", "runtime record"}},
      {"record without timing",
       args_with({}, {}, true, {}),
       true,
       {"sched scheduler_record.csv", "runtime record"}},
      {"timing without record", args_with({}, "t.txt", false, {}), true, {"stats t.txt t.txt 3"}},
      {"no timing manager: stats skipped, records still written",
       args_with({}, "out/s.txt", true, "r.json"),
       false,
       {"sched out/s_sched.csv", "runtime record", "report r.json 3"}},
      {"report alone", args_with({}, {}, false, "r.json"), true, {"report r.json 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so calls from an earlier case cannot make a later one pass.
    std::vector<std::string> calls;
    RunOutputs outputs = recording(calls, c.timing_manager);
    write_run_outputs(c.args, outputs);
    EXPECT_EQ(calls, c.calls);
  }
  // Only the "everything" case asks for a dump, so the file's content comes from that one.
  EXPECT_EQ(test_util::read_file(dump), "{\"state\": 1}");
}

// A dump that cannot be written is reported with its own text and the reports still follow.
TEST(AfterRun, UnwritableDumpIsReportedAndTheStepsGoOn) {
  TempDir dir;
  // The directory "missing" is never created, so opening the file fails.
  const std::string dump = dir.file("missing/final.json");
  const std::string record = dir.file("calls.txt");
  // A child process lets the test compare all that reaches standard error, and its exit status,
  // with exact values.
  const auto result = test_util::run_in_child([&] {
    std::vector<std::string> calls;
    RunOutputs outputs = recording(calls);
    write_run_outputs(args_with(dump, {}, false, "r.json"), outputs);
    // `calls` lives in the child's memory, so its entries go back to the parent over standard
    // output, each ended by a bar.
    for (const std::string& call : calls) std::printf("%s|", call.c_str());
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "state dump to " + dump + " failed: No such file or directory (os error 2)\n");
  // "dump" is listed although the write failed, because the text is produced before the file is
  // opened. The report after it shows that the steps went on.
  EXPECT_EQ(result.out, "dump|report r.json 3|");
}

}  // namespace
}  // namespace korva::after_run
