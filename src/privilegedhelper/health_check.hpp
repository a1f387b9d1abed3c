// The proof that the helper now answering on the helper socket is exactly the release meant to
// run, and that it works: the listening process is root, runs from the release's fixed location,
// is byte-identical to the release, and answers the health question for the transaction's nonce.
// Also the safe opening of a file that a client hands to the helper by path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/update_interfaces.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

inline constexpr std::string_view OpHelperUpdateHealth = "helper_update_health";
// Where launchd runs an app-bundle release from.
inline constexpr std::string_view installedHelperExecutable =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";

// The request of helper_update_health.
struct HealthRequest {
  std::string Nonce;
  template <class V>
  void jsonFields(V& v) {
    v("nonce", Nonce);
  }
};

// The answer of helper_update_health; no key is left out.
struct UpdateHealthPayload {
  std::string Nonce;
  std::string SHA256;
  int64_t ABI = 0;
  bool Canary = false;
  std::vector<std::string> Capabilities;
  template <class V>
  void jsonFields(V& v) {
    v("nonce", Nonce);
    v("sha256", SHA256);
    v("abi", ABI);
    v("canary", Canary);
    v("capabilities", Capabilities);
  }
};

// The proofs about a listening process that come from installed trust: its evidence (start
// identity, code-directory hash) and the byte-for-byte check of its executable against a release.
struct ServerProof {
  std::function<Result<PeerEvidence>(pid_t pid, const std::string& user)> evidence = updatePeerEvidence;
  std::function<Status(const std::string& path, const helperupdate::Authorization&)> runningImage =
      verifyRunningProtectedImage;
};

// The helper's fixed executable for an app-bundle release, the installed store's slot for any
// other.
std::string expectedHelperExecutable(const std::string& installedRoot, const helperupdate::Authorization& a);

// Who is listening: root, at the release's fixed place, the release's bytes, and the same process
// before and after the checks.
Status verifyUpdateServer(int fd, const helperupdate::Version& v, const ServerProof& proof = {});

// One attempt: dial, prove the server, hello, then the health question and its evidence. The
// connection is shut down as soon as the context ends.
Status checkInstalledHelperHealth(const Context& ctx, std::string_view nonce, const helperupdate::Version& v,
                                  const ServerProof& proof = {});

// The health verifier of the update engine: attempts every 200 ms until one succeeds or the
// context ends (then the last attempt's error joined with the context's).
class InstalledHelperHealth final : public helperupdate::HealthVerifier {
 public:
  InstalledHelperHealth() = default;
  explicit InstalledHelperHealth(ServerProof proof) : proof_(std::move(proof)) {}
  Status VerifyHelper(const Context& ctx, const helperupdate::Version& v, std::string_view nonce) const override;

 private:
  ServerProof proof_;
};

// Opens the caller's file read-only (no symbolic link as the last component, closed on exec) and
// accepts it only when the opened file is a regular file with one link, owned by the caller.
Result<UniqueFd> openPeerUpdateSource(const std::string& path, const PeerIdentity& caller);

}  // namespace quillmere::privilegedhelper
