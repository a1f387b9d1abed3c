// Verification of a signed release authorization against the installed policy. The signature
// is checked before anything of the document is parsed, so the target signs every fuzzed
// document with a fixed test key and verifies that envelope; the first input byte is the
// sequence floor, the rest is the document. Checked for every input:
// - an accepted document reads back strictly as the same record, with a sequence above the
//   floor, a compatible ABI range and a validity window around the verification time;
// - the same envelope with one signature bit flipped is refused before anything is parsed.
#include <chrono>
#include <string>

#include "base/crypto.hpp"
#include "fuzz_support.hpp"
#include "helperupdate/authorization.hpp"

using namespace quillmere;
using namespace quillmere::helperupdate;

namespace {

const std::string kSeed(32, '\x42');  // the test signer; never a release key

const Policy& testPolicy() {
  static const Policy p = [] {
    Policy p;
    auto pub = ed25519PublicFromSeed(kSeed);
    QM_FUZZ_CHECK(pub.has_value());
    p.PublicKey.data = *pub;
    p.Product = "quillmere";
    p.Platform = "darwin";
    p.Architecture = "arm64";
    p.ABI = 2;
    p.Capabilities = ReleaseCapabilities("darwin");
    p.Users = {"501", "502"};
    return p;
  }();
  return p;
}

constexpr int64_t kNow = 1800000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const uint64_t floor = data[0];
  std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto sig = ed25519Sign(kSeed, doc);
  QM_FUZZ_CHECK(sig.has_value() && sig->size() == 64);
  Envelope env;
  env.Authorization.data = doc;
  env.Signature.data = *sig;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

  auto a = testPolicy().Verify(env, floor, at);
  if (a) {
    Authorization again;
    QM_FUZZ_CHECK(strictJSON(doc, again).has_value());
    QM_FUZZ_CHECK(again == *a);
    QM_FUZZ_CHECK(a->Sequence > floor);
    QM_FUZZ_CHECK(a->MinimumABI <= testPolicy().ABI && testPolicy().ABI <= a->MaximumABI);
    QM_FUZZ_CHECK(a->NotBefore <= kNow && kNow < a->ExpiresAt);
    QM_FUZZ_CHECK(!a->Clients.empty());
  }

  Envelope forged = env;
  forged.Signature.data[doc.size() % 64] ^= static_cast<char>(1u << (doc.size() % 8));
  auto refused = testPolicy().Verify(forged, floor, at);
  QM_FUZZ_CHECK(!refused);
  QM_FUZZ_CHECK_MSG(refused.error().message() == "helper update authorization signature invalid",
                    refused.error().message());
  return 0;
}
