// korva-core's executable. Today it reads and checks the command line (printing the help or
// version text, or the error and the usage on a bad one) and ends with status 0: start-up
// does not load the graph or run anything yet.
#include <csignal>
#include <cstdio>

#include "bin/cli.hpp"
#include "support/fatal.hpp"

int main(int argc, char** argv) {
  // Before anything can write: a reader that goes away must show up as a failed write that
  // each writer handles, never as a signal that kills the run with an unrelated status.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines and reports reach a pipe or a redirected file line by line, so a consumer that
  // follows the output sees each line when it is complete, not when a 4 KiB buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Start-up's fatal-error boundary: whatever escapes is reported as "fatal error in thread
  // 'main': ..." after the stack has unwound, and the process ends with 101.
  korva::run_main([&] {
    const korva::cli::Args args = korva::cli::parse_or_exit(argc, argv);
    static_cast<void>(args);
    return 0;
  });
}
