#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
