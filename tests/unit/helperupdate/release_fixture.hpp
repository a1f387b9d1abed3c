// Signed releases for store tests: a release key, the policy that trusts it, and app-bundle or
// bare-executable releases with their envelopes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "helperupdate/release_signing.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::testsupport {

inline constexpr std::string_view testBundleIdentifier = "com.quillmere.privilegedhelper";

struct SignedRelease {
  helperupdate::Version version;
  std::string bytes;  // the release artifact (a ZIP for an app bundle)
  std::string executable;
};

class ReleaseSigner {
 public:
  ReleaseSigner() {
    auto k = helperupdate::GenerateSigningKey();
    EXPECT_TRUE(k);
    key_ = k.value_or(helperupdate::SigningKey{});
    policy_.PublicKey.data = key_.publicKey;
    policy_.Product = "quillmere";
    policy_.Platform = "darwin";
    policy_.Architecture = "arm64";
    policy_.ABI = 1;
    policy_.Capabilities = helperupdate::ReleaseCapabilities("darwin");
    policy_.Users = {"501"};
  }

  const helperupdate::Policy& policy() const { return policy_; }
  helperupdate::Envelope sign(const helperupdate::Authorization& a) const {
    auto env = helperupdate::SignAuthorization(key_.seed, a);
    EXPECT_TRUE(env);
    return env.value_or(helperupdate::Envelope{});
  }

  // A release valid from an hour ago for a day. `scratch` is a directory for the archive.
  SignedRelease make(uint64_t sequence, std::string_view layout, const std::string& scratch,
                     std::vector<helperupdate::BundleItem> extra = {}) const {
    SignedRelease r;
    r.executable = "#!/bin/sh\necho quillmere helper " + std::to_string(sequence) + "\n";
    helperupdate::ReleaseOptions o;
    o.version = "1." + std::to_string(sequence);
    o.sequence = sequence;
    o.layout = std::string(layout);
    o.capabilities = {"background_update_v1"};
    o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    o.notBefore = now - 3600;
    o.expiresAt = now + 86400;
    if (layout == helperupdate::LayoutAppBundle) {
      o.bundleIdentifier = std::string(testBundleIdentifier);
      std::string exe = scratch + "/quillmere-" + std::to_string(sequence);
      EXPECT_TRUE(atomicWriteFile(exe, r.executable, 0755));
      helperupdate::HelperBundleSpec spec{
          .executablePath = exe, .bundleIdentifier = std::string(testBundleIdentifier), .shortVersion = o.version};
      spec.extra = std::move(extra);
      std::string zip = scratch + "/release-" + std::to_string(sequence) + ".zip";
      auto w = helperupdate::writeHelperBundle(spec, zip);
      EXPECT_TRUE(w) << w.error().message();
      r.bytes = readFile(zip).value_or("");
      auto a = helperupdate::AuthorizeArtifact(o, zip);
      EXPECT_TRUE(a) << a.error().message();
      r.version.Authorization = a.value_or(helperupdate::Authorization{});
    } else {
      r.bytes = r.executable;
      r.version.Authorization = helperupdate::MakeAuthorization(o, *helperupdate::IdentifyBytes(r.bytes));
    }
    r.version.Envelope = sign(r.version.Authorization);
    return r;
  }

 private:
  helperupdate::SigningKey key_;
  helperupdate::Policy policy_;
};

// Leaves the store as an update in flight does: an open transaction from previous to candidate
// in the given phase, its nonce 64 times the given character.
inline void saveJournal(const helperupdate::ProtectedStore& store, std::string_view transaction, char nonce,
                        std::string_view phase, const helperupdate::Version& previous,
                        const helperupdate::Version& candidate) {
  auto st = store.Read(background());
  ASSERT_TRUE(st);
  helperupdate::Journal j;
  j.Schema = 1;
  j.Transaction = std::string(transaction);
  j.Nonce = std::string(64, nonce);
  j.Phase = std::string(phase);
  j.Previous = previous;
  j.Candidate = candidate;
  st->Transaction = j;
  ASSERT_TRUE(store.Save(background(), *st));
}

}  // namespace quillmere::testsupport
