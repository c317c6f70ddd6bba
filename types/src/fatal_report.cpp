#include "fatal_report.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korva {
// Defined by korva_core's fatal module when the program contains it.
[[gnu::weak]] void fatal_now(std::string_view message) noexcept;
}  // namespace korva

namespace korva::fatal_report {
namespace {

std::string thread_name() {
  if (::getpid() == ::gettid()) return "main";
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

void fatal_now(std::string_view message) noexcept {
  if (&korva::fatal_now != nullptr) korva::fatal_now(message);
  try {
    std::string line = "fatal error in thread '" + thread_name() + "': ";
    line.append(message);
    line += '\n';
    std::fflush(stdout);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    static constexpr char kFallback[] = "fatal error\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kFallback, sizeof kFallback - 1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kExitStatus);
}

}  // namespace korva::fatal_report
