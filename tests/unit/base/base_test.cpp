#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "unit/base/test_io.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

TempDir makeTempDir() {
  auto t = TempDir::create("/tmp", "qm-base-test-");
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : TempDir();
}

// --- Error -------------------------------------------------------------------------------------

TEST(Error, WrapsPrintTextAndCauseInTheirOrder) {
  const Error cause = Error::make("disk full");
  EXPECT_EQ(Error::wrap("write state", cause).message(), "write state: disk full");
  EXPECT_EQ(Error::wrap("save", Error::wrap("write state", cause)).message(), "save: write state: disk full");
  EXPECT_EQ(Error::wrapBefore(cause, "while saving").message(), "disk full: while saving");
  EXPECT_EQ(Error::wrap("only text", Error()).message(), "only text");
  EXPECT_EQ(Error::fromErrno("open /x", ENOENT).message(), "open /x: No such file or directory");
  EXPECT_EQ(Error::wrap("load", Error::fromErrno("open /x", EACCES)).message(), "load: open /x: Permission denied");

  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
  EXPECT_EQ(fmt::format("{} / {}", Error(), cause), "<nil> / disk full");
}

TEST(Error, JoinSeparatesTextsByLineFeedsAndSkipsNoErrors) {
  const Error a = Error::make("write failed"), b = Error::make("close failed");
  EXPECT_EQ(Error::join({a, Error(), b}).message(), "write failed\nclose failed");
  EXPECT_EQ(joinErrors({a, Error::wrap("rollback", b)}).message(), "write failed\nrollback: close failed");
  EXPECT_EQ(Error::wrap("step", Error::join({a, b})).message(), "step: write failed\nclose failed");
  EXPECT_FALSE(Error::join({}));
  EXPECT_FALSE(Error::join({Error(), Error()}));
  EXPECT_EQ(Error::join({Error(), a}).message(), "write failed");
}

TEST(Error, IsFindsSentinelsThroughWrapsAndJoinsByIdentity) {
  const Error sentinel = Error::sentinel("helper recovery retry budget exhausted");
  const Error deep =
      Error::wrap("worker", Error::join({Error::make("other"), Error::wrapBefore(sentinel, "after rollback")}));
  EXPECT_TRUE(sentinel.is(sentinel));
  EXPECT_TRUE(deep.is(sentinel));
  EXPECT_TRUE(Error::join({Error::make("x"), sentinel}).is(sentinel));
  EXPECT_FALSE(deep.is(Error::sentinel("helper recovery retry budget exhausted")));  // same text, other error
  EXPECT_FALSE(Error::make("other").is(sentinel));
  EXPECT_FALSE(deep.is(Error()));
  EXPECT_FALSE(Error().is(sentinel));
  EXPECT_TRUE(Error::wrap("ctx", ErrCanceled).is(ErrCanceled));
  EXPECT_FALSE(Error::wrap("ctx", ErrCanceled).is(ErrDeadlineExceeded));
}

TEST(Error, ErrnumIsFoundThroughWrapsAndJoins) {
  EXPECT_EQ(Error::make("x").errnum(), 0);
  EXPECT_EQ(Error::fromErrno("open", ENOENT).errnum(), ENOENT);
  EXPECT_EQ(Error::wrap("read config", Error::fromErrno("open", EACCES)).errnum(), EACCES);
  EXPECT_EQ(Error::wrapBefore(Error::fromErrno("open", EACCES), "late").errnum(), EACCES);
  EXPECT_EQ(Error::join({Error::make("plain"), Error::fromErrno("rename", EXDEV)}).errnum(), EXDEV);
  EXPECT_TRUE(isNotExist(Error::wrap("load", Error::fromErrno("open", ENOENT))));
  EXPECT_FALSE(isNotExist(Error::fromErrno("open", EACCES)));
}

// --- Context -----------------------------------------------------------------------------------

TEST(Context, CancelReachesEveryDescendantAndNothingAbove) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  auto [sibling, cancelSibling] = withCancel(parent);
  static const int key = 0;
  auto grandchild = withValue(child, &key, 1);

  cancelChild();
  EXPECT_TRUE(child->err().is(ErrCanceled));
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(parent->err().message(), "context canceled");
  EXPECT_TRUE(sibling->err().is(ErrCanceled));
  EXPECT_FALSE(background()->done());

  auto late = withCancel(parent).first;  // a child of a cancelled context starts cancelled
  EXPECT_TRUE(late->done());
}

TEST(Context, DeadlineEndsTheContextAndIsInheritedWhenEarlier) {
  auto [ctx, cancel] = withTimeout(background(), 30ms);
  ScopedCancel sc(cancel);
  EXPECT_FALSE(ctx->done());
  ASSERT_TRUE(ctx->deadline());

  auto [laterChild, c1] = withTimeout(ctx, 1h);
  EXPECT_EQ(laterChild->deadline(), ctx->deadline());
  auto [earlierChild, c2] = withDeadline(ctx, *ctx->deadline() - 10ms);
  EXPECT_LT(*earlierChild->deadline(), *ctx->deadline());

  EXPECT_TRUE(ctx->waitFor(1min));
  EXPECT_TRUE(ctx->err().is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_TRUE(laterChild->err().is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx->pollTimeoutMs(), 0);
  EXPECT_EQ(background()->pollTimeoutMs(), -1);
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellationOrDeadline) {
  static const int key = 0;
  auto [parent, cancel] = withTimeout(background(), 1h);
  auto valued = withValue(parent, &key, std::string("trace-7"));
  auto detached = withoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued->done());
  EXPECT_FALSE(detached->done());
  EXPECT_FALSE(detached->deadline());
  ASSERT_NE(detached->value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached->value(&key)), "trace-7");
  EXPECT_EQ(detached->value(&cancel), nullptr);

  auto [fresh, cancelFresh] = withTimeout(detached, 10ms);  // a fresh budget below the detached one
  EXPECT_TRUE(fresh->waitFor(1min));
  EXPECT_TRUE(fresh->err().is(ErrDeadlineExceeded));
  EXPECT_FALSE(detached->done());
}

TEST(Context, WaitIsInterruptedByCancelFromAnotherThread) {
  auto [parent, cancel] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(child->waitFor(10min));
  // Far below the ten minutes the wait would otherwise last.
  EXPECT_LT(Clock::now() - start, 1min);
  t.join();
  EXPECT_TRUE(child->err().is(ErrCanceled));
  EXPECT_FALSE(background()->waitFor(1ms));
}

TEST(Context, CancelFdBecomesReadableOnCancel) {
  auto [parent, cancel] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  int fd = child->cancelFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child->cancelFd(), fd);  // one descriptor per context
  EXPECT_FALSE(testsupport::readable(fd));
  cancel();
  EXPECT_TRUE(testsupport::readable(fd));

  auto [done, cancelDone] = withCancel(background());
  cancelDone();
  EXPECT_TRUE(testsupport::readable(done->cancelFd()));  // created after the cancel
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = withCancel(background());
  int ran = 0, removed = 0;
  ctx->onCancel([&] { ++ran; });
  auto id = ctx->onCancel([&] { ++removed; });
  ctx->removeCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  ctx->onCancel([&] { ++ran; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 2);

  CancelFunc orphan;
  {
    auto [gone, c] = withCancel(background());
    orphan = c;
  }
  orphan();  // the context is gone: nothing happens
}

// --- fs ----------------------------------------------------------------------------------------

TEST(Fs, AtomicWriteFileReplacesContentAndLeavesNoTemporaryFile) {
  auto dir = makeTempDir();
  const std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(atomicWriteFile(path, "first", 0600));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(atomicWriteFile(path, "second, longer content", 0644));
  EXPECT_EQ(readFile(path).value_or(""), "second, longer content");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"state.json"}));
}

TEST(Fs, AtomicWriteFileRemovesItsTemporaryFileOnFailure) {
  auto dir = makeTempDir();
  // The target is a non-empty directory: everything succeeds up to the rename.
  const std::string target = dir.path() + "/taken";
  ASSERT_TRUE(mkdirAll(target + "/inner", 0700));
  auto s = atomicWriteFile(target, "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("rename " + target), std::string::npos) << s.error().message();
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"taken"}));
  EXPECT_EQ(listDir(target), (std::set<std::string>{"inner"}));

  auto missing = atomicWriteFile(dir.path() + "/no/such/dir/file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST(Fs, CreateExclusiveRefusesAnythingAlreadyThereIncludingLinks) {
  auto dir = makeTempDir();
  const std::string fresh = dir.path() + "/new";
  auto f = createExclusive(fresh, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(writeAll(f->get(), "x"));

  auto again = createExclusive(fresh, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum(), EEXIST);

  const std::string target = dir.path() + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/dangling").c_str()), 0);
  auto viaLink = createExclusive(dir.path() + "/dangling", 0600);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().errnum(), EEXIST);
  EXPECT_FALSE(lstatPath(target)) << "the link's target must not be created";
}

TEST(Fs, ConfinedDirRefusesEveryWayOutAndAllowsWaysInside) {
  auto outside = makeTempDir();
  ASSERT_TRUE(atomicWriteFile(outside.path() + "/secret", "s", 0600));
  ASSERT_TRUE(mkdirAll(outside.path() + "/root/sub", 0700));
  const std::string root = outside.path() + "/root";
  ASSERT_TRUE(atomicWriteFile(root + "/sub/file", "inside", 0600));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/abs-out").c_str()), 0);
  ASSERT_EQ(::symlink("../secret", (root + "/rel-out").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/rel-in").c_str()), 0);
  ASSERT_EQ(::symlink("../sub/file", (root + "/sub/up-in").c_str()), 0);

  auto dir = ConfinedDir::open(root);
  ASSERT_TRUE(dir) << dir.error().message();

  for (const std::string& rel : std::vector<std::string>{"../secret", "sub/../../secret", "rel-out", "abs-out/secret",
                                                         "/etc/hostname", root + "/sub/file"}) {
    auto fd = dir->openBeneath(rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error().errnum(), EXDEV) << rel << ": " << fd.error().message();
  }
  // Nor may lstat describe anything outside, whatever the last name is.
  for (std::string rel : {"..", "sub/../..", "abs-out/secret", "../secret"}) {
    auto st = dir->lstatBeneath(rel);
    ASSERT_FALSE(st) << rel;
    EXPECT_EQ(st.error().errnum(), EXDEV) << rel << ": " << st.error().message();
  }
  auto linkOut = dir->lstatBeneath("rel-out");
  ASSERT_TRUE(linkOut);  // the link itself lies inside and is not followed
  EXPECT_TRUE(S_ISLNK(linkOut->st_mode));
  auto made = dir->mkdirBeneath("../escaped", 0700);
  EXPECT_FALSE(made);
  EXPECT_FALSE(lstatPath(outside.path() + "/escaped"));

  for (std::string rel : {"sub/file", "rel-in/file", "sub/up-in", "./sub/../sub/file"}) {
    auto fd = dir->openBeneath(rel, O_RDONLY);
    ASSERT_TRUE(fd) << rel << ": " << fd.error().message();
    EXPECT_EQ(readAll(fd->get()).value_or(""), "inside") << rel;
  }
  auto st = dir->lstatBeneath("rel-in");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  auto nofollow = dir->openBeneath("rel-in/file", O_RDONLY, 0, RESOLVE_NO_SYMLINKS);
  ASSERT_FALSE(nofollow);
  EXPECT_EQ(nofollow.error().errnum(), ELOOP);
}

TEST(Fs, TempDirAndTempFileCleanUpUnlessReleased) {
  auto outside = makeTempDir();
  const std::string keep = outside.path() + "/keep";
  ASSERT_TRUE(atomicWriteFile(keep, "k", 0600));
  std::string dirPath, filePath, releasedPath;
  {
    auto t = TempDir::create(outside.path(), "work-");
    ASSERT_TRUE(t);
    dirPath = t->path();
    ASSERT_TRUE(mkdirAll(dirPath + "/a/b/c", 0700));
    ASSERT_TRUE(atomicWriteFile(dirPath + "/a/b/c/f", "x", 0600));
    ASSERT_EQ(::chmod((dirPath + "/a/b/c/f").c_str(), 0), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dirPath + "/a/link-out").c_str()), 0);

    auto moved = std::move(*t);  // the moved-from object must not remove anything
    TempDir empty;
    empty = std::move(moved);

    auto f = TempFile::create(outside.path(), ".tmp-", 0640);
    ASSERT_TRUE(f);
    filePath = f->path();
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    auto r = TempFile::create(outside.path(), ".tmp-");
    ASSERT_TRUE(r);
    releasedPath = r->release();
  }
  EXPECT_FALSE(lstatPath(dirPath));
  EXPECT_FALSE(lstatPath(filePath));
  EXPECT_TRUE(lstatPath(releasedPath));
  EXPECT_EQ(readFile(keep).value_or(""), "k") << "a link inside must not be followed";
  EXPECT_TRUE(removeAll(outside.path() + "/missing"));
}

// --- subprocess --------------------------------------------------------------------------------

// True once the process is gone or a zombie.
bool processEnded(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

bool waitEnded(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Subprocess, PassesArgumentsWithoutAShell) {
  const std::string hostile = "$(touch /tmp/qm-injected) `id` ; echo no & | > *";
  auto r = runCommand(background(), {"/usr/bin/printf", "%s|%s", hostile, "two words"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, hostile + "|two words");
  EXPECT_TRUE(r->success());
  EXPECT_FALSE(lstatPath("/tmp/qm-injected"));
}

TEST(Subprocess, SeparatesOutputsAndReportsTheExitStatus) {
  auto r = runCommand(background(), {"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\nmore\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->asError().message(), "exit status 3");

  auto sig = runCommand(background(), {"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->exitCode, -1);
  EXPECT_EQ(sig->termSignal, SIGTERM);
  EXPECT_EQ(sig->asError().message(), "signal: terminated");

  auto missing = runCommand(background(), {"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST(Subprocess, FeedsStandardInput) {
  std::string big(300000, 'x');  // more than a pipe holds
  big += "\nend";
  CommandOptions o;
  o.stdinData = big;
  auto r = runCommand(background(), {"/bin/cat"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, big);

  auto none = runCommand(background(), {"/bin/cat"});  // without input the child reads end of file
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "");
  EXPECT_TRUE(none->success());
}

TEST(Subprocess, ChildThatIgnoresItsInputDoesNotTakeTheCallerDown) {
  CommandOptions o;
  o.stdinData = std::string(4 << 20, 'y');
  auto r = runCommand(background(), {"/bin/sh", "-c", "exec 0<&-; exit 0"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Subprocess, ContextEndKillsTheChildAndItsProcessGroup) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (auto c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto dir = makeTempDir();
    const std::string pidFile = dir.path() + "/pid";
    auto [ctx, cancel] = c.deadline ? withTimeout(background(), 500ms) : withCancel(background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        while (!lstatPath(pidFile)) std::this_thread::sleep_for(5ms);
        cancel();
      });
    }
    auto start = Clock::now();
    auto r = runCommand(ctx, {"/bin/sh", "-c", "sleep 30 & echo $! > " + quoteShell(pidFile) + "; wait"});
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contextError.is(c.deadline ? ErrDeadlineExceeded : ErrCanceled));
    EXPECT_EQ(r->termSignal, SIGKILL);
    EXPECT_FALSE(r->success());
    EXPECT_NE(r->asError().message().find("signal: killed"), std::string::npos);
    EXPECT_LT(took, 20s) << "the child must be killed, not waited for";
    auto pidText = readFile(pidFile);
    ASSERT_TRUE(pidText);
    pid_t grandchild = std::stoi(*pidText);
    EXPECT_TRUE(waitEnded(grandchild)) << "the background sleep in the child's group must be killed too";
    if (!processEnded(grandchild)) ::kill(grandchild, SIGKILL);
  }
  auto [done, cancel] = withCancel(background());
  cancel();
  auto r = runCommand(done, {"/bin/true"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
}

TEST(Subprocess, BackgroundGrandchildHoldingOutputOpenDoesNotHangTheRunner) {
  auto start = Clock::now();
  auto r = runCommand(background(), {"/bin/sh", "-c", "sleep 30 & echo $!; echo done >&2"});
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->err, "done\n");
  pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_FALSE(processEnded(grandchild));
  EXPECT_LT(took, 20s) << "the runner waited for the grandchild";
  ::kill(grandchild, SIGKILL);
}

TEST(Subprocess, RunShellReturnsOutputOrStatusWithStandardError) {
  auto ok = runShell(background(), "printf '%s' \"$((6*7))\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "42");
  auto bad = runShell(background(), "echo '  exports refused  ' >&2; exit 2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exports refused: exit status 2");
  auto quiet = runShell(background(), "exit 1");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "exit status 1");
}

// --- strings -----------------------------------------------------------------------------------

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028\u2029\u205f", "x"},
      {"\u0085\u1680\u2000\u200a\u202fy\u00a0", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes stop the trim
      {"\xc2 x", "\xc2 x"},
      {"x \xe3\x80", "x \xe3\x80"},  // truncated U+3000 at the end is not space
      {"中文 ", "中文"},
      {"\u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(Strings, CleanPathMatchesLexicalCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
      {"/Users/a b/../c/./", "/Users/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << "input: " << in;
}

TEST(Strings, GoQuoteEscapesLikePercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/Users/ann/My Files", R"("/Users/ann/My Files")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s + '\0', R"("\x01\x1f\x7f\x00")"},
      {"é中😀<&>'", "\"é中😀<&>'\""},
      {"\u0085\u00ad\u2028\u200b\ufeff", R"("\u0085\u00ad\u2028\u200b\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\xff\xc3(", R"("\xff\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\uFFFD", "\"\uFFFD\""},
      // Spaces other than the ASCII one, and unassigned code points, are not printable.
      {"a\u00a0b\u3000c", R"("a\u00a0b\u3000c")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuote(in), want) << "input: " << in;
}

TEST(Strings, QuoteShellSurvivesTheShellUnchanged) {
  EXPECT_EQ(quoteShell("it's"), R"('it'"'"'s')");
  EXPECT_EQ(quoteShell(""), "''");
  const std::vector<std::string> values = {
      "",     "plain",      "two words", "it's",    "'",          "''''",       "$(touch /tmp/qm-x)",
      "`id`", "$HOME ${X}", "\\n\\\\",   "a\nb\n",  "\"quoted\"", "!event; ls", "* ? [a]",
      "-n",   "%s %d",      "é 中 😀",    "\t lead", "x'\"'\"'y",  "~root",      "a|b&c>d<e",
  };
  for (const auto& v : values) {
    auto r = runCommand(background(), {"/bin/sh", "-c", "printf %s " + quoteShell(v)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success()) << v << ": " << r->err;
    EXPECT_EQ(r->out, v);
  }
  EXPECT_FALSE(lstatPath("/tmp/qm-x"));
}

TEST(Strings, HexAndPrefix) {
  EXPECT_EQ(hexEncode("\x00\x0f\xab\xff"s), "000fabff");
  EXPECT_TRUE(hasPrefix("/Library/x", "/Library/"));
  EXPECT_FALSE(hasPrefix("/Lib", "/Library/"));
}

// --- crypto ------------------------------------------------------------------------------------

TEST(Crypto, Sha256KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(sha256Hex(in), want);
    Sha256 h;  // fed in uneven pieces
    for (size_t i = 0; i < in.size(); i += 777) h.update(std::string_view(in).substr(i, 777));
    EXPECT_EQ(digestHex(h.finish()), want);
  }
  auto dir = makeTempDir();
  ASSERT_TRUE(atomicWriteFile(dir.path() + "/f", std::string(3 << 20, 'q') + "abc", 0600));  // over several read pieces
  auto d = sha256File(dir.path() + "/f");
  ASSERT_TRUE(d);
  EXPECT_EQ(digestHex(*d), sha256Hex(std::string(3 << 20, 'q') + "abc"));
  auto code = codeIdentityOfFile(dir.path() + "/f");
  ASSERT_TRUE(code);
  EXPECT_EQ(hexEncode(*code), digestHex(*d).substr(0, 40));
  EXPECT_TRUE(isNotExist(sha256File(dir.path() + "/missing").error()));
}

TEST(Crypto, Ed25519Rfc8032FirstVector) {
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pub, "", sig));
  EXPECT_EQ(ed25519PublicFromSeed(seed).value_or(""), pub);
  EXPECT_EQ(ed25519Sign(seed, "").value_or(""), sig);

  EXPECT_FALSE(ed25519Verify(pub, "x", sig));
  std::string flipped = sig;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(ed25519Verify(pub, "", flipped));
  EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), "", sig));
  EXPECT_FALSE(ed25519Verify(pub, "", sig.substr(0, 63)));
}

TEST(Crypto, Ed25519SignVerifyRoundTripAndRandomIdentifiers) {
  auto kp = ed25519Generate();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->publicKey.size(), 32u);
  const std::string msg = "{\"version\":\"0.5.4\"}";
  auto sig = ed25519Sign(kp->privateKey, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(kp->publicKey, msg, *sig));
  EXPECT_FALSE(ed25519Verify(kp->publicKey, msg + " ", *sig));
  auto other = ed25519Generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(ed25519Verify(other->publicKey, msg, *sig));
  EXPECT_FALSE(ed25519Sign("short", msg));

  auto a = randomID(), b = randomID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}"))) << *a;
  EXPECT_NE(*a, *b);
}

// --- log ---------------------------------------------------------------------------------------

TEST(Log, WarnLineHasDateTimeLevelAndMessage) {
  auto dir = makeTempDir();
  testsupport::CapturedStderr cap(dir.path() + "/stderr");
  writeWarnLine("[privhelper] 特权辅助组件已启动");
  cap.restore();
  EXPECT_TRUE(std::regex_match(
      cap.text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN \[privhelper\] 特权辅助组件已启动\n)")))
      << cap.text();
}

TEST(Log, ManyThreadsWriteWholeLines) {
  auto dir = makeTempDir();
  testsupport::CapturedStderr cap(dir.path() + "/stderr");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Long lines as well as short ones, so that a torn write would show.
        writeWarnLine(fmt::format("t{}-{} {}", t, i, std::string(static_cast<size_t>((i % 5) * 3000), 'a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  cap.restore();

  std::istringstream in(cap.text());
  std::set<std::string> seen;
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN )");
  std::string l;
  while (std::getline(in, l)) {
    ASSERT_GT(l.size(), 25u) << l;
    ASSERT_TRUE(std::regex_match(l.substr(0, 25), stamp)) << l.substr(0, 80);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + 25, "t%d-%d %n", &t, &i, &used), 2) << l.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << l.substr(0, 80);
    EXPECT_EQ(l.substr(25 + static_cast<size_t>(used)),
              std::string(static_cast<size_t>((i % 5) * 3000), static_cast<char>('a' + t)))
        << "torn line " << l.substr(0, 80);
    EXPECT_TRUE(seen.insert(fmt::format("{}-{}", t, i)).second) << "duplicate " << l.substr(0, 80);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, LogfGoesThroughTheReplaceableSink) {
  auto saved = logSink();
  std::vector<std::string> got;
  logSink() = [&](std::string_view m) { got.emplace_back(m); };
  logf("[privhelper] {} {}", "x", 3);
  logSink() = saved;
  EXPECT_EQ(got, (std::vector<std::string>{"[privhelper] x 3"}));
}

}  // namespace
}  // namespace quillmere
