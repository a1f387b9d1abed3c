// The update transaction engine: a write-ahead journal in the protected state and two cooperating
// processes. Prepare proves and stages a release, saves the journal in phase "staged" and arms the
// recovery job; the recovery worker's RunWorker stops the helper, activates and starts the
// candidate, has it prove itself, and commits, or rolls back to the previous release. Every phase
// is saved before the action it names, so a later run can always tell what may have happened.
//
// The engine knows its collaborators only through four small interfaces (update_interfaces.hpp);
// the protected store implements Repository and Slots, the native supervisor Supervisor and
// HealthVerifier.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/state.hpp"
#include "helperupdate/update_interfaces.hpp"

namespace quillmere::helperupdate {

// Returned unwrapped once three worker runs have acted on one journal, so that the worker command
// can recognise it: "helper recovery retry budget exhausted".
extern const Error ErrRecoveryRetryBudget;

// Default and largest time budget of one engine call.
inline constexpr std::chrono::seconds defaultEngineBudget{120};
inline constexpr std::chrono::seconds maxEngineBudget{600};
// Worker runs that may act on one journal.
inline constexpr uint32_t maxWorkerAttempts = 3;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// True for "committed" and "rolled_back".
bool terminal(std::string_view phase);
// 1 to 128 characters, each an ASCII letter, digit, '-' or '_'.
bool validOpaque(std::string_view s);

class Engine {
 public:
  // Proves the release against the policy, stages its artifact, saves a "staged" journal and
  // arms the recovery job; never touches the running helper. An identical request for an
  // untouched staged journal only arms again and returns that journal.
  Result<Journal> Prepare(const Context& ctx, const Envelope& envelope, Reader& artifact) const;
  // One recovery-worker run for the transaction: the forward path for a staged journal, a
  // rollback for one that an earlier run left half way, a disarm for a finished one.
  Status RunWorker(const Context& ctx, std::string_view transaction, std::string_view worker) const;

  const helperupdate::Policy& policy() const { return policy_; }
  std::chrono::nanoseconds budget() const { return budget_; }

 private:
  friend Result<Engine> New(helperupdate::Policy, const Repository&, const Slots&, const Supervisor&, WallClock,
                            std::chrono::nanoseconds);
  Engine(helperupdate::Policy p, const Repository& r, const Slots& s, const Supervisor& v, WallClock c,
         std::chrono::nanoseconds b)
      : policy_(std::move(p)), repo_(&r), slots_(&s), supervisor_(&v), clock_(std::move(c)), budget_(b) {}

  Status advance(const Context& ctx, State& st, std::string_view phase) const;
  Status validateJournal(const Context& ctx, const Journal& j) const;
  Status validateStagedRetry(const Context& ctx, const State& st, const Envelope& envelope) const;
  Status rollbackFresh(const Context& ctx, State& st, std::string_view reason, Error cause) const;
  Status rollback(const Context& ctx, State& st, std::string_view reason) const;
  Status recoveryFailed(const Context& ctx, State& st, Error cause) const;

  helperupdate::Policy policy_;
  const Repository* repo_;
  const Slots* slots_;
  const Supervisor* supervisor_;
  WallClock clock_;
  std::chrono::nanoseconds budget_;
};

// The repository, slots and supervisor must outlive the engine. No clock means the system clock;
// a budget of zero or less means 120 seconds; above 600 seconds fails with "helper update budget
// excessive".
Result<Engine> New(helperupdate::Policy policy, const Repository& repo, const Slots& slots,
                   const Supervisor& supervisor, WallClock clock = {},
                   std::chrono::nanoseconds budget = std::chrono::nanoseconds::zero());

// The journal checks shared by the worker and a staged retry: schema, nonce and sequences, then
// each version's envelope re-verified as of its own start and its stored artifact verified.
Status validateRecoveryJournal(const Context& ctx, const helperupdate::Policy& policy, const Slots& slots,
                               const Journal& j);

}  // namespace quillmere::helperupdate
