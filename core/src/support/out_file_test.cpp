/*
 * Checks output files against the real file system: content, permission bits, close-on-exec and
 * error texts. The fixture supplies a temporary directory and turns plain names into paths inside
 * it. Content is read back by path, so the tests see what another reader of the file would see.
 */
#include "support/out_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/os_error.hpp"
#include "support/process_test_util.hpp"

namespace korva::out_file {
namespace {

using test_util::read_file;

class OutFileTest : public ::testing::Test {
 protected:
  test_util::TempDir dir_;
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
};

TEST_F(OutFileTest, CreatesWritesAndReplacesContent) {
  const std::string file = path("out.txt");
  ASSERT_TRUE(write_file(file, "a longer first content\n").has_value());
  // Without truncation the tail of the first content would survive, giving "shortger first
  // content".
  ASSERT_TRUE(write_file(file, "short").has_value());
  EXPECT_EQ(read_file(file), "short");

  // Creating alone already empties the file.
  auto created = create(file);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(read_file(file), "");
  ASSERT_TRUE(created->write_all("x").has_value());
  ASSERT_TRUE(created->write_all("yz").has_value());
  ASSERT_TRUE(created->close().has_value());
  EXPECT_TRUE(created->close().has_value());  // a second close does nothing
  EXPECT_EQ(read_file(file), "xyz");

  // Writing after close is refused instead of hitting a reused descriptor.
  EXPECT_EQ(created->write_all("late").error(), os_error_text(EBADF));
}

TEST_F(OutFileTest, ModeIsLeftToTheUmask) {
  // The umask is process-wide, so it is put back before the first assertion that could leave the
  // test. With 027, the requested 0666 becomes 0640.
  const mode_t old_mask = ::umask(027);
  const auto written = write_file(path("masked"), "x");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutFileTest, DescriptorIsCloseOnExec) {
  const std::string file = path("cloexec");
  auto created = create(file);
  ASSERT_TRUE(created.has_value());
  // The object does not expose its descriptor, so the test looks for it among the links in
  // /proc/self/fd. `found` keeps the test from passing when no link matches.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The link holds the path as the kernel resolved it, so the match needs a temporary directory
    // path without symbolic links.
    if (ec || target != file) continue;
    const int fd = std::stoi(entry.path().filename().string());
    found = true;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);
}

struct FailureCase {
  const char* name;
  std::string path;
  // When false, `create` must succeed and the first write must fail, as with /dev/full, which
  // opens normally but refuses data.
  bool fails_at_create;
  int error_number;  // 0: the NUL text
};

TEST_F(OutFileTest, FailuresCarryTheSystemText) {
  ASSERT_EQ(::mkdir(path("a_directory").c_str(), 0755), 0);
  const FailureCase cases[] = {
      {"missing directory", path("missing/out.txt"), true, ENOENT},
      {"directory as file", path("a_directory"), true, EISDIR},
      {"full device", "/dev/full", false, ENOSPC},
      {"NUL in path", path("nul") + std::string(1, '\0') + "tail", true, 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        c.error_number == 0 ? std::string(kNulInPath) : os_error_text(c.error_number);
    auto created = create(c.path);
    if (c.fails_at_create) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), expected);
    } else {
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(created->write_all("bytes").error(), expected);
    }
    // The combined call must give the same text, whichever of its steps failed.
    const auto whole = write_file(c.path, "bytes");
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), expected);
  }
  // The refused NUL path did not create the file its prefix names.
  EXPECT_FALSE(std::filesystem::exists(path("nul")));
}

}  // namespace
}  // namespace korva::out_file
