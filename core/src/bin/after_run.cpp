/*
 * Runs the output steps that the options ask for by calling the matching entries of RunOutputs,
 * and skips an entry that is not set. The one result passed between steps is the scheduler
 * record's path, which also switches on the runtime's record.
 */
#include "bin/after_run.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "bin/record_paths.hpp"
#include "support/log.hpp"
#include "support/out_file.hpp"

namespace korva::after_run {

void write_final_dump(const std::string& path, std::string_view text) {
  if (const auto written = out_file::write_file(path, text); !written) {
    const std::string line = fmt::format("state dump to {} failed: {}\n", path, written.error());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  log::info("main", {{"path", path}}, "runtime state dumped");
}

void write_run_outputs(const cli::Args& args, RunOutputs& outputs) {
  if (args.dump_state && outputs.state_dump) {
    write_final_dump(*args.dump_state, outputs.state_dump());
  }
  std::optional<std::string> scheduler_record;
  if (args.timing) {
    if (outputs.print_stats) {
      outputs.print_stats(record_paths::file_name(*args.timing), *args.timing,
                          args.exclude_streams);
    }
    // Stands outside the print_stats test, so records are still written without a timing manager:
    // "out/s.txt" leads to "out/s_sched.csv".
    if (args.record) scheduler_record = record_paths::scheduler_record_path(*args.timing);
  } else if (args.record) {
    scheduler_record = std::string(record_paths::kDefaultSchedulerRecord);
  }
  if (scheduler_record) {
    // The two writers are tested separately, so a missing scheduler writer does not hold back the
    // runtime's record.
    if (outputs.write_scheduler_record) outputs.write_scheduler_record(*scheduler_record);
    if (outputs.write_runtime_record) outputs.write_runtime_record();
  }
  if (args.report && outputs.write_json_report) {
    outputs.write_json_report(*args.report, args.exclude_streams);
  }
}

}  // namespace korva::after_run
