/*
 * Derives the scheduler record's path from the timing path by text alone; returned views point
 * into the argument, which must outlive them.
 */
#include "bin/record_paths.hpp"

namespace korva::record_paths {

std::string_view file_name(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem(std::string_view path) noexcept {
  const std::string_view name = file_name(path);
  // Cuts at the first dot: "a.b.txt" gives "a"; with no dot, npos keeps the whole name.
  return name.substr(0, name.find('.'));
}

std::string_view record_directory(std::string_view path) noexcept {
  // Trailing separators name no component ("logs/" is the component "logs").
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return {};
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view directory = path.substr(0, slash);
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  // Empty here means the only separators lead the path, so "/a.txt" yields "/".
  return directory.empty() ? path.substr(0, 1) : directory;
}

std::string scheduler_record_path(std::string_view timing_path) {
  const std::string_view directory = record_directory(timing_path);
  std::string path(directory);
  // Without the empty check, "a.txt" would become the absolute "/a_sched.csv".
  if (!path.empty() && path.back() != '/') path += '/';
  path += stem(timing_path);
  path += "_sched.csv";
  return path;
}

}  // namespace korva::record_paths
