// Signed release authorizations, the installed trust policy and the small shared rules of the
// update store: strict JSON reading, the digest form, the capability subset rule, the client-role
// rule and the peer grant test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quillmere::helperupdate {

// Largest stored artifact and largest executable inside an app bundle (512 MiB).
inline constexpr int64_t maxArtifactSize = 536870912;
// Largest signed authorization document.
inline constexpr size_t maxAuthorizationBytes = 65536;
// Bounds of a capability list and of a client allowlist.
inline constexpr size_t maxCapabilities = 32;
inline constexpr size_t maxClients = 32;

inline constexpr std::string_view LayoutExecutable = "helper-executable-v1";
inline constexpr std::string_view LayoutAppBundle = "helper-app-bundle-v1";
inline constexpr std::string_view ComponentPrivilegedHelper = "privileged-helper";
inline constexpr std::string_view RoleDaemon = "daemon";
inline constexpr std::string_view RoleUpdateManager = "update-manager";
// A client user meaning any account listed in the policy's Users.
inline constexpr std::string_view InstalledUser = "installed-user";

// One grant to a client program. Every key is always written.
struct ClientRole {
  std::string Role;     // "daemon" or "update-manager"
  std::string User;     // decimal user id or "installed-user"
  std::string ImageID;  // 40 hex digits (either case) or 64 lower-case hex digits
  std::vector<std::string> Capabilities;

  template <class V>
  void jsonFields(V& v) {
    v("role", Role);
    v("user", User);
    v("image_id", ImageID);
    v("capabilities", Capabilities);
  }
  friend bool operator==(const ClientRole&, const ClientRole&) = default;
};

// The signed release document, keys in the order they are written.
struct Authorization {
  std::string EntrySHA256;       // omitted when empty
  int64_t EntrySize = 0;         // omitted when 0
  std::string BundleIdentifier;  // omitted when empty
  int64_t Schema = 0;
  std::string Product;
  std::string Platform;
  std::string Architecture;
  std::string Component;
  std::string Version;
  uint64_t Sequence = 0;
  std::string SHA256;
  int64_t Size = 0;
  std::string Layout;
  int64_t MinimumABI = 0;
  int64_t MaximumABI = 0;
  std::vector<std::string> Capabilities;
  std::vector<ClientRole> Clients;
  int64_t NotBefore = 0;
  int64_t ExpiresAt = 0;

  template <class V>
  void jsonFields(V& v) {
    v("entry_sha256", EntrySHA256, json::OmitEmpty);
    v("entry_size", EntrySize, json::OmitEmpty);
    v("bundle_identifier", BundleIdentifier, json::OmitEmpty);
    v("schema", Schema);
    v("product", Product);
    v("platform", Platform);
    v("architecture", Architecture);
    v("component", Component);
    v("version", Version);
    v("sequence", Sequence);
    v("sha256", SHA256);
    v("size", Size);
    v("layout", Layout);
    v("minimum_abi", MinimumABI);
    v("maximum_abi", MaximumABI);
    v("capabilities", Capabilities);
    v("clients", Clients);
    v("not_before", NotBefore);
    v("expires_at", ExpiresAt);
  }
  friend bool operator==(const Authorization&, const Authorization&) = default;
};

// The exact bytes of a signed authorization and their Ed25519 signature (64 bytes).
struct Envelope {
  json::Bytes Authorization;
  json::Bytes Signature;

  template <class V>
  void jsonFields(V& v) {
    v("authorization", Authorization);
    v("signature", Signature);
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// What the store keeps for one release: the decoded record and the envelope it came from.
// Readers that must trust a stored version verify its envelope again.
struct Version {
  ::quillmere::helperupdate::Authorization Authorization;
  ::quillmere::helperupdate::Envelope Envelope;

  template <class V>
  void jsonFields(V& v) {
    v("authorization", Authorization);
    v("envelope", Envelope);
  }
  friend bool operator==(const Version&, const Version&) = default;
};

// The installed trust policy (policy.json); its JSON keys are the field names.
struct Policy {
  json::Bytes PublicKey;  // Ed25519, 32 bytes
  std::string Product;
  std::string Platform;
  std::string Architecture;
  int64_t ABI = 0;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Users;  // decimal user ids

  template <class V>
  void jsonFields(V& v) {
    v("PublicKey", PublicKey);
    v("Product", Product);
    v("Platform", Platform);
    v("Architecture", Architecture);
    v("ABI", ABI);
    v("Capabilities", Capabilities);
    v("Users", Users);
  }
  friend bool operator==(const Policy&, const Policy&) = default;

  // Checks the signature over the carried bytes, then the document (CheckAuthorization under
  // this policy). Nothing of the document is parsed before the signature holds.
  Result<::quillmere::helperupdate::Authorization> Verify(const ::quillmere::helperupdate::Envelope& envelope,
                                                          uint64_t floor,
                                                          std::chrono::system_clock::time_point at) const;
};

// The rules of Policy::Verify over a decoded document, in its order: target, layout, entry
// identity, sequence above `floor`, ABI, validity at `at`, artifact identity, capabilities and
// clients; the first failure ends it. Without a policy only what the document must hold on its
// own is checked: the target's schema and component, the ABI range itself, distinct capabilities
// within the count limit and the clients' roles, images and capabilities, but not the product,
// platform, architecture, host ABI, installed capabilities or users.
Status CheckAuthorization(const Authorization& a, const Policy* policy, uint64_t floor,
                          std::chrono::system_clock::time_point at);

// The kernel facts about a connected process, gathered when installed trust exists.
struct PeerEvidence {
  std::string User;           // decimal user id, "0" for root
  std::string ImageID;        // 40 lower-case hex digits of the code-directory hash
  std::string StartIdentity;  // "seconds:microseconds" of the process start
  int64_t PID = 0;
  bool Complete = false;
  friend bool operator==(const PeerEvidence&, const PeerEvidence&) = default;
};

// Error text of data after the single JSON value of a protected file.
inline constexpr std::string_view trailingDataText = "trailing helper authorization data";

// Decodes exactly one JSON value into `out`, refusing keys the record does not have; anything
// but white space after the value fails with "trailing helper authorization data". Decoder errors
// are returned unchanged.
template <class T>
Status strictJSON(std::string_view data, T& out) {
  auto s = json::decodeStrict(data, out);
  if (!s && s.error().is(json::ErrTrailingData)) return fail(std::string(trailingDataText));
  return s;
}

// 64 characters from 0-9a-f.
bool digestValid(std::string_view s);
// 1 to 200 characters, each an ASCII letter, digit, '.' or '-'.
bool bundleIdentifierValid(std::string_view s);
bool contains(const std::vector<std::string>& list, std::string_view value);
// 1 to 32 distinct values, each in `allowed`.
Status subset(const std::vector<std::string>& values, const std::vector<std::string>& allowed);
// Role name, user against the policy's users (without them, only that a user is named), image
// identity, capabilities against the authorization's.
Status validateRole(const ClientRole& role, const std::vector<std::string>* users,
                    const std::vector<std::string>& capabilities);
// No error when the complete evidence of a live process matches a grant of `role` with
// `capability`. "installed-user" must already be resolved by the caller.
Status AuthorizePeer(const PeerEvidence& peer, const std::vector<ClientRole>& clients, std::string_view role,
                     std::string_view capability);
// The digest and size the running helper executable must have.
std::string EntryDigest(const Authorization& a);
int64_t EntrySize(const Authorization& a);
// The capability set of a standard release policy for a platform ("darwin", "windows"); empty
// for any other platform.
std::vector<std::string> ReleaseCapabilities(std::string_view platform);

}  // namespace quillmere::helperupdate
