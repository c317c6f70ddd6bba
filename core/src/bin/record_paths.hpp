// Names of the files written after a run, derived from the `--timing` path T: the file name
// the statistics text reports under, and where the scheduler's task record goes beside it
// (runs/lat.day1.txt -> runs/lat_sched.csv). Used by `main`'s after-run steps.
#pragma once

#include <string>
#include <string_view>

namespace korva::record_paths {

// The scheduler record's name with `--record` but without `--timing`, in the working
// directory.
inline constexpr std::string_view kDefaultSchedulerRecord = "scheduler_record.csv";

// The part of `path` after its last "/"; all of it without one.
std::string_view file_name(std::string_view path) noexcept;

// The part of the file name before its first "."; all of it without one.
std::string_view stem(std::string_view path) noexcept;

// `path` without its last component; empty when it has no parent (a single component, the
// empty path, the root alone). The root of "/x" is "/".
std::string_view record_directory(std::string_view path) noexcept;

// The record directory joined with the stem and "_sched.csv"; one "/" is added unless the
// directory ends with one; a bare name when the directory is empty.
std::string scheduler_record_path(std::string_view timing_path);

}  // namespace korva::record_paths
