// Authoring and signing of release authorizations: signing keys and their files, the identity
// of an artifact (and of the helper executable inside an app-bundle archive), authorization
// documents and signed envelopes. Shared by the release tool and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "helperupdate/authorization.hpp"

namespace quillmere::helperupdate {

// The archive name of the helper executable inside an app-bundle release.
inline constexpr std::string_view bundleEntryName = "helper.app/Contents/MacOS/quillmere";

struct SigningKey {
  std::string seed;       // 32-byte Ed25519 private seed
  std::string publicKey;  // 32 bytes
};

Result<SigningKey> GenerateSigningKey();
Result<SigningKey> SigningKeyFromSeed(std::string_view seed);
// The public key as standard base64 text with padding, the form the build's release-key
// setting takes.
std::string EncodePublicKey(std::string_view publicKey);
// Writes the seed as base64 text to a new file of mode 0600; an existing file is not replaced.
Status WritePrivateKeyFile(const std::string& path, const SigningKey& key);
Result<SigningKey> ReadPrivateKeyFile(const std::string& path);

// SHA-256 (lower-case hex) and size of an artifact.
struct ArtifactIdentity {
  std::string sha256;
  int64_t size = 0;
};
Result<ArtifactIdentity> IdentifyBytes(std::string_view data);
// Streams the file; refuses anything that is not a regular file.
Result<ArtifactIdentity> IdentifyFile(const std::string& path);
// The helper executable "helper.app/Contents/MacOS/quillmere" inside an app-bundle archive;
// refuses a link, a missing entry and an entry over the artifact size limit.
Result<ArtifactIdentity> IdentifyBundleEntry(const std::string& zipPath);

// Everything of an authorization that is not computed from the artifact.
struct ReleaseOptions {
  std::string product = "quillmere";
  std::string platform = "darwin";
  std::string architecture = "arm64";
  std::string version;
  uint64_t sequence = 0;
  std::string layout = std::string(LayoutExecutable);
  std::string bundleIdentifier;  // app bundles only
  int64_t minimumABI = 1;
  int64_t maximumABI = 1;
  std::vector<std::string> capabilities;
  std::vector<ClientRole> clients;
  int64_t notBefore = 0;
  int64_t expiresAt = 0;
};

// An authorization of the given artifact identity (and, for an app bundle, entry identity).
Authorization MakeAuthorization(const ReleaseOptions& opts, const ArtifactIdentity& artifact,
                                const ArtifactIdentity& entry = {});
// Refuses, with the helper's own text, a document every helper refuses whatever it has installed
// (a missing client, sequence 0, minimum ABI 0, a bad bundle identifier, an overlong version, a
// validity that ends before it begins, ...) and, given the policy the helper will hold, one that
// policy refuses (target, ABI, capabilities, users). The time of installation is not known here:
// only that the validity is not empty.
Status CheckRelease(const Authorization& a, const Policy* policy = nullptr);
// Identifies the artifact file (and for the app-bundle layout its executable entry), builds the
// authorization and checks it (CheckRelease); an app-bundle archive must also pass every rule the
// store unpacks it by. `scratchParent` holds the scratch directory of that check (empty: the
// system's temporary directory).
Result<Authorization> AuthorizeArtifact(const ReleaseOptions& opts, const std::string& artifactPath,
                                        const Policy* policy = nullptr, const std::string& scratchParent = "");

// Parses a client grant "ROLE:USER:IMAGE:CAP[,CAP...]". IMAGE is the hex image id, or "@PATH"
// for the code identity of the executable at PATH.
Result<ClientRole> ParseClientGrant(std::string_view text);

// Signs exactly `document` (pure Ed25519) into an envelope.
Result<Envelope> SignDocument(std::string_view seed, std::string_view document);
// Encodes the authorization as compact JSON and signs those bytes.
Result<Envelope> SignAuthorization(std::string_view seed, const Authorization& a);

}  // namespace quillmere::helperupdate
