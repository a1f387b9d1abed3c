// The installed-trust inputs: the role store's file and the client-trust hand-over payload. The
// first input byte picks the input; the rest is the document.
//   0: roles.json in the scratch store, read by readLocalRoles and judged by authorizeLocalPeer
//      for a fixed caller. A file that reads has schema 1, 1 to 16 current and at most 16 previous
//      roles; the caller's capabilities are exactly those that a role of its user and image lists,
//      each once, and its flags follow from which roles matched. A file that does not read refuses
//      the caller with the same error.
//   1: a client_trust_update payload, decoded strictly and judged by nextClientTrust for an app
//      of user 501 whose current grants are fixed. New grants are always the three rows of the
//      requested images for 501, and merging them keeps user 502's grants and moves 501's former
//      ones to previous.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "privilegedhelper/client_trust.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/ops.hpp"

using namespace quillmere;
using namespace quillmere::privilegedhelper;

namespace {

const std::string kImage(40, 'c');
const std::string kApp = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const std::string kOwnImage(40, '5');

void roleStore(std::string_view doc) {
  const std::string root = platform::ops().installedUpdateRoot();
  QM_FUZZ_CHECK(atomicWriteFile(root + "/roles.json", doc, 0600));
  auto trust = readLocalRoles();
  PeerIdentity in;
  in.UID = 501;
  in.PID = 42;
  in.Path = kApp;
  const PeerEvidence evidence{"501", kImage, "1:2", 42, true};
  auto id = authorizeLocalPeer(evidence, in);
  if (!trust) {
    QM_FUZZ_CHECK(!id);
    QM_FUZZ_CHECK_MSG(id.error().message() == trust.error().message(), id.error().message());
    return;
  }
  QM_FUZZ_CHECK(trust->Schema == 1);
  QM_FUZZ_CHECK(!trust->Current.empty() && trust->Current.size() <= kMaxLocalRoles);
  QM_FUZZ_CHECK(trust->Previous.size() <= kMaxLocalRoles);
  std::vector<ClientRole> all = trust->Current;
  all.insert(all.end(), trust->Previous.begin(), trust->Previous.end());
  bool listed = std::any_of(all.begin(), all.end(), [](const ClientRole& r) { return r.User == "501"; });
  if (!listed) {
    QM_FUZZ_CHECK_MSG(!id && id.error().message() == "helper caller account is not installed",
                      id ? "admitted" : id.error().message());
    return;
  }
  QM_FUZZ_CHECK_MSG(id.has_value(), id ? "" : id.error().message());
  QM_FUZZ_CHECK(id->User == "501" && id->ImageID == kImage && id->StartIdentity == "1:2");
  std::vector<std::string> expected;
  bool mutation = false, manager = false;
  for (const auto& r : all) {
    if (r.User != "501" || r.ImageID != kImage) continue;
    for (const auto& cap : r.Capabilities) {
      if (r.Role != "daemon" && r.Role != "update-manager") continue;
      if (std::find(expected.begin(), expected.end(), cap) == expected.end()) expected.push_back(cap);
      if (r.Role == "update-manager" && (cap == "background_update_v1" || cap == "client_trust_update_v1")) {
        manager = true;
      } else if (r.Role == "daemon") {
        mutation = true;
      }
    }
  }
  QM_FUZZ_CHECK(id->Capabilities == expected);
  QM_FUZZ_CHECK(id->MutationAllowed == mutation);
  QM_FUZZ_CHECK(id->UpdateManager == manager);
}

void handOver(std::string_view doc) {
  clientTrustUpdate req;
  if (!decodeUpdate(doc, req)) return;
  const auto current501 = installRoleRecords("501", kImage, std::string(40, 'd'));
  const auto current502 = installRoleRecords("502", std::string(40, 'e'), std::nullopt);
  localRoleTrust stored{1, current501, {}};
  stored.Current.insert(stored.Current.end(), current502.begin(), current502.end());
  PeerIdentity id;
  id.User = "501";
  id.StartIdentity = "1:2";
  id.ImageID = kImage;
  id.PID = 42;
  id.Capabilities = {"client_trust_update_v1"};
  id.MutationAllowed = true;
  auto next = nextClientTrust(stored, req, kOwnImage, id);
  if (!next) return;
  QM_FUZZ_CHECK(req.HelperImageID == kOwnImage);
  QM_FUZZ_CHECK(std::regex_match(req.AppImageID, clientImagePattern()));
  QM_FUZZ_CHECK(std::regex_match(req.DaemonImageID, clientImagePattern()));
  const auto desired = installRoleRecords("501", req.AppImageID, req.DaemonImageID);
  if (!*next) {
    QM_FUZZ_CHECK(desired == current501);
    return;
  }
  QM_FUZZ_CHECK(**next == desired);
  auto merged = mergeLocalRoles(stored, **next);
  std::vector<ClientRole> want = desired;
  want.insert(want.end(), current502.begin(), current502.end());
  QM_FUZZ_CHECK(merged.Current == want);
  QM_FUZZ_CHECK(merged.Previous == current501);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool confined = [] {
    fuzz::confinePlatform();
    return true;
  }();
  (void)confined;
  if (size < 1) return -1;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0:
      roleStore(doc);
      break;
    case 1:
      handOver(doc);
      break;
    default:
      return -1;
  }
  return 0;
}
