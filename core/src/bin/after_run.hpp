// The steps after a successful run, in their fixed order: the final state dump, the
// statistics text, the scheduler's and the runtime's task records, the JSON performance
// report. `main` calls `write_run_outputs` once, on the main thread, after the run has
// returned; what each step calls comes from the finished runtime as `RunOutputs`, so the
// order and the file names are decided here alone.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bin/cli.hpp"

namespace korva::after_run {

// What the finished run offers; an absent entry is a part the runtime lacks.
struct RunOutputs {
  // The state dump as pretty JSON text.
  std::move_only_function<std::string()> state_dump;
  // Writes the statistics text to `path` under `file_name`; absent without a timing manager.
  std::move_only_function<void(std::string_view file_name, const std::string& path,
                               std::size_t exclude_streams)>
      print_stats;
  std::move_only_function<void(const std::string& path)> write_scheduler_record;
  std::move_only_function<void()> write_runtime_record;
  std::move_only_function<void(const std::string& path, std::size_t exclude_streams)>
      write_json_report;
};

// Writes `text` as the whole content of `path`. On failure "state dump to PATH failed: <os
// text>" goes to standard error and nothing else happens; on success INFO "runtime state
// dumped" (target "main") with `path`.
void write_final_dump(const std::string& path, std::string_view text);

// The steps the options ask for, in order: the dump (`--dump-state`), the statistics text
// (`--timing`), the scheduler and runtime records (`--record`: beside the timing path, or
// scheduler_record.csv without `--timing`), the report (`--report`). No step's failure stops
// the ones after it.
void write_run_outputs(const cli::Args& args, RunOutputs& outputs);

}  // namespace korva::after_run
