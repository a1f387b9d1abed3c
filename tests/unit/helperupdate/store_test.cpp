#include "helperupdate/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "platform/ops.hpp"

namespace hu = quillmere::helperupdate;
using namespace std::chrono_literals;
using quillmere::background;
using quillmere::ErrCanceled;
using quillmere::ErrDeadlineExceeded;
using quillmere::Status;
using quillmere::TempDir;
using quillmere::platform::ops;
using quillmere::platform::OpsOverride;

namespace {

constexpr uid_t kForeignUID = 1234;

// Watches this process's lock attempts for as long as it lives: every attempt that finds the
// lock held by another is counted, and a test can wait for one instead of sleeping.
class RefusedLockAttempts {
 public:
  RefusedLockAttempts() {
    ops().tryLock = [this, inner = ops().tryLock](int fd) -> quillmere::Result<bool> {
      auto got = inner(fd);
      if (got && !*got) {
        std::lock_guard lk(mu_);
        ++refused_;
        cv_.notify_all();
      }
      return got;
    };
  }
  // Returns once at least `n` attempts were refused.
  void waitFor(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return refused_ >= n; });
  }

 private:
  OpsOverride restore_;  // first member: saves the table before the constructor changes it
  std::mutex mu_;
  std::condition_variable cv_;
  int refused_ = 0;
};

std::string tempRoot() {
  return std::filesystem::temp_directory_path().string();
}

void putFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string getFile(const std::string& path) {
  auto d = quillmere::readFile(path);
  return d ? *d : std::string("<") + d.error().message() + ">";
}

std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

hu::State sampleState(uint64_t sequence) {
  hu::State s;
  s.Schema = 1;
  s.Sequence = sequence;
  s.Current.Authorization.Version = "1." + std::to_string(sequence);
  s.Current.Authorization.Sequence = sequence;
  s.Current.Envelope.Authorization.data = "{\"doc\":" + std::to_string(sequence) + "}";
  s.Current.Envelope.Signature.data = std::string(64, '\x07');
  return s;
}

// The error text of a result, empty on success.
template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

// A forked child and the pipes to it: on every way out of a test the pipes are closed and the
// child is killed if still running and reaped, so a failed assertion leaves no process behind.
class ChildGuard {
 public:
  ChildGuard() {
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::abort();
  }
  ~ChildGuard() {
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // Forks; each side keeps only its own pipe ends. Returns true in the child.
  bool fork() {
    pid = ::fork();
    if (pid < 0) std::abort();
    bool child = pid == 0;
    closeEnd(child ? toChild[1] : toChild[0]);
    closeEnd(child ? fromChild[0] : fromChild[1]);
    return child;
  }
  // Waits for the child to end and returns its wait status.
  int wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  pid_t pid = -1;

 private:
  static void closeEnd(int& fd) {
    ::close(fd);
    fd = -1;
  }
};

class ProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store is root-owned; run as root";
    auto d = TempDir::create(tempRoot(), "qm-store-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
    path = dir_.path();
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    auto s = hu::NewProtectedStore(path);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  std::string at(const std::string& name) const { return path + "/" + name; }
  void saveState(uint64_t seq) { ASSERT_TRUE(store.Save(background(), sampleState(seq))); }

  TempDir dir_;
  std::string path;
  hu::ProtectedStore store;
};

}  // namespace

TEST(ProtectedStoreOpen, RelativeOrEmptyPathIsRefusedBeforeAnythingIsTouched) {
  for (std::string p : {"", "relative/store", "./store", "store"}) {
    auto s = hu::NewProtectedStore(p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().message(), "helper storage path must be absolute") << p;
    EXPECT_FALSE(hu::NewEnrollmentStore(p)) << p;
  }
}

TEST_F(ProtectedStoreTest, RootRules) {
  auto other = TempDir::create(tempRoot(), "qm-root-");
  ASSERT_TRUE(other);
  const std::string d = other->path() + "/store";
  const std::string priv = "helper root must be a private directory";
  const std::string owner = "helper root requires authorized root ownership";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
    std::function<uid_t()> effectiveUserID = {};
  };
  const std::vector<Case> cases = {
      {"private root-owned directory", [&] { ::mkdir(d.c_str(), 0700); }, ""},
      {"mode 0750", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0750); }, priv},
      {"mode 0701", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0701); }, priv},
      {"link to a private directory", [&] { ::symlink(path.c_str(), d.c_str()); }, priv},
      {"regular file", [&] { putFile(d, "x"); }, priv},
      {"foreign owner", [&] { ::mkdir(d.c_str(), 0700), ::chown(d.c_str(), kForeignUID, kForeignUID); }, owner},
      {"not running as root", [&] { ::mkdir(d.c_str(), 0700); }, owner, [] { return uid_t{501}; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(quillmere::removeAll(d));
    c.setup();
    OpsOverride scoped;
    if (c.effectiveUserID) ops().effectiveUserID = c.effectiveUserID;
    auto s = hu::NewProtectedStore(d);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.want) << c.name;
    auto e = hu::NewEnrollmentStore(d);
    EXPECT_EQ(e ? std::string() : e.error().message(), c.want) << c.name;
    if (e) {
      EXPECT_TRUE(e->enrollment());
    }
    EXPECT_EQ(errText(hu::validatePrivilegedRoot(d)), c.want) << c.name;
  }
  ASSERT_TRUE(quillmere::removeAll(d));
  auto missing = hu::NewProtectedStore(d);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(quillmere::isNotExist(missing.error()));
}

TEST_F(ProtectedStoreTest, AuthorityIsRevalidatedOnTheSameDirectory) {
  EXPECT_TRUE(store.validateAuthority());
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  EXPECT_EQ(errText(store.validateAuthority()), "helper root must be a private directory");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);

  // The path now names another private directory than the one the handle holds.
  const std::string moved = path + ".moved";
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(errText(store.validateAuthority()), "helper root must be a private directory");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
  EXPECT_TRUE(store.validateAuthority());
}

TEST_F(ProtectedStoreTest, SaveAndReadRoundTrip) {
  auto missing = store.Read(background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(quillmere::isNotExist(missing.error()));

  hu::State s = sampleState(9);
  hu::Journal j;
  j.Schema = 1;
  j.Transaction = std::string(48, 'a');
  j.Nonce = std::string(48, 'b');
  j.Phase = std::string(hu::PhaseStaged);
  j.Previous = s.Current;
  j.Candidate = sampleState(10).Current;
  s.Transaction = j;
  s.Previous = sampleState(8).Current;
  ASSERT_TRUE(store.Save(background(), s));

  auto back = store.Read(background());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  struct stat st {};
  ASSERT_EQ(::lstat(at("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(namesWithPrefix(path, ".write-").empty());
}

TEST(StateJSON, KeysInOrderWithOmissions) {
  hu::State s;
  s.Schema = 1;
  s.Sequence = 3;
  std::string enc = quillmere::json::encode(s);
  EXPECT_EQ(enc.rfind("{\"schema\":1,\"sequence\":3,\"current\":{\"authorization\":{", 0), 0u);
  EXPECT_EQ(enc.find("\"previous\""), std::string::npos);
  EXPECT_EQ(enc.find("\"transaction\""), std::string::npos);

  hu::Journal j;
  j.Schema = 1;
  j.Transaction = "t";
  j.Nonce = "n";
  j.Phase = "staged";
  std::string je = quillmere::json::encode(j);
  EXPECT_EQ(je.rfind("{\"schema\":1,\"transaction\":\"t\",\"nonce\":\"n\",\"phase\":\"staged\",\"previous\":{", 0), 0u);
  EXPECT_EQ(je.find("worker_attempts"), std::string::npos);
  EXPECT_EQ(je.find("worker_identity"), std::string::npos);
  EXPECT_EQ(je.find("failure"), std::string::npos);
  j.WorkerAttempts = 2;
  j.WorkerIdentity = "w";
  j.Failure = "f";
  je = quillmere::json::encode(j);
  EXPECT_EQ(je.rfind("{\"worker_attempts\":2,\"schema\":1,", 0), 0u);
  EXPECT_NE(je.find(",\"worker_identity\":\"w\",\"failure\":\"f\"}"), std::string::npos);
}

// What may stand at the name of a protected file, and what reading it answers.
TEST_F(ProtectedStoreTest, SafeOpenOfTheStateFile) {
  auto outside = TempDir::create(tempRoot(), "qm-outside-");
  ASSERT_TRUE(outside);
  ASSERT_EQ(::chmod(outside->path().c_str(), 0700), 0);
  const std::string good = quillmere::json::encode(sampleState(5));
  const std::string unsafe = "unsafe helper state or artifact";
  const std::string owner = "helper file ownership invalid";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // empty: reads sequence 5
    int errnum = 0;    // when set: the open fails with this error number
  };
  const std::vector<Case> cases = {
      {"regular private file", [&] { putFile(at("state.json"), good); }, ""},
      {"link to a private file inside",
       [&] {
         putFile(at("other.json"), good);
         ::symlink("other.json", at("state.json").c_str());
       },
       unsafe},
      {"absolute link outside",
       [&] {
         putFile(outside->path() + "/state.json", good);
         ::symlink((outside->path() + "/state.json").c_str(), at("state.json").c_str());
       },
       "", EXDEV},
      {"relative link climbing out",
       [&] {
         putFile(outside->path() + "/state.json", good);
         ::symlink(("../" + std::filesystem::path(outside->path()).filename().string() + "/state.json").c_str(),
                   at("state.json").c_str());
       },
       "", EXDEV},
      {"second hard link",
       [&] {
         putFile(at("state.json"), good);
         ::link(at("state.json").c_str(), at("copy.json").c_str());
       },
       owner},
      {"foreign owner",
       [&] {
         putFile(at("state.json"), good);
         ::chown(at("state.json").c_str(), kForeignUID, kForeignUID);
       },
       owner},
      {"group readable", [&] { putFile(at("state.json"), good, 0640); }, owner},
      {"other readable", [&] { putFile(at("state.json"), good, 0604); }, owner},
      {"directory", [&] { ::mkdir(at("state.json").c_str(), 0700); }, unsafe},
      {"fifo", [&] { ::mkfifo(at("state.json").c_str(), 0600); }, unsafe},
      {"trailing value", [&] { putFile(at("state.json"), good + good); }, "trailing helper authorization data"},
      {"schema 2",
       [&] {
         auto s = sampleState(5);
         s.Schema = 2;
         putFile(at("state.json"), quillmere::json::encode(s));
       },
       "helper state schema unsupported"},
  };
  for (const auto& c : cases) {
    for (auto n : {"state.json", "other.json", "copy.json"}) ASSERT_TRUE(quillmere::removeAll(at(n)));
    c.setup();
    auto r = store.Read(background());
    if (c.errnum) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().errnum(), c.errnum) << c.name << ": " << r.error().message();
    } else if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Sequence, 5u) << c.name;
    } else {
      EXPECT_EQ(r ? std::string("read") : r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ProtectedStoreTest, OpenedFileMustStillBeTheNamedOne) {
  putFile(at("state.json"), "{}");
  auto fd = store.openProtected("state.json");
  ASSERT_TRUE(fd) << fd.error().message();
  putFile(at("fresh"), "{}");
  ASSERT_EQ(::rename(at("fresh").c_str(), at("state.json").c_str()), 0);
  EXPECT_EQ(errText(store.verifyFile("state.json", fd->get())), "unsafe helper state or artifact");
}

TEST_F(ProtectedStoreTest, SizeBoundsAtAndOnePast) {
  const std::string state = quillmere::json::encode(sampleState(5));
  putFile(at("state.json"), state + std::string(hu::maxStateBytes - 1 - state.size(), ' '));
  auto r = store.Read(background());
  EXPECT_TRUE(r) << r.error().message();
  putFile(at("state.json"), state + std::string(hu::maxStateBytes - state.size(), ' '));
  EXPECT_EQ(errText(store.Read(background())), "helper state too large");

  hu::Policy p;
  p.Product = "quillmere";
  const std::string policy = quillmere::json::encode(p);
  putFile(at("policy.json"), policy + std::string(hu::maxMetadataBytes - 1 - policy.size(), '\n'));
  auto got = store.Policy();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Product, "quillmere");
  putFile(at("policy.json"), policy + std::string(hu::maxMetadataBytes - policy.size(), '\n'));
  EXPECT_EQ(errText(store.readSmall("policy.json")), "helper protected metadata too large");
  EXPECT_EQ(errText(store.Policy()), "helper protected metadata too large");

  // Writing: an encoding of 524,287 bytes is saved, 524,288 is refused and the old file stays.
  saveState(1);
  hu::State big = sampleState(2);
  size_t base = quillmere::json::encode(big).size() - big.Current.Authorization.Version.size();
  big.Current.Authorization.Version = std::string(hu::maxStateBytes - 1 - base, 'v');
  ASSERT_EQ(quillmere::json::encode(big).size(), hu::maxStateBytes - 1);
  EXPECT_TRUE(store.Save(background(), big));
  EXPECT_TRUE(store.Read(background()));
  const std::string before = getFile(at("state.json"));
  big.Current.Authorization.Version.push_back('v');
  EXPECT_EQ(errText(store.Save(background(), big)), "helper state too large");
  EXPECT_EQ(getFile(at("state.json")), before);
}

TEST_F(ProtectedStoreTest, SchemaTwoIsNeitherWrittenNorRead) {
  saveState(1);
  const std::string before = getFile(at("state.json"));
  hu::State s = sampleState(2);
  s.Schema = 2;
  EXPECT_EQ(errText(store.Save(background(), s)), "helper state schema unsupported");
  EXPECT_EQ(getFile(at("state.json")), before);
  EXPECT_TRUE(namesWithPrefix(path, ".write-").empty());
}

TEST_F(ProtectedStoreTest, DoneContextStopsReadAndSave) {
  saveState(1);
  auto [ctx, cancel] = quillmere::withCancel(background());
  cancel();
  auto r = store.Read(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  auto s = store.Save(ctx, sampleState(2));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrCanceled));
  EXPECT_EQ(store.Read(background())->Sequence, 1u);
}

TEST_F(ProtectedStoreTest, AtomicWriteFailuresLeaveTheOldFileAndNoTemporaryName) {
  ASSERT_TRUE(store.atomicWrite("active", "old", 0600));
  {
    OpsOverride failingFlush;
    ops().fullFlush = [](int) -> Status { return quillmere::fail(quillmere::Error::fromErrno("fsync", EIO)); };
    auto s = store.atomicWrite("active", "new", 0600);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().errnum(), EIO);
  }
  EXPECT_EQ(getFile(at("active")), "old");
  EXPECT_TRUE(namesWithPrefix(path, ".write-").empty());

  // The rename fails when the target is a directory with content.
  ASSERT_EQ(::mkdir(at("slot").c_str(), 0700), 0);
  putFile(at("slot/inner"), "x");
  EXPECT_FALSE(store.atomicWrite("slot", "data", 0600));
  EXPECT_TRUE(namesWithPrefix(path, ".write-").empty());

  ASSERT_TRUE(store.atomicWrite("recovery", "exe", 0700));
  struct stat st {};
  ASSERT_EQ(::lstat(at("recovery").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A writer killed after writing its temporary file but before the rename.
TEST_F(ProtectedStoreTest, CrashBetweenWriteAndRenameKeepsTheOldState) {
  saveState(1);
  const std::string before = getFile(at("state.json"));
  ChildGuard child;
  if (child.fork()) {
    OpsOverride crash;
    ops().fullFlush = [](int) -> Status {
      ::raise(SIGKILL);
      return {};
    };
    (void)store.Save(background(), sampleState(2));
    ::_exit(0);
  }
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(getFile(at("state.json")), before);
  EXPECT_EQ(store.Read(background())->Sequence, 1u);
  auto debris = namesWithPrefix(path, ".write-");
  ASSERT_EQ(debris.size(), 1u);
  EXPECT_EQ(getFile(at(debris[0])), quillmere::json::encode(sampleState(2)));

  // The next write draws a fresh name and succeeds; the debris is never read.
  saveState(3);
  EXPECT_EQ(store.Read(background())->Sequence, 3u);
  EXPECT_EQ(namesWithPrefix(path, ".write-"), debris);
}

TEST_F(ProtectedStoreTest, LockExcludesASecondHolderInTheSameProcess) {
  auto first = store.Lock(background());
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(at("update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  auto [ctx, cancel] = quillmere::withTimeout(background(), 60ms);
  auto second = store.Lock(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrDeadlineExceeded));

  first->unlock();
  EXPECT_FALSE(first->held());
  auto third = store.Lock(background());
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(ProtectedStoreTest, LockContendedByAnotherProcess) {
  ChildGuard child;
  if (child.fork()) {
    auto lk = store.Lock(background());
    char c = lk ? 'L' : 'E';
    (void)!::write(child.fromChild[1], &c, 1);
    (void)!::read(child.toChild[0], &c, 1);  // hold until told
    if (lk) lk->unlock();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(child.fromChild[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  {  // the context ends first: its own error
    auto [ctx, cancel] = quillmere::withTimeout(background(), 100ms);
    auto r = store.Lock(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  }
  {  // cancelled while waiting: the cancel comes once an attempt has been refused
    auto [ctx, cancel] = quillmere::withCancel(background());
    RefusedLockAttempts attempts;
    std::thread canceller([cancel = cancel, &attempts] {
      attempts.waitFor(1);
      cancel();
    });
    auto r = store.Lock(ctx);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled));
  }

  // A waiter returns only after the holder releases.
  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  bool releasedFirst = false;
  RefusedLockAttempts attempts;
  std::thread waiter([&] {
    auto [ctx, cancel] = quillmere::withTimeout(background(), 30s);
    auto r = store.Lock(ctx);
    releasedFirst = released.load();
    acquired = static_cast<bool>(r);
  });
  attempts.waitFor(2);  // the waiter has been refused and polled again
  EXPECT_FALSE(acquired.load());
  released = true;
  c = 'R';
  ASSERT_EQ(::write(child.toChild[1], &c, 1), 1);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(releasedFirst);
  int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProtectedStoreTest, LockFileMustBeSafe) {
  saveState(1);
  const std::string before = getFile(at("state.json"));
  // A link is neither followed nor created through.
  ASSERT_EQ(::symlink("state.json", at("update.lock").c_str()), 0);
  auto r = store.Lock(background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ELOOP);
  ASSERT_EQ(::unlink(at("update.lock").c_str()), 0);
  ASSERT_EQ(::symlink("absent", at("update.lock").c_str()), 0);
  EXPECT_FALSE(store.Lock(background()));
  EXPECT_NE(::access(at("absent").c_str(), F_OK), 0);
  ASSERT_EQ(::unlink(at("update.lock").c_str()), 0);
  EXPECT_EQ(getFile(at("state.json")), before);

  putFile(at("update.lock"), "");
  ASSERT_EQ(::chown(at("update.lock").c_str(), kForeignUID, kForeignUID), 0);
  EXPECT_EQ(errText(store.Lock(background())), "helper file ownership invalid");
}

TEST_F(ProtectedStoreTest, RecoveryVersionAndPath) {
  EXPECT_EQ(store.RecoveryPath(), path + "/recovery");
  ASSERT_EQ(::mkdir(at("recovery.app").c_str(), 0700), 0);
  EXPECT_EQ(store.RecoveryPath(), path + "/recovery.app/Contents/MacOS/quillmere");

  hu::Version v = sampleState(4).Current;
  v.Authorization.Layout = std::string(hu::LayoutExecutable);
  ASSERT_TRUE(store.atomicWrite("recovery.json", quillmere::json::encode(v), 0600));
  auto back = store.RecoveryVersion();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(store.RecoveryPath(), path + "/recovery");
}

TEST(StoreReaders, ContextAndLimit) {
  quillmere::StringReader src("abcdefgh");
  auto [ctx, cancel] = quillmere::withCancel(background());
  quillmere::ContextReader cr(ctx, src);
  char buf[4];
  auto n = cr.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  cancel();
  auto stopped = cr.read(buf, sizeof buf);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrCanceled));

  quillmere::StringReader src2("abcdefgh");
  quillmere::LimitReader lr(src2, 5);
  auto d = quillmere::copyAndHash(background(), lr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 5u);
  EXPECT_EQ(d->sha256, "36bbe50ed96841d10443bcb670d6554f0a34b761be67ec9c4a8ad2c0c44ca42c");  // "abcde"
}

TEST(StoredArtifactName, ByLayout) {
  hu::Authorization a;
  a.SHA256 = std::string(64, 'e');
  a.Layout = std::string(hu::LayoutExecutable);
  EXPECT_EQ(hu::storedArtifactName(a), std::string(64, 'e'));
  a.Layout = std::string(hu::LayoutAppBundle);
  EXPECT_EQ(hu::storedArtifactName(a), std::string(64, 'e') + ".zip");
}
