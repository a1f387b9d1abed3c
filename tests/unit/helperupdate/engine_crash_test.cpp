// Crashes of the update transaction, for real: a child process prepares an update over a real
// protected store with real app bundles and runs the recovery worker, and is killed with SIGKILL
// right after one save of the journal or one step of the supervisor or the slots. Fresh processes
// then do what the system would do next (the client repeats its request where nothing was armed,
// the armed recovery job runs the worker again), and every point must end committed or rolled
// back, disarmed, with the store intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::testsupport {
namespace {

using namespace quillmere::helperupdate;

constexpr std::string_view workerIdentity = "recovery-worker";

// Where to die: right after the `occurrence`-th step called `label` ("Save:staged", "Stop", ...).
struct KillPoint {
  std::string label;
  int occurrence = 0;
};

// Counts the steps of one process and kills it at the chosen one.
class KillSwitch {
 public:
  explicit KillSwitch(std::optional<KillPoint> at) : at_(std::move(at)) {}
  void after(const std::string& label) {
    int n = ++seen_[label];
    if (at_ && at_->label == label && at_->occurrence == n) {
      ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
  }

 private:
  std::optional<KillPoint> at_;
  std::map<std::string, int> seen_;
};

// The running system, in files outside the store so that it outlives a killed process:
// `running` holds the digest of the version the helper job runs (empty while stopped), `armed`
// the transaction of the loaded recovery job, `sick-<digest>` marks a version that never proves
// healthy and `sick-once-<digest>` one that fails its next health check.
struct SystemDir {
  std::string dir;
  std::string file(const std::string& name) const { return dir + "/" + name; }
  std::string read(const std::string& name) const { return readFile(file(name)).value_or(""); }
  bool exists(const std::string& name) const { return ::access(file(name).c_str(), F_OK) == 0; }
  Status write(const std::string& name, const std::string& data) const {
    return atomicWriteFile(file(name), data, 0600);
  }
  void remove(const std::string& name) const { ::unlink(file(name).c_str()); }
};

class CrashingRepository final : public Repository {
 public:
  CrashingRepository(const Repository& inner, KillSwitch& k) : inner_(inner), k_(k) {}
  Result<UpdateLock> Lock(const Context& ctx) const override { return inner_.Lock(ctx); }
  Result<State> Read(const Context& ctx) const override { return inner_.Read(ctx); }
  Status Save(const Context& ctx, const State& st) const override {
    auto s = inner_.Save(ctx, st);
    k_.after("Save:" + (st.Transaction ? st.Transaction->Phase : std::string("-")));
    return s;
  }

 private:
  const Repository& inner_;
  KillSwitch& k_;
};

class CrashingSlots final : public Slots {
 public:
  CrashingSlots(const Slots& inner, KillSwitch& k) : inner_(inner), k_(k) {}
  Status Activate(const Context& ctx, const Version& v) const override {
    auto s = inner_.Activate(ctx, v);
    k_.after("Activate");
    return s;
  }
  Status Stage(const Context& ctx, const Authorization& a, Reader& r) const override {
    auto s = inner_.Stage(ctx, a, r);
    k_.after("Stage");
    return s;
  }
  Status Verify(const Context& ctx, const Version& v) const override { return inner_.Verify(ctx, v); }

 private:
  const Slots& inner_;
  KillSwitch& k_;
};

// A supervisor whose every step is visible in the system directory.
class FileSupervisor final : public Supervisor {
 public:
  FileSupervisor(const ProtectedStore& store, SystemDir sys, KillSwitch& k) : store_(store), sys_(sys), k_(k) {}

  Status Arm(const Context&, const Journal& j) const override {
    auto s = sys_.write("armed", j.Transaction);
    k_.after("Arm");
    return s;
  }
  Status Disarm(const Context& ctx, std::string_view id) const override {
    Status s = validOpaque(id) ? CleanupTransactionArtifacts(ctx, store_, id) : fail("invalid helper worker identity");
    if (s) sys_.remove("armed");
    k_.after("Disarm");
    return s;
  }
  Status Health(const Context&, const Version& v, std::string_view nonce) const override {
    auto s = health(v, nonce);
    k_.after("Health");
    return s;
  }
  Status Start(const Context&) const override {
    // The job runs whatever the store's active slot holds.
    auto active = store_.ActiveVersion();
    Status s = active ? sys_.write("running", active->Authorization.SHA256) : fail(active.error());
    k_.after("Start");
    return s;
  }
  Status Stop(const Context&) const override {
    auto s = sys_.write("running", "");
    k_.after("Stop");
    return s;
  }

 private:
  Status health(const Version& v, std::string_view nonce) const {
    const std::string& sha = v.Authorization.SHA256;
    if (sys_.read("running") != sha) return fail("another helper answers");
    // The helper answers from its own reading of the store.
    auto st = store_.Read(background());
    if (!st || !st->Transaction || st->Transaction->Nonce != nonce) return fail("health nonce refused");
    if (sys_.exists("sick-" + sha)) return fail("helper unhealthy");
    if (sys_.exists("sick-once-" + sha)) {
      sys_.remove("sick-once-" + sha);
      return fail("helper unhealthy once");
    }
    return ok();
  }

  const ProtectedStore& store_;
  SystemDir sys_;
  KillSwitch& k_;
};

// One process of the system: optionally the client's prepare request, then the recovery worker
// as launchd runs it while the recovery job stays armed.
int runProcess(const std::string& storePath, const SystemDir& sys, const SignedRelease& release, bool prepare,
               std::optional<KillPoint> at) {
  KillSwitch k(std::move(at));
  auto store = NewProtectedStore(storePath);
  if (!store) return 10;
  auto policy = store->Policy();
  if (!policy) return 11;
  CrashingRepository repo(*store, k);
  CrashingSlots slots(*store, k);
  FileSupervisor supervisor(*store, sys, k);
  auto engine = New(*policy, repo, slots, supervisor);
  if (!engine) return 12;
  if (prepare) {
    StringReader reader(release.bytes);
    (void)engine->Prepare(background(), release.version.Envelope, reader);
  }
  // launchd restarts the worker after every unsuccessful run; the worker command ends the retries
  // with a successful exit once the budget is used up.
  for (int run = 0; run < 5 && sys.exists("armed"); run++) {
    auto s = engine->RunWorker(background(), sys.read("armed"), workerIdentity);
    if (s || s.error().is(ErrRecoveryRetryBudget)) break;
  }
  return 0;
}

enum class Path { Healthy, SickCandidate, SickCandidateAndOldOnce };

struct Row {
  Path path;
  std::optional<KillPoint> kill;
  bool repeatPrepare;  // the client must repeat its request, which arms
  std::string phase;
  std::string failure;
};

const std::string interrupted = "interrupted update recovered";

class EngineCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("/tmp", "qm-crash-");
    ASSERT_TRUE(t) << t.error().message();
    outer_ = std::move(*t);
    storePath_ = outer_.path() + "/store";
    sys_.dir = outer_.path() + "/system";
    ASSERT_EQ(::mkdir(storePath_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sys_.dir.c_str(), 0700), 0);
    old_ = signer_.make(7, LayoutAppBundle, outer_.path());
    next_ = signer_.make(8, LayoutAppBundle, outer_.path());

    auto store = NewProtectedStore(storePath_);
    ASSERT_TRUE(store) << store.error().message();
    StringReader reader(old_.bytes);
    auto s = Enroll(background(), *store, old_.version.Envelope.Authorization.data,
                    old_.version.Envelope.Signature.data, reader, signer_.policy());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(sys_.write("running", old_.version.Authorization.SHA256));
  }

  // Runs one process to its end, or to its death at the kill point.
  void process(bool prepare, std::optional<KillPoint> at) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(runProcess(storePath_, sys_, next_, prepare, at));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (at) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "kill point " << at->label << "#" << at->occurrence << " not reached (status " << status << ")";
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }

  State state() {
    auto store = NewProtectedStore(storePath_);
    EXPECT_TRUE(store);
    auto st = store->Read(background());
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(State{});
  }

  ReleaseSigner signer_;
  TempDir outer_;
  std::string storePath_;
  SystemDir sys_;
  SignedRelease old_, next_;
};

TEST_F(EngineCrashTest, EveryKillPointEndsCommittedOrRolledBack) {
  using P = Path;
  const std::string committed = "committed", rolledBack = "rolled_back";
  const Row rows[] = {
      // The forward path of a healthy candidate.
      {P::Healthy, std::nullopt, false, committed, ""},
      {P::Healthy, KillPoint{"Stage", 1}, true, committed, ""},
      {P::Healthy, KillPoint{"Save:staged", 1}, true, committed, ""},
      {P::Healthy, KillPoint{"Arm", 1}, false, committed, ""},
      {P::Healthy, KillPoint{"Save:staged", 2}, false, committed, ""},
      {P::Healthy, KillPoint{"Save:worker_owned", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Arm", 2}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Save:stopping", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Stop", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Save:switching", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Activate", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Save:verifying", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Start", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Health", 1}, false, rolledBack, interrupted},
      {P::Healthy, KillPoint{"Save:committed", 1}, false, committed, ""},
      {P::Healthy, KillPoint{"Disarm", 1}, false, committed, ""},
      // A candidate that never proves healthy: the rollback path.
      {P::SickCandidate, std::nullopt, false, rolledBack, "candidate health failed"},
      {P::SickCandidate, KillPoint{"Health", 1}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Save:rolling_back", 1}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Stop", 2}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Activate", 2}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Start", 2}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Health", 2}, false, rolledBack, interrupted},
      {P::SickCandidate, KillPoint{"Save:rolled_back", 1}, false, rolledBack, "candidate health failed"},
      {P::SickCandidate, KillPoint{"Disarm", 1}, false, rolledBack, "candidate health failed"},
      // The previous release fails its first health check too: "recovery_required", then again.
      {P::SickCandidateAndOldOnce, std::nullopt, false, rolledBack, interrupted},
      {P::SickCandidateAndOldOnce, KillPoint{"Health", 2}, false, rolledBack, interrupted},
      {P::SickCandidateAndOldOnce, KillPoint{"Save:recovery_required", 1}, false, rolledBack, interrupted},
      {P::SickCandidateAndOldOnce, KillPoint{"Save:recovery_required", 2}, false, rolledBack, interrupted},
      {P::SickCandidateAndOldOnce, KillPoint{"Save:rolling_back", 2}, false, rolledBack, interrupted},
      {P::SickCandidateAndOldOnce, KillPoint{"Health", 3}, false, rolledBack, interrupted},
  };

  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(r.path) << ", kill after "
                                      << (r.kill ? r.kill->label + "#" + std::to_string(r.kill->occurrence)
                                                 : std::string("nothing")));
    TearDown();
    SetUp();
    const std::string oldSha = old_.version.Authorization.SHA256, newSha = next_.version.Authorization.SHA256;
    if (r.path != P::Healthy) {
      ASSERT_TRUE(sys_.write("sick-" + newSha, ""));
    }
    if (r.path == P::SickCandidateAndOldOnce) {
      ASSERT_TRUE(sys_.write("sick-once-" + oldSha, ""));
    }

    uint64_t sequence = state().Sequence;
    auto noLowering = [&] {
      uint64_t now = state().Sequence;
      EXPECT_GE(now, sequence) << "the state's sequence was lowered";
      sequence = now;
    };

    process(true, r.kill);
    if (HasFatalFailure()) return;
    noLowering();

    // What the system does next: with nothing armed the client repeats its identical request.
    State st = state();
    bool nothingArmed = !sys_.exists("armed");
    bool repeat = !st.Transaction || (st.Transaction->Phase == PhaseStaged && nothingArmed);
    EXPECT_EQ(repeat, r.repeatPrepare);
    if (repeat) {
      EXPECT_TRUE(nothingArmed);
    }
    process(repeat, std::nullopt);
    if (HasFatalFailure()) return;
    noLowering();

    st = state();
    ASSERT_TRUE(st.Transaction);
    const Journal& j = *st.Transaction;
    EXPECT_EQ(j.Phase, r.phase);
    EXPECT_EQ(j.Failure, r.failure);
    EXPECT_GE(j.WorkerAttempts, 1u);
    EXPECT_LE(j.WorkerAttempts, 3u);
    EXPECT_EQ(st.Sequence, 8u);
    EXPECT_FALSE(sys_.exists("armed")) << "recovery job still armed";
    EXPECT_EQ(j.Previous, old_.version);
    const SignedRelease& current = r.phase == "committed" ? next_ : old_;
    EXPECT_EQ(st.Current, current.version);
    EXPECT_EQ(sys_.read("running"), current.version.Authorization.SHA256) << "the current release is not running";

    // The store verifies, its active slot is the current release, and the previous release is
    // intact for a later rollback.
    auto store = NewProtectedStore(storePath_);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->Verify(background(), st.Current));
    EXPECT_TRUE(store->Verify(background(), old_.version));
    if (st.Previous) {
      EXPECT_TRUE(store->Verify(background(), *st.Previous));
    }
    auto active = store->ActiveVersion();
    ASSERT_TRUE(active) << active.error().message();
    EXPECT_EQ(*active, st.Current);
  }
}

}  // namespace
}  // namespace quillmere::testsupport
