#include "base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace quillmere {
namespace {

TempDir makeDir() {
  auto d = TempDir::create(std::filesystem::temp_directory_path().string(), "qm-io-test-");
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string contentOf(const std::string& path) {
  auto d = readFile(path);
  return d ? *d : "<" + d.error().message() + ">";
}

UniqueFd createFile(const std::string& path) {
  auto fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(fd) << fd.error().message();
  return std::move(*fd);
}

// A flush function that counts its calls and fails with `err` when it is set.
struct CountingFlush {
  int calls = 0;
  Error err;
  FlushFn fn() {
    return [this](int fd) -> Status {
      ++calls;
      if (err) return fail(err);
      return fullFlush(fd);
    };
  }
};

TEST(WritableFile, KeepsTheFirstErrorAndJoinsItWithTheCloseError) {
  auto dir = makeDir();
  const std::string path = dir.path() + "/f";
  const Error flushFailed = Error::sentinel("flush failed");
  CountingFlush flush{.err = flushFailed};
  UniqueFd fd = createFile(path);
  const int raw = fd.get();
  WritableFile f(std::move(fd), flush.fn());

  ASSERT_TRUE(f.append("abc"));
  auto s = f.sync();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(flushFailed));
  // Once an error is held nothing more reaches the file or the device.
  auto w = f.append("def");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(flushFailed));
  EXPECT_FALSE(f.sync());
  EXPECT_EQ(flush.calls, 1);
  EXPECT_EQ(contentOf(path), "abc");

  // The close itself fails too (the descriptor is gone): both errors are reported.
  ASSERT_EQ(::close(raw), 0);
  auto c = f.close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(flushFailed));
  EXPECT_EQ(c.error().errnum(), EBADF);
  EXPECT_NE(c.error().message().find("flush failed"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("close"), std::string::npos) << c.error().message();
}

TEST(WritableFile, FinishSkipsTheFlushOnceTheFeedFailedAndFlushesOtherwise) {
  auto dir = makeDir();
  const Error readFailed = Error::sentinel("read failed");
  {
    CountingFlush flush;
    WritableFile f(createFile(dir.path() + "/bad"), flush.fn());
    ASSERT_TRUE(f.append("partial"));
    f.setError(readFailed);
    f.setError(Error::make("a later failure"));  // the first one is kept
    auto s = f.finish();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "read failed");
    EXPECT_EQ(flush.calls, 0);
  }
  {
    CountingFlush flush;
    WritableFile f(createFile(dir.path() + "/good"), flush.fn());
    ASSERT_TRUE(f.append("all"));
    EXPECT_TRUE(f.finish());
    EXPECT_EQ(flush.calls, 1);
    EXPECT_EQ(contentOf(dir.path() + "/good"), "all");
  }
}

// A reader that cancels a context after it has handed out `after` reads.
class CancellingReader : public Reader {
 public:
  CancellingReader(std::string_view data, CancelFunc cancel, int after)
      : inner_(data), cancel_(std::move(cancel)), after_(after) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = inner_.read(buf, n);
    if (++reads_ == after_) cancel_();
    return got;
  }

 private:
  StringReader inner_;
  CancelFunc cancel_;
  int after_;
  int reads_ = 0;
};

TEST(CopyAndHash, ByteLimitAcrossBufferBoundaries) {
  const std::string data = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    uint64_t limit;
    size_t bufSize;
    std::string want;
  };
  const std::vector<Case> cases = {
      {UINT64_MAX, 7, data},
      {21, 4, data},  // one past the end: the whole input
      {20, 3, data},
      {13, 4, data.substr(0, 13)},
      {1, 8, data.substr(0, 1)},
      {0, 8, ""},
  };
  auto dir = makeDir();
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/out";
    WritableFile out(createFile(path), fullFlush);
    StringReader in(data);
    std::vector<char> buf(c.bufSize);
    auto d = copyAndHash(background(), in, &out, c.limit, buf);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(d->size, c.want.size()) << c.limit;
    EXPECT_EQ(d->sha256, sha256Hex(c.want)) << c.limit;
    EXPECT_EQ(contentOf(path), c.want) << c.limit;
  }
}

TEST(CopyAndHash, StopsWithTheContextErrorAndWritesNothingAfterIt) {
  auto dir = makeDir();
  const std::string path = dir.path() + "/out";
  {  // ended before the first read
    auto [ctx, cancel] = withCancel(background());
    cancel();
    WritableFile out(createFile(path), fullFlush);
    StringReader in("abcdef");
    auto d = copyAndHash(ctx, in, &out);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrCanceled));
    EXPECT_TRUE(out.close());
    EXPECT_EQ(contentOf(path), "");
  }
  {  // ended while copying: the chunk read before the cancel is all that was written
    auto [ctx, cancel] = withCancel(background());
    WritableFile out(createFile(path), fullFlush);
    CancellingReader in("abcdefghij", cancel, 1);
    std::vector<char> buf(4);
    auto d = copyAndHash(ctx, in, &out, UINT64_MAX, buf);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrCanceled));
    EXPECT_TRUE(out.close());
    EXPECT_EQ(contentOf(path), "abcd");
  }
}

TEST(CopyAll, CopiesEveryByteWhateverTheBufferAndStopsWithTheContext) {
  const std::string data = "0123456789abcdefghij";
  auto dir = makeDir();
  const std::string path = dir.path() + "/out";
  for (size_t bufSize : {1, 3, 20, 64}) {
    SCOPED_TRACE(bufSize);
    (void)::unlink(path.c_str());
    WritableFile out(createFile(path), fullFlush);
    StringReader in(data);
    std::vector<char> buf(bufSize);
    auto n = copyAll(background(), in, out, buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(*n, data.size());
    EXPECT_EQ(contentOf(path), data);
  }
  // Ended while copying: the chunk read before the cancel is all that was written.
  (void)::unlink(path.c_str());
  auto [ctx, cancel] = withCancel(background());
  WritableFile out(createFile(path), fullFlush);
  CancellingReader in("abcdefghij", cancel, 1);
  std::vector<char> buf(4);
  auto n = copyAll(ctx, in, out, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrCanceled));
  EXPECT_TRUE(out.close());
  EXPECT_EQ(contentOf(path), "abcd");
}

TEST(CopyAndHash, AWriteErrorStopsTheCopyAndIsHeldByTheFile) {
  auto dir = makeDir();
  const std::string path = dir.path() + "/ro";
  ASSERT_TRUE(atomicWriteFile(path, "", 0600));
  auto fd = openFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  WritableFile out(std::move(*fd), fullFlush);
  StringReader in("abc");
  auto d = copyAndHash(background(), in, &out);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().errnum(), EBADF);
  auto c = out.finish();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), d.error().message()) << "the write error is reported once";
}

TEST(BoundedRead, LimitsAndTheTooLargeRule) {
  auto dir = makeDir();
  const std::string path = dir.path() + "/f";
  ASSERT_TRUE(atomicWriteFile(path, std::string(100000, 'x'), 0600));  // more than one read piece
  auto fd = openFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  auto some = readAtMost(fd->get(), 70000);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 70000u);
  auto rest = readAtMost(fd->get(), 1000000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 30000u);

  EXPECT_EQ(readFile(path, 100000).value_or("").size(), 100000u) << "exactly the limit is fine";
  auto big = readFile(path, 99999);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("file too large"), std::string::npos) << big.error().message();
}

TEST(AtomicWriteBeneath, EveryFailureRemovesTheTemporaryName) {
  auto dir = makeDir();
  auto handle = ConfinedDir::open(dir.path());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(atomicWriteBeneath(*handle, "target", "old", 0600, ".tmp-", directDurableOps()));
  const Error injected = Error::sentinel("injected");

  struct Case {
    std::string name;
    int failFlushCall;  // 1: the file's flush, 2: the directory's flush; 0: none
    bool failRename;
    std::string wantContent;
  };
  const std::vector<Case> cases = {
      {"file flush fails", 1, false, "old"},
      {"rename fails", 0, true, "old"},
      {"directory flush fails after the rename", 2, false, "new"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(atomicWriteBeneath(*handle, "target", "old", 0600, ".tmp-", directDurableOps()));
    int flushes = 0;
    DurableOps ops{
        .flush = [&](int fd) -> Status {
          if (++flushes == c.failFlushCall) return fail(injected);
          return fullFlush(fd);
        },
        .rename = [&](const ConfinedDir& d, std::string_view from, std::string_view to) -> Status {
          if (c.failRename) return fail(injected);
          return d.renameBeneath(from, to);
        },
    };
    auto s = atomicWriteBeneath(*handle, "target", "new", 0600, ".tmp-", ops);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().is(injected)) << c.name;
    EXPECT_EQ(contentOf(dir.path() + "/target"), c.wantContent) << c.name;
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"target"}) << c.name;
  }
}

TEST(AtomicWriteFile, WritesThroughALinkedParentDirectory) {
  auto dir = makeDir();
  ASSERT_TRUE(mkdirAll(dir.path() + "/real", 0700));
  ASSERT_EQ(::symlink("real", (dir.path() + "/link").c_str()), 0);
  ASSERT_TRUE(atomicWriteFile(dir.path() + "/link/f", "data", 0640));
  EXPECT_EQ(contentOf(dir.path() + "/real/f"), "data");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/real/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(dir.path() + "/real"), std::set<std::string>{"f"});
}

}  // namespace
}  // namespace quillmere
