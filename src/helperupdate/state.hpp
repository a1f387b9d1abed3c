// The content of the protected store's state.json: the current and previous versions and the
// write-ahead journal of the update transaction, with the phases of that journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "helperupdate/authorization.hpp"

namespace quillmere::helperupdate {

// Phase of an update transaction; "committed" and "rolled_back" are terminal.
using Phase = std::string;
inline constexpr std::string_view PhaseStaged = "staged";
inline constexpr std::string_view PhaseWorkerOwned = "worker_owned";
inline constexpr std::string_view PhaseStopping = "stopping";
inline constexpr std::string_view PhaseSwitching = "switching";
inline constexpr std::string_view PhaseVerifying = "verifying";
inline constexpr std::string_view PhaseCommitted = "committed";
inline constexpr std::string_view PhaseRollingBack = "rolling_back";
inline constexpr std::string_view PhaseRolledBack = "rolled_back";
inline constexpr std::string_view PhaseRecoveryRequired = "recovery_required";

// The write-ahead record of one update transaction.
struct Journal {
  uint32_t WorkerAttempts = 0;  // omitted when 0
  int64_t Schema = 0;
  std::string Transaction;
  std::string Nonce;
  ::quillmere::helperupdate::Phase Phase;
  Version Previous;
  Version Candidate;
  std::string WorkerIdentity;  // omitted when empty
  std::string Failure;         // omitted when empty

  template <class V>
  void jsonFields(V& v) {
    v("worker_attempts", WorkerAttempts, json::OmitEmpty);
    v("schema", Schema);
    v("transaction", Transaction);
    v("nonce", Nonce);
    v("phase", Phase);
    v("previous", Previous);
    v("candidate", Candidate);
    v("worker_identity", WorkerIdentity, json::OmitEmpty);
    v("failure", Failure, json::OmitEmpty);
  }
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The content of state.json.
struct State {
  int64_t Schema = 0;
  uint64_t Sequence = 0;
  Version Current;
  std::optional<Version> Previous;     // omitted when absent
  std::optional<Journal> Transaction;  // omitted when absent

  template <class V>
  void jsonFields(V& v) {
    v("schema", Schema);
    v("sequence", Sequence);
    v("current", Current);
    v("previous", Previous, json::OmitEmpty);
    v("transaction", Transaction, json::OmitEmpty);
  }
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace quillmere::helperupdate
