// Redirection of the process's standard output into the `--output` file. The front end makes
// the guard at start-up, before any other thread exists, and restores standard output as the
// last step of a successful run; on the way out of a fatal error the guard's destructor does
// the same. The redirection works on descriptor 1 itself, so every later write to standard
// output, log lines included, lands in the file; standard error is never touched.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korva::output_redirect {

// One redirected descriptor: it keeps a close-on-exec duplicate of what the descriptor was
// before and the file it now writes to. A process-wide marker per descriptor admits one
// redirection of a descriptor at a time.
class Redirect {
 public:
  Redirect(Redirect&& other) noexcept;
  Redirect& operator=(Redirect&& other) noexcept;
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  // Restores, when not done yet.
  ~Redirect();

  // Puts the saved descriptor back (errors ignored), clears the marker and closes the saved
  // duplicate and the file. Does nothing the second time.
  void restore() noexcept;

  // Makes `fd` write to `file` (an open descriptor, which the guard then owns). The error is
  // "Redirect already exists." when `fd` is redirected already, else the system error of the
  // failed duplication; on error `file` is left open for the caller.
  static std::expected<Redirect, std::string> redirect(int fd, int file);

 private:
  Redirect(int fd, int saved, int file) noexcept : fd_(fd), saved_(saved), file_(file) {}

  int fd_ = -1;
  int saved_ = -1;
  int file_ = -1;
};

// Creates or truncates `path` (permissions 0666 less the umask), logs DEBUG "output file
// opened" (target "main", still to the old standard output) and redirects descriptor 1 into
// it. Fatal errors: "Failed to create output file: <system error>", "Failed to redirect
// stdout: <error>".
Redirect redirect_stdout(std::string_view path);

// Consumes the guard: standard output is again the one the process started with.
void restore_stdout(Redirect guard) noexcept;

}  // namespace korva::output_redirect
