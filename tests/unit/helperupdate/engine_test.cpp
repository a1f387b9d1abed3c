// The transaction engine against in-memory collaborators that model the running system: which
// version is active, which one runs, what was saved, and in which order everything happened.
#include "helperupdate/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "helperupdate/release_signing.hpp"

namespace hu = quillmere::helperupdate;
using quillmere::background;
using quillmere::Context;
using quillmere::Error;
using quillmere::Result;
using quillmere::Status;

namespace {

constexpr int64_t kNotBefore = 1700000000;
constexpr int64_t kExpiresAt = 1800000000;

// Everything the fakes share: the saved state, the system they act on and the log of calls.
struct World {
  std::optional<hu::State> saved;
  std::vector<hu::State> saves;
  std::vector<std::string> calls;
  std::set<std::string> stored;  // versions whose artifacts are in the store
  std::string active;            // version of the active slot
  std::string running;           // version of the helper job, empty when stopped
  bool locked = false;
  bool armed = false;
  // A label ("Stop", "Save:switching", "Health:1.8") fails the next `count` times it occurs.
  std::map<std::string, std::pair<int, std::string>> failures;
  std::function<void(const std::string&)> onCall;  // runs before each call is acted on

  Status step(const Context& ctx, const std::string& label) {
    calls.push_back(label);
    if (onCall) onCall(label);
    if (auto e = ctx->err()) return quillmere::fail(e);
    auto it = failures.find(label);
    if (it != failures.end() && it->second.first > 0) {
      it->second.first--;
      return quillmere::fail(it->second.second);
    }
    return {};
  }
  void failOn(const std::string& label, const std::string& text, int count = 1) { failures[label] = {count, text}; }
};

class FakeRepository : public hu::Repository {
 public:
  explicit FakeRepository(World& w) : w_(w) {}
  Result<hu::UpdateLock> Lock(const Context& ctx) const override {
    TRY(w_.step(ctx, "Lock"));
    if (w_.locked) return quillmere::fail("lock already held");
    w_.locked = true;
    return hu::UpdateLock(std::function<void()>([&w = w_] { w.locked = false; }));
  }
  Result<hu::State> Read(const Context& ctx) const override {
    TRY(w_.step(ctx, "Read"));
    if (!w_.saved) return quillmere::fail(Error::fromErrno("open state.json", ENOENT));
    return *w_.saved;
  }
  Status Save(const Context& ctx, const hu::State& st) const override {
    EXPECT_TRUE(w_.locked) << "saved without the lock";
    TRY(w_.step(ctx, "Save:" + (st.Transaction ? st.Transaction->Phase : std::string("-"))));
    w_.saved = st;
    w_.saves.push_back(st);
    return {};
  }

 private:
  World& w_;
};

class FakeSlots : public hu::Slots {
 public:
  explicit FakeSlots(World& w) : w_(w) {}
  Status Activate(const Context& ctx, const hu::Version& v) const override {
    TRY(w_.step(ctx, "Activate:" + v.Authorization.Version));
    TRY(Verify(ctx, v));
    w_.active = v.Authorization.Version;
    return {};
  }
  Status Stage(const Context& ctx, const hu::Authorization& a, quillmere::Reader& artifact) const override {
    TRY(w_.step(ctx, "Stage:" + a.Version));
    auto d = TRY(quillmere::copyAndHash(ctx, artifact));
    if (d.sha256 != a.SHA256 || static_cast<int64_t>(d.size) != a.Size)
      return quillmere::fail("helper artifact bytes do not match authorization");
    w_.stored.insert(a.Version);
    return {};
  }
  Status Verify(const Context& ctx, const hu::Version& v) const override {
    TRY(w_.step(ctx, "Verify:" + v.Authorization.Version));
    if (!w_.stored.contains(v.Authorization.Version))
      return quillmere::fail("protected helper version content changed");
    return {};
  }

 private:
  World& w_;
};

class FakeSupervisor : public hu::Supervisor {
 public:
  explicit FakeSupervisor(World& w) : w_(w) {}
  Status Arm(const Context& ctx, const hu::Journal&) const override {
    TRY(w_.step(ctx, "Arm"));
    w_.armed = true;
    return {};
  }
  Status Disarm(const Context& ctx, std::string_view id) const override {
    TRY(w_.step(ctx, "Disarm"));
    if (!hu::validOpaque(id)) return quillmere::fail("invalid helper worker identity");
    w_.armed = false;
    return {};
  }
  Status Health(const Context& ctx, const hu::Version& v, std::string_view nonce) const override {
    TRY(w_.step(ctx, "Health:" + v.Authorization.Version));
    // The helper proves itself only for the transaction's own nonce and only as what is running.
    if (!w_.saved || !w_.saved->Transaction || w_.saved->Transaction->Nonce != nonce)
      return quillmere::fail("health nonce mismatch");
    if (w_.running != v.Authorization.Version) return quillmere::fail("helper version mismatch");
    return {};
  }
  Status Start(const Context& ctx) const override {
    TRY(w_.step(ctx, "Start"));
    w_.running = w_.active;
    return {};
  }
  Status Stop(const Context& ctx) const override {
    TRY(w_.step(ctx, "Stop"));
    w_.running.clear();
    return {};
  }

 private:
  World& w_;
};

struct Release {
  hu::Version version;
  std::string bytes;
};

struct Fixture {
  hu::SigningKey key = *hu::GenerateSigningKey();
  hu::Policy policy;
  World w;
  FakeRepository repo{w};
  FakeSlots slots{w};
  FakeSupervisor supervisor{w};
  Release old = release(7);
  Release next = release(8);

  Fixture() {
    policy.PublicKey.data = key.publicKey;
    policy.Product = "quillmere";
    policy.Platform = "darwin";
    policy.Architecture = "arm64";
    policy.ABI = 1;
    policy.Capabilities = hu::ReleaseCapabilities("darwin");
    policy.Users = {"501"};

    hu::State st;
    st.Schema = 1;
    st.Sequence = 7;
    st.Current = old.version;
    w.saved = st;
    w.stored.insert("1.7");
    w.active = w.running = "1.7";
  }

  Release release(uint64_t sequence) const {
    Release r;
    r.bytes = "helper executable " + std::to_string(sequence);
    hu::ReleaseOptions o;
    o.version = "1." + std::to_string(sequence);
    o.sequence = sequence;
    o.capabilities = {"background_update_v1"};
    o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
    o.notBefore = kNotBefore;
    o.expiresAt = kExpiresAt;
    auto id = *hu::IdentifyBytes(r.bytes);
    r.version.Authorization = hu::MakeAuthorization(o, id);
    r.version.Envelope = *hu::SignAuthorization(key.seed, r.version.Authorization);
    return r;
  }

  hu::Engine engine() {
    auto e = hu::New(policy, repo, slots, supervisor,
                     [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNotBefore + 10)); });
    EXPECT_TRUE(e);
    return *e;
  }

  Result<hu::Journal> prepare(const Release& r) {
    quillmere::StringReader reader(r.bytes);
    auto j = engine().Prepare(background(), r.version.Envelope, reader);
    EXPECT_FALSE(w.locked) << "lock not released";
    return j;
  }
  Status run(const std::string& id, const std::string& worker = "worker-1") {
    auto s = engine().RunWorker(background(), id, worker);
    EXPECT_FALSE(w.locked) << "lock not released";
    return s;
  }
  // A staged transaction of `next`, with the log cleared.
  hu::Journal staged() {
    auto j = prepare(next);
    EXPECT_TRUE(j) << j.error().message();
    w.calls.clear();
    w.saves.clear();
    return j ? *j : hu::Journal{};
  }
  const hu::Journal& journal() const { return *w.saved->Transaction; }
  std::vector<std::string> savedPhases() const {
    std::vector<std::string> out;
    for (const auto& s : w.saves) out.push_back(s.Transaction ? s.Transaction->Phase : "-");
    return out;
  }
};

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

using Phases = std::vector<std::string>;

TEST(EngineNew, BudgetBounds) {
  Fixture f;
  using std::chrono::seconds;
  struct Row {
    std::chrono::nanoseconds given;
    std::chrono::nanoseconds want;
    std::string err;
  } rows[] = {
      {seconds(0), seconds(120), ""},
      {seconds(-5), seconds(120), ""},
      {seconds(30), seconds(30), ""},
      {seconds(600), seconds(600), ""},
      {seconds(601), seconds(0), "helper update budget excessive"},
  };
  for (const auto& r : rows) {
    auto e = hu::New(f.policy, f.repo, f.slots, f.supervisor, {}, r.given);
    EXPECT_EQ(errText(e), r.err) << r.given.count();
    if (e) {
      EXPECT_EQ(e->budget(), r.want);
    }
  }
}

TEST(EngineOpaque, IdentifierForms) {
  struct Row {
    std::string id;
    bool valid;
  } rows[] = {
      {"a", true},      {std::string(128, 'f'), true},
      {"Az09-_", true}, {std::string(129, 'f'), false},
      {"", false},      {"abc.def", false},
      {"a b", false},   {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& r : rows) EXPECT_EQ(hu::validOpaque(r.id), r.valid) << r.id;
}

TEST(EnginePrepare, FreshTransactionIsStagedSavedThenArmed) {
  Fixture f;
  auto j = f.prepare(f.next);
  ASSERT_TRUE(j) << j.error().message();

  EXPECT_EQ(f.w.calls, (Phases{"Lock", "Read", "Verify:1.7", "Stage:1.8", "Save:staged", "Arm"}));
  EXPECT_TRUE(f.w.armed);
  EXPECT_EQ(j->Phase, "staged");
  EXPECT_EQ(j->Transaction.size(), 48u);
  EXPECT_EQ(j->Nonce.size(), 48u);
  EXPECT_NE(j->Transaction, j->Nonce);
  EXPECT_EQ(j->Previous, f.old.version);
  EXPECT_EQ(j->Candidate, f.next.version);

  const hu::State& st = *f.w.saved;
  EXPECT_EQ(st.Sequence, 8u);
  EXPECT_EQ(st.Current, f.old.version);
  EXPECT_EQ(st.Transaction, *j);

  // A fresh journal carries none of the keys that only a worker run fills in.
  std::string text = quillmere::json::encode(*j);
  for (const char* key : {"\"worker_attempts\"", "\"worker_identity\"", "\"failure\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  EXPECT_EQ(text.rfind("{\"schema\":1,\"transaction\":\"", 0), 0u) << text;
}

TEST(EnginePrepare, RetryOfTheStagedIntent) {
  const std::string inProgress = "helper update already in progress; request is not an untouched staged intent";
  struct Row {
    std::string name;
    std::function<void(Fixture&, hu::State&)> change;
    bool useOther;  // send another release's envelope
    std::string err;
  } rows[] = {
      {"identical and untouched", {}, false, ""},
      {"attempt counted", [](Fixture&, hu::State& s) { s.Transaction->WorkerAttempts = 1; }, false, inProgress},
      {"worker identity set", [](Fixture&, hu::State& s) { s.Transaction->WorkerIdentity = "w"; }, false, inProgress},
      {"worker owned", [](Fixture&, hu::State& s) { s.Transaction->Phase = "worker_owned"; }, false, inProgress},
      {"another envelope", {}, true, inProgress},
      {"sequence moved", [](Fixture&, hu::State& s) { s.Sequence = 9; }, false, inProgress},
      {"current replaced", [](Fixture& f, hu::State& s) { s.Current = f.release(6).version; }, false, inProgress},
      {"bad transaction id", [](Fixture&, hu::State& s) { s.Transaction->Transaction = "a.b"; }, false, inProgress},
      {"bad nonce", [](Fixture&, hu::State& s) { s.Transaction->Nonce = ""; }, false,
       "invalid helper recovery journal"},
      {"tampered candidate", [](Fixture&, hu::State& s) { s.Transaction->Candidate.Authorization.Size++; }, false,
       "helper recovery authorization invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    hu::Journal first = f.staged();
    f.w.armed = false;
    if (r.change) r.change(f, *f.w.saved);
    hu::State before = *f.w.saved;

    Release other = f.release(9);
    hu::Envelope env = r.useOther ? other.version.Envelope : f.next.version.Envelope;
    quillmere::StringReader reader(f.next.bytes);
    auto j = f.engine().Prepare(background(), env, reader);
    EXPECT_EQ(errText(j), r.err);
    // Nothing is staged or saved on this path.
    EXPECT_TRUE(f.w.saves.empty());
    for (const auto& c : f.w.calls) EXPECT_NE(c.rfind("Stage", 0), 0u) << c;
    EXPECT_EQ(*f.w.saved, before);
    if (r.err.empty()) {
      EXPECT_EQ(j->Transaction, first.Transaction);
      EXPECT_EQ(j->Nonce, first.Nonce);
      EXPECT_TRUE(f.w.armed);
    } else {
      EXPECT_FALSE(f.w.armed);
    }
  }
}

TEST(EnginePrepare, Refusals) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string err;
    Phases calls;
  } rows[] = {
      {"state schema",
       [](Fixture& f) { f.w.saved->Schema = 2; },
       "helper installation state invalid",
       {"Lock", "Read"}},
      {"no state",
       [](Fixture& f) { f.w.saved.reset(); },
       "open state.json: No such file or directory",
       {"Lock", "Read"}},
      {"lock", [](Fixture& f) { f.w.failOn("Lock", "lock wait ended"); }, "lock wait ended", {"Lock"}},
      {"sequence floor after a rollback",
       [](Fixture& f) {
         f.w.saved->Sequence = 8;
         hu::Journal j;
         j.Phase = "rolled_back";
         f.w.saved->Transaction = j;
       },
       "helper update sequence or version invalid",
       {"Lock", "Read"}},
      {"previous release damaged",
       [](Fixture& f) { f.w.stored.erase("1.7"); },
       "protected helper version content changed",
       {"Lock", "Read", "Verify:1.7"}},
      {"stage",
       [](Fixture& f) { f.w.failOn("Stage:1.8", "stage refused"); },
       "stage refused",
       {"Lock", "Read", "Verify:1.7", "Stage:1.8"}},
      {"save",
       [](Fixture& f) { f.w.failOn("Save:staged", "disk full"); },
       "disk full",
       {"Lock", "Read", "Verify:1.7", "Stage:1.8", "Save:staged"}},
      {"arm",
       [](Fixture& f) { f.w.failOn("Arm", "launchctl refused"); },
       "launchctl refused",
       {"Lock", "Read", "Verify:1.7", "Stage:1.8", "Save:staged", "Arm"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    r.setup(f);
    EXPECT_EQ(errText(f.prepare(f.next)), r.err);
    EXPECT_EQ(f.w.calls, r.calls);
    EXPECT_FALSE(f.w.armed);
  }
}

TEST(EnginePrepare, ArmingFailureLeavesTheStagedJournalForTheRetry) {
  Fixture f;
  f.w.failOn("Arm", "launchctl refused");
  ASSERT_FALSE(f.prepare(f.next));
  ASSERT_TRUE(f.w.saved->Transaction);
  EXPECT_EQ(f.journal().Phase, "staged");
  auto again = f.prepare(f.next);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Transaction, f.journal().Transaction);
  EXPECT_TRUE(f.w.armed);
}

TEST(EngineWorker, ForwardPathCommits) {
  Fixture f;
  hu::Journal j = f.staged();
  ASSERT_TRUE(f.run(j.Transaction, "w-1"));

  EXPECT_EQ(f.savedPhases(), (Phases{"staged", "worker_owned", "stopping", "switching", "verifying", "committed"}));
  EXPECT_EQ(f.w.calls, (Phases{"Lock", "Read", "Save:staged", "Verify:1.7", "Verify:1.8", "Save:worker_owned", "Arm",
                               "Save:stopping", "Stop", "Save:switching", "Activate:1.8", "Verify:1.8",
                               "Save:verifying", "Start", "Health:1.8", "Save:committed", "Disarm"}));
  const hu::State& st = *f.w.saved;
  EXPECT_EQ(st.Current, f.next.version);
  EXPECT_EQ(st.Previous, f.old.version);
  EXPECT_EQ(st.Sequence, 8u);
  EXPECT_EQ(f.journal().WorkerAttempts, 1u);
  EXPECT_EQ(f.journal().WorkerIdentity, "w-1");
  EXPECT_EQ(f.journal().Failure, "");
  EXPECT_EQ(f.w.running, "1.8");
  EXPECT_FALSE(f.w.armed);

  // A later run of the finished transaction only disarms and counts nothing.
  f.w.calls.clear();
  f.w.saves.clear();
  f.w.armed = true;
  ASSERT_TRUE(f.run(j.Transaction));
  EXPECT_EQ(f.w.calls, (Phases{"Lock", "Read", "Disarm"}));
  EXPECT_TRUE(f.w.saves.empty());
  EXPECT_FALSE(f.w.armed);
}

// A forward step fails: before "stopping" is saved the error is returned as is; after it the
// previous release is brought back, and a failing rollback step leaves "recovery_required".
TEST(EngineWorker, ForwardFailures) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fail;  // label, text
    std::string err;
    std::string phase;
    std::string failure;
    std::string running;
    bool armed;
  } rows[] = {
      // Prepare armed the job; nothing has changed yet, so it stays armed for the next run.
      {"attempt save", {{"Save:staged", "disk full"}}, "disk full", "staged", "", "1.7", true},
      {"owned save", {{"Save:worker_owned", "disk full"}}, "disk full", "staged", "", "1.7", true},
      {"re-arm", {{"Arm", "launchctl refused"}}, "launchctl refused", "worker_owned", "", "1.7", true},
      {"stopping save", {{"Save:stopping", "disk full"}}, "disk full", "worker_owned", "", "1.7", true},
      {"stop", {{"Stop", "stop refused"}}, "stop failed: stop refused", "rolled_back", "stop failed", "1.7", false},
      {"switching save",
       {{"Save:switching", "disk full"}},
       "switch journal failed: disk full",
       "rolled_back",
       "switch journal failed",
       "1.7",
       false},
      {"activation",
       {{"Activate:1.8", "bad slot"}},
       "activation failed: bad slot",
       "rolled_back",
       "activation failed",
       "1.7",
       false},
      {"verifying save",
       {{"Save:verifying", "disk full"}},
       "verification journal failed: disk full",
       "rolled_back",
       "verification journal failed",
       "1.7",
       false},
      {"start",
       {{"Start", "job refused"}},
       "candidate start failed: job refused",
       "rolled_back",
       "candidate start failed",
       "1.7",
       false},
      {"health",
       {{"Health:1.8", "not healthy"}},
       "candidate health failed: not healthy",
       "rolled_back",
       "candidate health failed",
       "1.7",
       false},
      {"commit save",
       {{"Save:committed", "disk full"}},
       "commit journal failed: disk full",
       "rolled_back",
       "commit journal failed",
       "1.7",
       false},
      {"rollback health",
       {{"Health:1.8", "not healthy"}, {"Health:1.7", "old not healthy"}},
       "candidate health failed: not healthy\nold not healthy",
       "recovery_required",
       "candidate health failed",
       "1.7",
       true},
      {"rollback activation and its save",
       {{"Start", "job refused"}, {"Activate:1.7", "old slot bad"}, {"Save:recovery_required", "disk full"}},
       "candidate start failed: job refused\nold slot bad\ndisk full",
       "rolling_back",
       "candidate start failed",
       "",
       true},
      {"rolling back save",
       {{"Health:1.8", "not healthy"}, {"Save:rolling_back", "disk full"}},
       "candidate health failed: not healthy\ndisk full",
       "verifying",
       "",
       "1.8",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    hu::Journal j = f.staged();
    for (const auto& [label, text] : r.fail) f.w.failOn(label, text);
    EXPECT_EQ(errText(f.run(j.Transaction)), r.err);
    EXPECT_EQ(f.journal().Phase, r.phase);
    EXPECT_EQ(f.journal().Failure, r.failure);
    EXPECT_EQ(f.w.running, r.running);
    EXPECT_EQ(f.w.armed, r.armed);
    EXPECT_EQ(f.w.saved->Sequence, 8u) << "the sequence is never lowered";
    if (r.phase == "rolled_back") {
      EXPECT_EQ(f.w.saved->Current, f.old.version);
      EXPECT_EQ(f.w.active, "1.7");
      // The state's previous version stays what the forward path left.
      if (r.name == "commit save") {
        EXPECT_EQ(f.w.saved->Previous, f.old.version);
      } else {
        EXPECT_FALSE(f.w.saved->Previous);
      }
    }
  }
}

TEST(EngineWorker, RollbackAfterAForwardFailureGetsAFreshBudget) {
  Fixture f;
  hu::Journal j = f.staged();
  auto [ctx, cancel] = quillmere::withCancel(background());
  // The caller gives up while the candidate is asked for its health.
  f.w.onCall = [&, cancel = cancel](const std::string& label) {
    if (label == "Health:1.8") cancel();
  };
  auto s = f.engine().RunWorker(ctx, j.Transaction, "w");
  EXPECT_EQ(errText(s), "candidate health failed: context canceled");
  EXPECT_EQ(f.journal().Phase, "rolled_back");
  EXPECT_EQ(f.w.running, "1.7");
  EXPECT_FALSE(f.w.locked);
}

// A run that finds a journal left half way rolls back with the same nonce; terminal phases are
// only disarmed.
TEST(EngineWorker, InterruptedTransactions) {
  const Phases halfWay = {"worker_owned", "stopping",          "switching",    "verifying",
                          "rolling_back", "recovery_required", "no such phase"};
  const Phases rollbackCalls = {"Lock",  "Read",         "Save:staged", "Verify:1.7", "Verify:1.8", "Save:rolling_back",
                                "Stop",  "Activate:1.7", "Verify:1.7",  "Start",      "Health:1.7", "Save:rolled_back",
                                "Disarm"};
  for (const auto& phase : halfWay) {
    SCOPED_TRACE(phase);
    Fixture f;
    hu::Journal j = f.staged();
    // As a crashed run left it: the candidate active and running.
    f.w.saved->Transaction->Phase = phase;
    f.w.saved->Transaction->WorkerAttempts = 1;
    f.w.saved->Transaction->WorkerIdentity = "w-0";
    f.w.active = f.w.running = "1.8";
    ASSERT_TRUE(f.run(j.Transaction)) << phase;
    Phases calls = f.w.calls;
    calls[2] = "Save:staged";  // the attempt save carries the phase found
    EXPECT_EQ(f.w.calls[2], "Save:" + phase);
    EXPECT_EQ(calls, rollbackCalls);
    EXPECT_EQ(f.journal().Phase, "rolled_back");
    EXPECT_EQ(f.journal().Failure, "interrupted update recovered");
    EXPECT_EQ(f.journal().WorkerAttempts, 2u);
    EXPECT_EQ(f.journal().Nonce, j.Nonce);
    EXPECT_EQ(f.w.saved->Current, f.old.version);
    EXPECT_EQ(f.w.running, "1.7");
    EXPECT_FALSE(f.w.armed);
  }
  for (std::string phase : {"committed", "rolled_back"}) {
    SCOPED_TRACE(phase);
    Fixture f;
    hu::Journal j = f.staged();
    f.w.saved->Transaction->Phase = phase;
    f.w.saved->Transaction->WorkerAttempts = 3;
    f.w.failOn("Disarm", "bootout failed");
    EXPECT_EQ(errText(f.run(j.Transaction)), "bootout failed");
    EXPECT_EQ(f.w.calls, (Phases{"Lock", "Read", "Disarm"}));
    EXPECT_TRUE(f.w.saves.empty());
  }
}

TEST(EngineWorker, Refusals) {
  const std::string invalidId = "invalid helper worker identity";
  struct Row {
    std::string name;
    std::string id;  // "" for the staged transaction
    std::string worker;
    std::function<void(Fixture&)> setup;
    std::string err;
    bool saves;
  } rows[] = {
      {"129-character id", std::string(129, 'a'), "w", {}, invalidId, false},
      {"dotted id", "abc.def", "w", {}, invalidId, false},
      {"empty worker", "", "", {}, invalidId, false},
      {"multi-byte worker", "", "w\xc3\xa9", {}, invalidId, false},
      {"another transaction", std::string(48, 'a'), "w", {}, "helper recovery journal does not match", false},
      {"no journal", "", "w", [](Fixture& f) { f.w.saved->Transaction.reset(); },
       "helper recovery journal does not match", false},
      {"fourth run", "", "w", [](Fixture& f) { f.w.saved->Transaction->WorkerAttempts = 3; },
       "helper recovery retry budget exhausted", false},
      {"journal schema", "", "w", [](Fixture& f) { f.w.saved->Transaction->Schema = 2; },
       "invalid helper recovery journal", true},
      {"previous sequence 0", "", "w", [](Fixture& f) { f.w.saved->Transaction->Previous.Authorization.Sequence = 0; },
       "invalid helper recovery journal", true},
      {"candidate not newer", "", "w", [](Fixture& f) { f.w.saved->Transaction->Candidate = f.release(7).version; },
       "invalid helper recovery journal", true},
      {"dotted nonce", "", "w", [](Fixture& f) { f.w.saved->Transaction->Nonce = "a.b"; },
       "invalid helper recovery journal", true},
      {"candidate record differs from its envelope", "", "w",
       [](Fixture& f) { f.w.saved->Transaction->Candidate.Authorization.Capabilities.clear(); },
       "helper recovery authorization invalid", true},
      {"previous signed by another key", "", "w",
       [](Fixture& f) {
         Fixture other;
         f.w.saved->Transaction->Previous = other.old.version;
       },
       "helper recovery authorization invalid", true},
      {"candidate artifact damaged", "", "w", [](Fixture& f) { f.w.stored.erase("1.8"); },
       "protected helper version content changed", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    hu::Journal j = f.staged();
    if (r.setup) r.setup(f);
    hu::State before = *f.w.saved;
    auto s = f.run(r.id.empty() ? j.Transaction : r.id, r.worker);
    EXPECT_EQ(errText(s), r.err);
    EXPECT_EQ(f.w.saves.size(), r.saves ? 1u : 0u);
    if (!r.saves) {
      EXPECT_EQ(*f.w.saved, before);
    }
    if (r.err == invalidId) {
      EXPECT_TRUE(f.w.calls.empty()) << "nothing is touched for a malformed identity";
    }
    // Nothing on the running system was touched.
    EXPECT_EQ(f.w.running, "1.7");
    EXPECT_EQ(f.w.active, "1.7");
  }
  // The retry budget is the exported value itself, so the worker command can recognise it.
  Fixture f;
  hu::Journal j = f.staged();
  f.w.saved->Transaction->WorkerAttempts = 3;
  auto s = f.run(j.Transaction);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(hu::ErrRecoveryRetryBudget));
}

TEST(EngineWorker, ThreeRunsAtMost) {
  Fixture f;
  hu::Journal j = f.staged();
  // Every run dies at the candidate's health check and its rollback's: three counted runs.
  f.w.failOn("Health:1.8", "not healthy", 100);
  f.w.failOn("Health:1.7", "old not healthy", 100);
  for (uint32_t n = 1; n <= 3; n++) {
    EXPECT_FALSE(f.run(j.Transaction));
    EXPECT_EQ(f.journal().WorkerAttempts, n);
    EXPECT_EQ(f.journal().Phase, "recovery_required");
  }
  f.w.saves.clear();
  auto s = f.run(j.Transaction);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(hu::ErrRecoveryRetryBudget));
  EXPECT_TRUE(f.w.saves.empty());
  EXPECT_EQ(f.journal().Failure, "interrupted update recovered");

  // After a rollback, the same release can never be prepared again.
  Fixture g;
  hu::Journal k = g.staged();
  g.w.failOn("Health:1.8", "not healthy");
  ASSERT_FALSE(g.run(k.Transaction));
  ASSERT_EQ(g.journal().Phase, "rolled_back");
  EXPECT_EQ(errText(g.prepare(g.next)), "helper update sequence or version invalid");
}

}  // namespace
