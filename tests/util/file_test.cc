#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "file_size_limit.h"
#include "test_dir.h"

namespace nimbrook::util {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(File, AppendedBytesReadBackAndTruncateCutsThem) {
  TestDir dir;
  auto path = dir.path("f");
  auto file = File::open_append(path).value();
  ASSERT_TRUE(file.write_all(bytes("hello ")).has_value());
  ASSERT_TRUE(file.write_all(bytes("world")).has_value());
  ASSERT_TRUE(file.truncate(5).has_value());
  ASSERT_TRUE(file.write_all(bytes("!")).has_value());  // O_APPEND writes at the new end
  EXPECT_EQ(read_file(path).value(), bytes("hello!"));
}

TEST(File, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  TestDir dir;
  auto path = dir.path("m.json");
  ASSERT_TRUE(write_file_atomic(path, bytes("one"), ".json.tmp").has_value());
  ASSERT_TRUE(write_file_atomic(path, bytes("two"), ".json.tmp").has_value());
  EXPECT_EQ(read_file(path).value(), bytes("two"));
  EXPECT_FALSE(path_exists(path + ".json.tmp").value());
}

TEST(File, MissingPathsAreAbsentButOtherStatFailuresAreErrors) {
  TestDir dir;
  EXPECT_FALSE(path_exists(dir.path("nope")).value());
  auto file = File::create(dir.path("plain")).value();
  EXPECT_FALSE(path_exists(dir.path("plain/child")).value());  // ENOTDIR
  EXPECT_EQ(File::open_read(dir.path("nope")).error().kind(), ErrorKind::Io);
}

TEST(MappedFile, ZeroLengthFileMapsToNothing) {
  TestDir dir;
  auto path = dir.path("empty");
  ASSERT_TRUE(File::create(path).has_value());
  auto mapped = MappedFile::open(path).value();
  EXPECT_TRUE(mapped.bytes().empty());
}

TEST(File, CreateDirsMakesEveryMissingParent) {
  TestDir dir;
  auto nested = dir.path("a/b/c");
  ASSERT_TRUE(create_dirs(nested).has_value());
  ASSERT_TRUE(create_dirs(nested).has_value());
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace nimbrook::util

namespace nimbrook::util {
namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadRegularFile, ReadsTheWholeFileAndNamesFailuresWithTheSystemTextOnly) {
  TestDir dir;
  std::string big(100000, 'x');
  big += "end";
  ASSERT_TRUE(write_file_atomic(dir.path("f"), bytes(big)).has_value());
  EXPECT_EQ(read_regular_file(dir.path("f")).value(), big);
  ASSERT_TRUE(File::create(dir.path("empty")).has_value());
  EXPECT_EQ(read_regular_file(dir.path("empty")).value(), "");

  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path("missing"), "io error: No such file or directory (os error 2)"},
      {dir.root(), "io error: Is a directory (os error 21)"},
      {"/dev/null", "io error: not a regular file"},
  };
  for (const auto& c : cases) {
    auto text = read_regular_file(c.path);
    ASSERT_FALSE(text.has_value()) << c.path;
    EXPECT_EQ(text.error().to_string(), c.error) << c.path;
  }
}

TEST(ReadRegularFile, RefusesAFifoWithoutWaitingForAWriter) {
  TestDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto reading = std::async(std::launch::async, [&] { return read_regular_file(fifo); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock the reader so that the test ends, then fail.
    File writer = File::open_append(fifo).value();
    ADD_FAILURE() << "reading a FIFO waited for a writer";
  }
  auto text = reading.get();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "io error: not a regular file");
}

TEST(ReplaceFile, NewContentsReplaceTheOldAndNoTemporaryFileStays) {
  TestDir dir;
  const std::string path = dir.path("out.csv");
  ASSERT_TRUE(replace_file(path, bytes("one")).has_value());
  ASSERT_TRUE(replace_file(path, bytes("two, longer")).has_value());
  ASSERT_TRUE(replace_file(path, bytes("3")).has_value());
  EXPECT_EQ(read_regular_file(path).value(), "3");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.csv"});
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TestDir dir;
  const std::string path = dir.path("out.csv");
  ASSERT_TRUE(replace_file(path, bytes("old contents")).has_value());

  // The write of the new contents fails part-way.
  auto replaced = [&] {
    FileSizeLimit limit(16);
    return replace_file(path, bytes(std::string(1000, 'n')));
  }();

  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_regular_file(path).value(), "old contents");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.csv"});
}

TEST(ReplaceFile, RefusesATargetThatIsNotARegularFile) {
  TestDir dir;
  ASSERT_TRUE(create_dirs(dir.path("sub")).has_value());
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string& path : {dir.path("sub"), fifo}) {
    auto replaced = replace_file(path, bytes("x"));
    ASSERT_FALSE(replaced.has_value()) << path;
    EXPECT_EQ(replaced.error().to_string(), "io error: replace " + path + ": not a regular file");
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"fifo", "sub"}));
}

TEST(RealWriteTarget, FollowsLinksAndResolvesTheDirectoryOfANewFile) {
  TestDir dir;
  const std::string root = real_path(dir.root()).value();
  ASSERT_TRUE(create_dirs(dir.path("a/b")).has_value());
  ASSERT_TRUE(replace_file(dir.path("a/b/file"), bytes("x")).has_value());
  ASSERT_EQ(::symlink((root + "/a/b/file").c_str(), dir.path("link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a/b").c_str(), dir.path("dirlink").c_str()), 0);

  EXPECT_EQ(real_write_target(dir.path("link")).value(), root + "/a/b/file");
  EXPECT_EQ(real_write_target(dir.path("dirlink/new.csv")).value(), root + "/a/b/new.csv");
  EXPECT_EQ(real_write_target(dir.path("a/../a/b/./new.csv")).value(), root + "/a/b/new.csv");
  EXPECT_EQ(real_write_target(dir.path("missing/new.csv")).error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace nimbrook::util
