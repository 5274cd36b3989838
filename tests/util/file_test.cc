/*
 * Exercises the file layer: appending and truncating, atomic and replacing writes, creating and
 * listing directories, mapping, refusing files that are not regular, and resolving write targets,
 * checking both what lands on disk and the exact error text. Opens of FIFOs, directories and
 * devices run on detached threads with a time limit, so an open that blocks shows up as "blocked"
 * instead of hanging the run. Tests that inject errors install a hook with set_io_fault_hook that
 * returns an errno for chosen operations, and clear it with an empty function before any
 * assertion. Each test works inside its own TestDir.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "file_size_limit.h"
#include "test_dir.h"
#include "util/io_fault.h"

namespace nimbrook::util {
namespace {

// Copies the characters into a byte vector, so literals can be passed to write_all and compared
// with what read_file returns.
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(File, AppendedBytesReadBackAndTruncateCutsThem) {
  TestDir dir;
  auto path = dir.path("f");
  auto file = File::open_append(path).value();
  ASSERT_TRUE(file.write_all(text_bytes("hello ")).has_value());
  ASSERT_TRUE(file.write_all(text_bytes("world")).has_value());
  // Cuts the 11 bytes of "hello world" back to the 5 of "hello"; the next append then shows that
  // the write position follows the new length instead of the old end.
  ASSERT_TRUE(file.truncate(5).has_value());
  ASSERT_TRUE(file.write_all(text_bytes("!")).has_value());  // O_APPEND writes at the new end
  EXPECT_EQ(read_file(path).value(), text_bytes("hello!"));
}

TEST(File, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  TestDir dir;
  auto path = dir.path("m.json");
  ASSERT_TRUE(write_file_atomic(path, text_bytes("one"), ".json.tmp").has_value());
  // The second call replaces an existing file, not just creates one.
  ASSERT_TRUE(write_file_atomic(path, text_bytes("two"), ".json.tmp").has_value());
  EXPECT_EQ(read_file(path).value(), text_bytes("two"));
  // Success must leave no file named by the target path plus the given suffix.
  EXPECT_FALSE(path_exists(path + ".json.tmp").value());
}

TEST(File, MissingPathsAreAbsentButOtherStatFailuresAreErrors) {
  TestDir dir;
  EXPECT_FALSE(path_exists(dir.path("nope")).value());
  // A regular file is made here so that the next path uses it as a directory.
  auto file = File::create(dir.path("plain")).value();
  EXPECT_FALSE(path_exists(dir.path("plain/child")).value());  // ENOTDIR
  // A missing path is absent for path_exists but an Io error for an open.
  EXPECT_EQ(File::open_read(dir.path("nope")).error().kind(), ErrorKind::Io);
}

TEST(MappedFile, ZeroLengthFileMapsToNothing) {
  TestDir dir;
  auto path = dir.path("empty");
  ASSERT_TRUE(File::create(path).has_value());
  // A zero-length file must give a mapping with no bytes, not an error.
  auto mapped = MappedFile::open(path).value();
  EXPECT_TRUE(mapped.bytes().empty());
}

TEST(File, CreateDirsMakesEveryMissingParent) {
  TestDir dir;
  auto nested = dir.path("a/b/c");
  ASSERT_TRUE(create_dirs(nested).has_value());
  // A second call on directories that already exist must also succeed.
  ASSERT_TRUE(create_dirs(nested).has_value());
  struct stat st;
  // Checks with a raw stat, not through the code under test, that the leaf really is a directory.
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Keeps only success or the error of a Result, so openers that return different result types fit
// one Status signature.
template <class T>
Status status_of(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// Runs `open` on a thread of its own and gives its error text, or "opened"
// when it succeeded; "blocked" when it had not returned after five seconds.
std::string outcome_within_seconds(std::function<Status()> open) {
  // The promise is shared with the thread because the thread is detached and may outlive this
  // function when the open blocks; its copy keeps the promise alive for a late set_value.
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = promise->get_future();
  std::thread([promise, open = std::move(open)] {
    const Status st = open();
    promise->set_value(st ? "opened" : st.error().to_string());
  }).detach();  // a blocked open cannot be joined
  // After the timeout the detached thread is left running and its result is ignored.
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "blocked";
  return done.get();
}

TEST(File, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  TestDir dir;
  const std::string fifo = dir.path("fifo");
  // Opening a FIFO for reading normally waits for a writer, which is why each open below runs
  // under outcome_within_seconds.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string subdir = dir.path("subdir");
  ASSERT_TRUE(create_dirs(subdir).has_value());
  struct Opener {
    const char* name;
    std::function<Status(const std::string&)> open;
  };
  // One entry per function that opens a path for its contents; status_of lets them share a
  // signature.
  const Opener openers[] = {
      {"open_read", [](const std::string& p) { return status_of(File::open_read(p)); }},
      {"open_append",
       [](const std::string& p) { return status_of(File::open_append(p)); }},
      {"create", [](const std::string& p) { return status_of(File::create(p)); }},
      {"MappedFile::open",
       [](const std::string& p) { return status_of(MappedFile::open(p)); }},
      {"read_file",
       [](const std::string& p) { return status_of(read_file(p)); }},
  };
  // A FIFO, a directory and a character device cover the kinds of non-regular path.
  for (const std::string& path : {fifo, subdir, std::string("/dev/null")}) {
    for (const Opener& opener : openers) {
      SCOPED_TRACE(path + " by " + opener.name);
      // Each opener, including create and read_file, must report the operation as "open", followed
      // by the path.
      EXPECT_EQ(outcome_within_seconds([&] { return opener.open(path); }),
                "io error: open " + path + ": not a regular file");
    }
  }
  // open_dir refuses a FIFO as not a directory instead of waiting on it.
  EXPECT_EQ(outcome_within_seconds([&] { return status_of(File::open_dir(fifo)); }),
            "io error: open " + fifo + ": not a directory");
  // A real directory must still open and sync.
  EXPECT_EQ(outcome_within_seconds([&] { return sync_dir(subdir); }), "opened");
}

TEST(IoFault, TheHookFailsExactlyTheCallsItChoosesWithItsErrno) {
  TestDir dir;
  const std::string path = dir.path("f");
  auto file = File::create(path).value();
  std::atomic<int> writes{0};
  // The hook returns the errno to inject, or 0 to let the call run; it counts only writes to this
  // file, so other I/O passes.
  set_io_fault_hook([&](IoOp op, std::string_view p) {
    if (op != IoOp::Write || p != path) return 0;
    // Counts 1, 2, 3 for the three writes below, so only the second gets ENOSPC.
    return ++writes == 2 ? ENOSPC : 0;
  });
  EXPECT_TRUE(file.write_all(text_bytes("one ")).has_value());
  const Status second = file.write_all(text_bytes("two "));
  EXPECT_TRUE(file.write_all(text_bytes("three")).has_value());
  // Cleared before the assertions, since a failing ASSERT returns early and would leave the hook
  // installed for later tests.
  set_io_fault_hook({});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            "io error: write " + path + ": No space left on device (os error 28)");
  // The failed write added nothing, so the file holds the first and third writes only.
  EXPECT_EQ(read_file(path).value(), text_bytes("one three"));

  struct Row {
    IoOp op;
    std::function<Status()> call;
  };
  // Each row pairs one call with the kind of operation it must pass through; the hook fails only
  // that kind.
  const Row rows[] = {
      {IoOp::Open, [&] { return status_of(File::open_read(path)); }},
      {IoOp::Sync, [&] { return file.sync_data(); }},
      {IoOp::Sync, [&] { return file.sync(); }},
      {IoOp::Sync, [&] { return sync_dir(dir.root()); }},
      {IoOp::Truncate, [&] { return file.truncate(0); }},
      {IoOp::Rename, [&] { return rename_path(path, dir.path("g")); }},
  };
  for (const Row& row : rows) {
    // The hook ignores the path, so the call fails on the first operation of the row's kind.
    set_io_fault_hook([&](IoOp op, std::string_view) { return op == row.op ? EIO : 0; });
    const Status failed = row.call();
    // Cleared before the assertions for the same reason as above.
    set_io_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("Input/output error (os error 5)"),
              std::string::npos)
        << failed.error().to_string();
  }
  // The truncate and the rename also failed before doing anything: the file is still at its path
  // with its bytes.
  EXPECT_EQ(read_file(path).value(), text_bytes("one three"));  // nothing was done by failed calls
}

// Without durable syncs a sync still passes the hook, which may fail it, and
// otherwise succeeds; nothing else changes.
TEST(File, SyncsThatNeedNotBeDurableStillPassTheHook) {
  TestDir dir;
  const std::string path = dir.path("f");
  auto file = File::create(path).value();
  ASSERT_TRUE(file.write_all(text_bytes("kept")).has_value());
  // Restored at the end before the assertions, so a failure cannot leave syncs non-durable for
  // later tests.
  set_durable_syncs(false);
  std::atomic<int> syncs{0};
  // Counts every sync, so the third, sync_dir, is the one given EIO.
  set_io_fault_hook([&](IoOp op, std::string_view) { return op == IoOp::Sync && ++syncs == 3 ? EIO : 0; });
  const Status first = file.sync_data();
  const Status second = file.sync();
  const Status third = sync_dir(dir.root());
  set_io_fault_hook({});
  set_durable_syncs(true);
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(third.error().to_string().find("Input/output error"), std::string::npos);
  // All three syncs reached the hook even though none had to be durable.
  EXPECT_EQ(syncs.load(), 3);
  EXPECT_EQ(read_file(path).value(), text_bytes("kept"));
}

// list_dir names both files and directories; its order is not given, so the names are sorted
// before comparing.
TEST(File, ListDirNamesEveryEntryButDotAndDotDot) {
  TestDir dir;
  ASSERT_TRUE(File::create(dir.path("a")).has_value());
  ASSERT_TRUE(create_dirs(dir.path("b")).has_value());
  auto names = list_dir(dir.root()).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A missing directory is an Io error, not an empty list.
  EXPECT_EQ(list_dir(dir.path("none")).error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace nimbrook::util

namespace nimbrook::util {
namespace {

// Lists a directory through std::filesystem, apart from the code under test, sorted, so tests can
// show that no temporary file remains.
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
  // 100003 bytes with a marker at the end, so a read that stopped early would lose the last bytes.
  std::string big(100000, 'x');
  big += "end";
  ASSERT_TRUE(write_file_atomic(dir.path("f"), text_bytes(big)).has_value());
  EXPECT_EQ(read_regular_file(dir.path("f")).value(), big);
  ASSERT_TRUE(File::create(dir.path("empty")).has_value());
  // An empty file reads as an empty string, not an error.
  EXPECT_EQ(read_regular_file(dir.path("empty")).value(), "");

  // These errors carry only the system's text or the refusal, without an operation or a path.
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
  // Run apart from the test thread so that a read that waits on the FIFO can be caught.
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
  ASSERT_TRUE(replace_file(path, text_bytes("one")).has_value());
  // Longer contents come before the short "3", so leftover bytes of the old file would show in the
  // read below.
  ASSERT_TRUE(replace_file(path, text_bytes("two, longer")).has_value());
  ASSERT_TRUE(replace_file(path, text_bytes("3")).has_value());
  EXPECT_EQ(read_regular_file(path).value(), "3");
  // Only the target may stay in the directory: no temporary file.
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.csv"});
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TestDir dir;
  const std::string path = dir.path("out.csv");
  ASSERT_TRUE(replace_file(path, text_bytes("old contents")).has_value());

  // The write of the new contents fails part-way.
  auto replaced = [&] {
    // The limit lives only inside this lambda, so it has ended before the checks below read and
    // list the directory.
    FileSizeLimit limit(16);
    return replace_file(path, text_bytes(std::string(1000, 'n')));
  }();

  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_regular_file(path).value(), "old contents");
  // The temporary file from the failed write was removed.
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.csv"});
}

TEST(ReplaceFile, RefusesATargetThatIsNotARegularFile) {
  TestDir dir;
  ASSERT_TRUE(create_dirs(dir.path("sub")).has_value());
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Both a directory and a FIFO must be refused, with the operation named "replace".
  for (const std::string& path : {dir.path("sub"), fifo}) {
    auto replaced = replace_file(path, text_bytes("x"));
    ASSERT_FALSE(replaced.has_value()) << path;
    EXPECT_EQ(replaced.error().to_string(), "io error: replace " + path + ": not a regular file");
  }
  struct stat st;
  // lstat checks the FIFO itself: it was not replaced by a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"fifo", "sub"}));
}

TEST(RealWriteTarget, FollowsLinksAndResolvesTheDirectoryOfANewFile) {
  TestDir dir;
  // Expectations are built from the resolved root, so they match whatever links lie above the test
  // directory.
  const std::string root = real_path(dir.root()).value();
  ASSERT_TRUE(create_dirs(dir.path("a/b")).has_value());
  ASSERT_TRUE(replace_file(dir.path("a/b/file"), text_bytes("x")).has_value());
  ASSERT_EQ(::symlink((root + "/a/b/file").c_str(), dir.path("link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a/b").c_str(), dir.path("dirlink").c_str()), 0);

  // A link to a file resolves to the file it points at.
  EXPECT_EQ(real_write_target(dir.path("link")).value(), root + "/a/b/file");
  // The new file does not exist yet: its directory is resolved through the link, and its name is
  // added back.
  EXPECT_EQ(real_write_target(dir.path("dirlink/new.csv")).value(), root + "/a/b/new.csv");
  // The "." and ".." components are resolved away.
  EXPECT_EQ(real_write_target(dir.path("a/../a/b/./new.csv")).value(), root + "/a/b/new.csv");
  // A missing parent cannot be resolved and gives an Io error.
  EXPECT_EQ(real_write_target(dir.path("missing/new.csv")).error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace nimbrook::util
