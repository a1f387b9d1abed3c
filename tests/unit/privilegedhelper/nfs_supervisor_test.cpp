#include "privilegedhelper/nfs_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.hpp"
#include "base/subprocess.hpp"
#include "nfs_fixture.hpp"

namespace quillmere::privilegedhelper {
namespace {

// A process that shows `commandLine` as its command line, as ps prints it.
class Impostor {
 public:
  explicit Impostor(const std::string& commandLine) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/perl", "perl", "-e", "$0 = shift; sleep 60", commandLine.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Impostor() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ManagedNFSProcess, NeedsThePidFileAndTheExactCommandLine) {
  auto dir = TempDir::create("/tmp", "qm-nfsd-pid-").value();
  const std::string pidFile = dir.path() + "/nfsd.pid";
  Impostor managed(kManagedNFSCommandLine);
  Impostor extra(std::string(kManagedNFSCommandLine) + " -x");
  // perl renames itself once it runs; wait until ps shows the name.
  for (int i = 0; i < 200; ++i) {
    auto ps = runCommand(background(), {"/bin/ps", "-p", std::to_string(managed.pid()), "-o", "command="});
    if (ps && trimSpace(ps->out) == kManagedNFSCommandLine) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct Case {
    std::string content;
    pid_t want;
  } cases[] = {
      {" \t" + std::to_string(managed.pid()) + " \n", managed.pid()},
      {std::to_string(extra.pid()) + "\n", 0},
      {"0\n", 0},
      {"-" + std::to_string(managed.pid()), 0},
      {"nfsd", 0},
      {"", 0},
      {std::to_string(managed.pid()) + "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(atomicWriteFile(pidFile, c.content, 0644));
    EXPECT_EQ(managedNFSProcessAt(pidFile), c.want);
  }
  ::unlink(pidFile.c_str());
  EXPECT_EQ(managedNFSProcessAt(pidFile), 0) << "no pid file";
}

TEST(ManagedNFSSupervisor, EveryWayOutIsStatusOneWithItsReason) {
  NFSOpsOverride guard;
  std::atomic<int> lookups{0};
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::function<pid_t(int)> lookup;  // by call number
    std::string message;
  } cases[] = {
      {"server does not start", {"/bin/false"}, [](int) { return 0; }, "start managed nfsd: exit status 1\n"},
      {"server never published",
       {"/bin/true"},
       [](int) { return 0; },
       "managed nfsd did not publish its exact process identity\n"},
      {"server exits later", {"/bin/true"}, [](int n) { return n < 3 ? 4242 : 0; }, "managed nfsd process exited\n"},
      {"server appears late, then exits",
       {"/bin/true"},
       [](int n) { return n >= 2 && n < 4 ? 4242 : 0; },
       "managed nfsd process exited\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookups = 0;
    nfsOps().managedNFSProcess = [&] { return c.lookup(lookups++); };
    SupervisorOptions o;
    o.serverCommand = c.command;
    o.publishPoll = std::chrono::milliseconds(1);
    o.publishLimit = std::chrono::milliseconds(200);
    o.watchPoll = std::chrono::milliseconds(1);
    ::testing::internal::CaptureStderr();
    int status = runManagedNFSSupervisorWith(o);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.message);
  }
}

TEST(ManagedNFSScripts, QuotingKeepsEveryValueOneWord) {
  EXPECT_EQ(posixSingleQuote(""), "''");
  EXPECT_EQ(posixSingleQuote("a b"), "'a b'");
  EXPECT_EQ(posixSingleQuote("it's"), "'it'\"'\"'s'");
  const std::string hostile = "/tmp/x'; touch /tmp/pwned; '$(id)`id`\n";
  for (const auto& script : {renderDarwinManagedNFSAdminScript(hostile, hostile, hostile),
                             renderDarwinManagedNFSStopScript(hostile, hostile, hostile)}) {
    auto r = runCommand(background(), {"/bin/sh", "-n", "-c", script});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_NE(script.find(posixSingleQuote(hostile)), std::string::npos);
    EXPECT_FALSE(script.ends_with("\n"));
    EXPECT_TRUE(script.starts_with("set -e\n"));
  }
  // The prepared private file is checked before anything is installed.
  auto start = renderDarwinManagedNFSAdminScript("/tmp/p", "/tmp/c", "/tmp/l");
  EXPECT_LT(start.find("/sbin/nfsd -F '/tmp/p' checkexports"), start.find("/usr/bin/install"));
}

}  // namespace
}  // namespace quillmere::privilegedhelper
