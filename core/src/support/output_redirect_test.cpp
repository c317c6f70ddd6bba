/*
 * Runs redirections on the test process's real descriptor 1 and then reads the files to see where
 * each line landed. `StdoutToFile` first points standard output at `original`, which stands in for
 * the terminal or pipe. Guards are declared after it, so they are destroyed first and hand
 * descriptor 1 back before it goes away. The remaining tests cover permission bits, inherited
 * descriptors and the two fatal errors.
 */
#include "support/output_redirect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"

namespace korva::output_redirect {
namespace {

using test_util::read_file;

// A constant clock gives each line the stamp in `kStamp`, so whole files can be compared as text.
std::optional<log::WallTime> fixed_clock() noexcept { return log::WallTime{0, 0}; }
constexpr std::string_view kStamp = "1970-01-01T00:00:00.000000Z";

// Descriptor 1 points at `original` (what "the standard output the process started with" is
// for these tests) while a logger writes lines to it the way the installed one does.
class OutputRedirect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  void log_line(std::string_view message) { logger_.write(log::Level::Info, "main", message, {}); }
  static std::string line(std::string_view message) {
    return fmt::format("{}  INFO main: {}\n", kStamp, message);
  }

  // Must stay ahead of `original_`, whose initializer uses it; members are initialized in
  // declaration order.
  test_util::TempDir dir_;
  const std::string original_ = dir_.file("original");
  log::Logger logger_{log::Filter::at_level(log::Level::Info), log::Formatter(false, &fixed_clock)};
};

TEST_F(OutputRedirect, LinesGoToTheFileUntilRestored) {
  const std::string path = dir_.file("run.log");
  {
    test_util::StdoutToFile to_original(original_);
    log_line("before");
    Redirect guard = redirect_stdout(path);
    log_line("into the file");
    // This text may still sit in stdio's buffer when the guard is restored. `restore` flushes
    // stdout before it switches the descriptor; without that the text would turn up in `original`.
    std::fputs("printf into the file\n", stdout);
    restore_stdout(std::move(guard));
    log_line("after");

    // The marker is clear again: a later redirection is admitted.
    Redirect again = redirect_stdout(dir_.file("second.log"));
    // `again` is not restored by hand: its destructor does it at the end of the block, while the
    // moved-from `guard` has nothing left to do.
    log_line("into the second file");
  }
  EXPECT_EQ(read_file(original_), line("before") + line("after"));
  EXPECT_EQ(read_file(path), line("into the file") + "printf into the file\n");
  EXPECT_EQ(read_file(dir_.file("second.log")), line("into the second file"));
}

TEST_F(OutputRedirect, TruncatesAndHonoursTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The expected mode is 0666 with the umask bits removed: 022 leaves 0644, 077 leaves 0600, and 0
  // leaves 0666 as it is.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0666}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", c.umask));
    const std::string path = dir_.file(fmt::format("out-{:o}", c.umask));
    {
      std::FILE* old = std::fopen(path.c_str(), "w");
      ASSERT_NE(old, nullptr);
      std::fputs("an earlier, longer run's output\n", old);
      std::fclose(old);
    }
    // The mode bits are set only when the file is created.
    const std::string fresh = dir_.file(fmt::format("fresh-{:o}", c.umask));
    const mode_t previous = ::umask(c.umask);
    {
      test_util::StdoutToFile to_original(original_);
      Redirect guard = redirect_stdout(path);
      log_line("short");
      // Restoring here clears the marker, without which the next redirection would be fatal. The
      // destructor of `guard` then finds nothing to do.
      guard.restore();
      Redirect created = redirect_stdout(fresh);
    }
    ::umask(previous);
    EXPECT_EQ(read_file(path), line("short"));
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

// Programs the run starts inherit the file as their standard output, but not the saved
// descriptor of the old one.
TEST_F(OutputRedirect, SavedDescriptorIsClosedOnExecAndStandardOutputIsNot) {
  test_util::StdoutToFile to_original(original_);
  struct stat original;
  ASSERT_EQ(::stat(original_.c_str(), &original), 0);
  Redirect guard = redirect_stdout(dir_.file("run.log"));
  // The file itself is opened close-on-exec; descriptor 1 must not carry that flag, or started
  // programs would have no standard output.
  EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFD) & FD_CLOEXEC, 0);

  int saved_copies = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st;
    // Skips the standard descriptors and the one that reads this directory. The entries "." and
    // ".." go too, since atoi turns them into 0.
    if (fd <= 2 || fd == ::dirfd(fds) || ::fstat(fd, &st) != 0) continue;
    // A duplicate refers to the same file as its source, so device and inode identify the saved
    // descriptor without access to the guard's private fields.
    if (st.st_dev != original.st_dev || st.st_ino != original.st_ino) continue;
    ++saved_copies;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  ::closedir(fds);
  // The one copy is the guard's duplicate. Zero would leave nothing to restore from, and any other
  // descriptor left open on `original` would raise the count.
  EXPECT_EQ(saved_copies, 1);
}

TEST_F(OutputRedirect, SecondRedirectionIsFatalAfterItsFileIsCreated) {
  const std::string first = dir_.file("first.log");
  const std::string second = dir_.file("second.log");
  {
    std::FILE* old = std::fopen(second.c_str(), "w");
    std::fputs("old content\n", old);
    std::fclose(old);
  }
  log::testing::Capture capture;
  {
    test_util::StdoutToFile to_original(original_);
    Redirect guard = redirect_stdout(first);
    // The marker refuses the second attempt before descriptor 1 is touched, so the first guard
    // stays in force and the line logged afterwards still reaches its file.
    try {
      Redirect again = redirect_stdout(second);
      ADD_FAILURE() << "a second redirection of standard output was admitted";
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), "Failed to redirect stdout: Redirect already exists.");
    }
    log_line("still into the first file");
  }
  EXPECT_EQ(read_file(first), line("still into the first file"));
  EXPECT_EQ(read_file(second), "") << "created (truncated) before the marker was checked";
  const auto opened = capture.with_message("output file opened");
  // One event for each file opened: the message is logged between opening and redirecting, so the
  // refused attempt has logged it as well.
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& event : opened) {
    EXPECT_EQ(event.level, log::Level::Debug);
    EXPECT_EQ(event.target, "main");
  }
}

TEST_F(OutputRedirect, FileThatCannotBeCreatedIsFatal) {
  struct Case {
    std::string path;
    std::string message;
  };
  // All three fail in `open`: a missing parent directory and an empty path both give error 2, and
  // a directory opened for writing gives 21.
  const Case cases[] = {
      {dir_.file("missing/run.log"),
       "Failed to create output file: No such file or directory (os error 2)"},
      {"", "Failed to create output file: No such file or directory (os error 2)"},
      {dir_.path(), "Failed to create output file: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log::testing::Capture capture;
    try {
      Redirect guard = redirect_stdout(c.path);
      ADD_FAILURE() << "redirected";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // The event is logged only after a successful open, so none may appear here.
    EXPECT_TRUE(capture.with_message("output file opened").empty());
  }
}

}  // namespace
}  // namespace korva::output_redirect
