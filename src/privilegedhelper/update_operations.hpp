// The self-update service on the socket: helper_update_prepare hands the helper a signed release
// and opens a transaction, helper_update_status reports its phase, and helper_update_health lets
// the recovery worker make the candidate prove it is exactly the release being installed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/store.hpp"
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

inline constexpr std::string_view OpHelperUpdatePrepare = "helper_update_prepare";
inline constexpr std::string_view OpHelperUpdateStatus = "helper_update_status";
inline constexpr size_t kMaxSourcePathBytes = 4096;

// The request of helper_update_prepare.
struct UpdatePreparePayload {
  helperupdate::Envelope Envelope;
  std::string SourcePath;
  template <class V>
  void jsonFields(V& v) {
    v("envelope", Envelope);
    v("source_path", SourcePath);
  }
};

// The answer of helper_update_prepare and helper_update_status; empty keys are left out.
struct UpdateStatusPayload {
  std::string Transaction;
  std::string Phase;
  std::string Failure;
  template <class V>
  void jsonFields(V& v) {
    v("transaction", Transaction, json::OmitEmpty);
    v("phase", Phase, json::OmitEmpty);
    v("failure", Failure, json::OmitEmpty);
  }
};

// The health answer for the transaction in the store's journal, from this very process.
Message updateHealth(const Context& ctx, const helperupdate::ProtectedStore& store, const Message& request);

// A source path must be absolute and at most 4096 bytes.
bool sourcePathValid(std::string_view path);

}  // namespace quillmere::privilegedhelper
