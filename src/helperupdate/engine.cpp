// The update transaction engine: Prepare in the daemon or the enrollment command, RunWorker in the
// recovery worker, both under the store's update lock for their whole run.
#include "helperupdate/engine.hpp"

#include "base/crypto.hpp"

namespace quillmere::helperupdate {

const Error ErrRecoveryRetryBudget = Error::sentinel("helper recovery retry budget exhausted");

namespace {

constexpr std::string_view interruptedReason = "interrupted update recovered";

std::chrono::system_clock::time_point unixTime(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

bool terminal(std::string_view phase) {
  return phase == PhaseCommitted || phase == PhaseRolledBack;
}

bool validOpaque(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!okChar) return false;
  }
  return true;
}

Result<Engine> New(helperupdate::Policy policy, const Repository& repo, const Slots& slots,
                   const Supervisor& supervisor, WallClock clock, std::chrono::nanoseconds budget) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  if (budget <= std::chrono::nanoseconds::zero()) budget = defaultEngineBudget;
  if (budget > maxEngineBudget) return fail("helper update budget excessive");
  return Engine(std::move(policy), repo, slots, supervisor, std::move(clock), budget);
}

Status validateRecoveryJournal(const Context& ctx, const helperupdate::Policy& policy, const Slots& slots,
                               const Journal& j) {
  if (j.Schema != 1 || !validOpaque(j.Nonce) || j.Previous.Authorization.Sequence == 0 ||
      j.Candidate.Authorization.Sequence <= j.Previous.Authorization.Sequence) {
    return fail("invalid helper recovery journal");
  }
  for (const Version* v : {&j.Previous, &j.Candidate}) {
    // Each version is judged as of its own start, so an expired release can still be rolled back to.
    const Authorization& a = v->Authorization;
    auto verified = policy.Verify(v->Envelope, a.Sequence - 1, unixTime(a.NotBefore));
    if (!verified || *verified != a) return fail("helper recovery authorization invalid");
    TRY(slots.Verify(ctx, *v));
  }
  return ok();
}

Status Engine::validateJournal(const Context& ctx, const Journal& j) const {
  return validateRecoveryJournal(ctx, policy_, *slots_, j);
}

Status Engine::validateStagedRetry(const Context& ctx, const State& st, const Envelope& envelope) const {
  const Journal& j = *st.Transaction;
  bool untouched = st.Schema == 1 && j.Phase == PhaseStaged && j.WorkerAttempts == 0 && j.WorkerIdentity.empty() &&
                   validOpaque(j.Transaction) && st.Sequence == j.Candidate.Authorization.Sequence &&
                   envelope == j.Candidate.Envelope && st.Current == j.Previous;
  if (!untouched) return fail("helper update already in progress; request is not an untouched staged intent");
  return validateJournal(ctx, j);
}

Result<Journal> Engine::Prepare(const Context& parent, const Envelope& envelope, Reader& artifact) const {
  auto [ctx, cancel] = withTimeout(parent, budget_);
  ScopedCancel cancelOnExit(cancel);

  UpdateLock lock = TRY(repo_->Lock(ctx));
  State st = TRY(repo_->Read(ctx));
  if (st.Schema != 1) return fail("helper installation state invalid");

  if (st.Transaction && !terminal(st.Transaction->Phase)) {
    // Only a retry of the same request: arm again, stage and save nothing.
    TRY(validateStagedRetry(ctx, st, envelope));
    TRY(supervisor_->Arm(ctx, *st.Transaction));
    return *st.Transaction;
  }

  Authorization verified = TRY(policy_.Verify(envelope, st.Sequence, clock_()));
  // The release to fall back to must be intact before anything starts.
  TRY(slots_->Verify(ctx, st.Current));
  TRY(slots_->Stage(ctx, verified, artifact));

  Journal j;
  j.Schema = 1;
  j.Phase = std::string(PhaseStaged);
  j.Transaction = TRY(randomID());
  j.Nonce = TRY(randomID());
  j.Previous = st.Current;
  j.Candidate.Authorization = std::move(verified);
  j.Candidate.Envelope = envelope;

  st.Sequence = j.Candidate.Authorization.Sequence;
  st.Transaction = j;
  TRY(repo_->Save(ctx, st));
  // An arming failure leaves the saved "staged" journal; the identical request arms it again.
  TRY(supervisor_->Arm(ctx, j));
  return j;
}

Status Engine::advance(const Context& ctx, State& st, std::string_view phase) const {
  st.Transaction->Phase = std::string(phase);
  return repo_->Save(ctx, st);
}

Status Engine::RunWorker(const Context& parent, std::string_view transaction, std::string_view worker) const {
  if (!validOpaque(transaction) || !validOpaque(worker)) return fail("invalid helper worker identity");

  auto [ctx, cancel] = withTimeout(parent, budget_);
  ScopedCancel cancelOnExit(cancel);
  UpdateLock lock = TRY(repo_->Lock(ctx));
  State st = TRY(repo_->Read(ctx));

  if (!st.Transaction || st.Transaction->Transaction != transaction)
    return fail("helper recovery journal does not match");
  Journal& j = *st.Transaction;
  const std::string id = j.Transaction;

  // A run that was interrupted after its last save only has the disarm left.
  if (terminal(j.Phase)) return supervisor_->Disarm(ctx, id);

  // The attempt is persisted before anything else happens, so at most three runs ever act.
  if (j.WorkerAttempts >= maxWorkerAttempts) return fail(ErrRecoveryRetryBudget);
  j.WorkerAttempts++;
  TRY(repo_->Save(ctx, st));

  TRY(validateJournal(ctx, j));

  if (j.Phase != PhaseStaged) return rollback(ctx, st, interruptedReason);

  j.WorkerIdentity = std::string(worker);
  j.Phase = std::string(PhaseWorkerOwned);
  TRY(repo_->Save(ctx, st));
  TRY(supervisor_->Arm(ctx, j));
  // Until "stopping" is saved nothing on the running system has changed: no rollback before it.
  TRY(advance(ctx, st, PhaseStopping));

  if (auto s = supervisor_->Stop(ctx); !s) return rollbackFresh(ctx, st, "stop failed", s.error());
  if (auto s = advance(ctx, st, PhaseSwitching); !s) return rollbackFresh(ctx, st, "switch journal failed", s.error());
  if (auto s = slots_->Activate(ctx, j.Candidate); !s) return rollbackFresh(ctx, st, "activation failed", s.error());
  if (auto s = advance(ctx, st, PhaseVerifying); !s)
    return rollbackFresh(ctx, st, "verification journal failed", s.error());
  if (auto s = supervisor_->Start(ctx); !s) return rollbackFresh(ctx, st, "candidate start failed", s.error());
  if (auto s = supervisor_->Health(ctx, j.Candidate, j.Nonce); !s)
    return rollbackFresh(ctx, st, "candidate health failed", s.error());

  st.Previous = j.Previous;
  st.Current = j.Candidate;
  j.Phase = std::string(PhaseCommitted);
  if (auto s = repo_->Save(ctx, st); !s) return rollbackFresh(ctx, st, "commit journal failed", s.error());
  return supervisor_->Disarm(ctx, id);
}

Status Engine::rollbackFresh(const Context& ctx, State& st, std::string_view reason, Error cause) const {
  // The rollback gets the full budget again, even when the forward path used it up or the caller
  // gave up.
  auto [fresh, cancel] = withTimeout(withoutCancel(ctx), budget_);
  ScopedCancel cancelOnExit(cancel);
  Error forward = Error::wrap(std::string(reason), std::move(cause));
  auto rolled = rollback(fresh, st, reason);
  return fail(Error::join({forward, rolled ? Error() : rolled.error()}));
}

Status Engine::rollback(const Context& ctx, State& st, std::string_view reason) const {
  Journal& j = *st.Transaction;
  j.Phase = std::string(PhaseRollingBack);
  j.Failure = std::string(reason);
  TRY(repo_->Save(ctx, st));

  if (auto s = supervisor_->Stop(ctx); !s) return recoveryFailed(ctx, st, s.error());
  if (auto s = slots_->Activate(ctx, j.Previous); !s) return recoveryFailed(ctx, st, s.error());
  if (auto s = supervisor_->Start(ctx); !s) return recoveryFailed(ctx, st, s.error());
  if (auto s = supervisor_->Health(ctx, j.Previous, j.Nonce); !s) return recoveryFailed(ctx, st, s.error());

  // The state's previous version is left as the forward path left it.
  st.Current = j.Previous;
  j.Phase = std::string(PhaseRolledBack);
  TRY(repo_->Save(ctx, st));
  return supervisor_->Disarm(ctx, j.Transaction);
}

Status Engine::recoveryFailed(const Context& ctx, State& st, Error cause) const {
  st.Transaction->Phase = std::string(PhaseRecoveryRequired);
  auto saved = repo_->Save(ctx, st);
  return fail(Error::join({std::move(cause), saved ? Error() : saved.error()}));
}

}  // namespace quillmere::helperupdate
