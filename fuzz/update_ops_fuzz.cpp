// The update operations as they arrive over the socket, over enrolled scratch stores: the fuzzed
// payload is placed in a request line, read back by the connection's line reader and handed to
// the update service with the caller's role; and the health check's side of the exchange, which
// reads the candidate helper's replies. The first input byte picks the variant:
//   bits 0-1  0 helper_update_prepare, 1 helper_update_status, 2 helper_update_health,
//             3 the candidate's reply stream read by the health check;
//   bit 2     prepare: the decoded payload is signed with the store's release key and its source
//             path is one of the scratch files that bits 4-6 pick (an artifact of the caller,
//             a link to it, a folder, a file with two links, a file of another user), then
//             encoded again, so the envelope reaches everything behind the signature check;
//   bit 3     the caller has the other role (update manager for health, recovery otherwise).
// The rest is the payload (or the reply stream). Checked for every input:
// - every reply encodes to one line, names its operation and is "ok", "failed" or "denied";
//   the wrong role is denied with its sentence;
// - prepare never succeeds: the stored release and the offered artifacts hold bytes that are
//   random per process, so no authorization the fuzzer writes can name them, and a release is
//   never staged or armed (arming would load a launchd job; nothing here reaches it);
// - status answers the open transaction exactly;
// - health succeeds exactly when the payload decodes strictly to the transaction's nonce, and
//   then proves the candidate with the expected evidence;
// - the health check accepts a reply stream only when its second reply is the health answer for
//   the nonce and the release's digest.
// A payload whose source path lies outside the scratch folder is not sent: the operation opens
// the path it is given.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fuzz_stream.hpp"
#include "fuzz_support.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "helperupdate/enrollment.hpp"
#include "helperupdate/release_signing.hpp"
#include "helperupdate/store.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/update_operations.hpp"

using namespace quillmere;
using namespace quillmere::privilegedhelper;
namespace hu = quillmere::helperupdate;

namespace {

const std::string kNonce(64, 'e');
constexpr size_t kMaxStream = 100000;

struct Setup {
  hu::SigningKey key;
  hu::Policy policy;
  hu::Version r1, r2;
  std::string prepareStore, healthStore;
  std::string sources;  // the prepare variant's source files
};

hu::Version release(const Setup& s, uint64_t sequence, const std::string& bytes) {
  hu::ReleaseOptions o;
  o.version = "1." + std::to_string(sequence);
  o.sequence = sequence;
  o.capabilities = {"background_update_v1"};
  o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
  o.notBefore = 1700000000;
  o.expiresAt = 4000000000;
  auto id = hu::IdentifyBytes(bytes);
  QM_FUZZ_CHECK(id.has_value());
  hu::Version v;
  v.Authorization = hu::MakeAuthorization(o, *id);
  auto env = hu::SignAuthorization(s.key.seed, v.Authorization);
  QM_FUZZ_CHECK(env.has_value());
  v.Envelope = *env;
  return v;
}

// An app-bundle release (the layout the native supervisor requires) whose executable holds random
// bytes: neither the archive's digest nor its executable's can be known outside this process.
hu::Version randomBundle(const Setup& s, uint64_t sequence, std::string& bytes) {
  const std::string dir = fuzz::scratchDir();
  auto noise = randomBytes(32);
  QM_FUZZ_CHECK(noise.has_value());
  std::string exe = "#!/bin/sh\n# ";
  for (unsigned char c : *noise) exe += fmt::format("{:02x}", c);
  exe += "\n";
  QM_FUZZ_CHECK(atomicWriteFile(dir + "/bundle-exe", exe, 0755).has_value());
  hu::HelperBundleSpec spec{.executablePath = dir + "/bundle-exe",
                            .bundleIdentifier = "com.quillmere.privilegedhelper",
                            .shortVersion = "1." + std::to_string(sequence)};
  QM_FUZZ_CHECK(hu::writeHelperBundle(spec, dir + "/bundle.zip").has_value());
  hu::ReleaseOptions o;
  o.version = spec.shortVersion;
  o.sequence = sequence;
  o.layout = std::string(hu::LayoutAppBundle);
  o.bundleIdentifier = spec.bundleIdentifier;
  o.capabilities = {"background_update_v1"};
  o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
  o.notBefore = 1700000000;
  o.expiresAt = 4000000000;
  auto a = hu::AuthorizeArtifact(o, dir + "/bundle.zip");
  QM_FUZZ_CHECK_MSG(a.has_value(), a ? "" : a.error().message());
  auto read = readFile(dir + "/bundle.zip");
  QM_FUZZ_CHECK(read.has_value());
  bytes = *read;
  hu::Version v;
  v.Authorization = *a;
  auto env = hu::SignAuthorization(s.key.seed, v.Authorization);
  QM_FUZZ_CHECK(env.has_value());
  v.Envelope = *env;
  return v;
}

hu::ProtectedStore enrolled(const Setup& s, const std::string& path, const hu::Version& v, const std::string& bytes) {
  QM_FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0);
  auto st = hu::NewProtectedStore(path);
  QM_FUZZ_CHECK_MSG(st.has_value(), st ? "" : st.error().message());
  StringReader reader(bytes);
  auto e = hu::Enroll(background(), *st, v.Envelope.Authorization.data, v.Envelope.Signature.data, reader, s.policy);
  QM_FUZZ_CHECK_MSG(e.has_value(), e ? "" : e.error().message());
  return std::move(*st);
}

void writeOwned(const std::string& path, std::string_view bytes, uid_t uid) {
  QM_FUZZ_CHECK(atomicWriteFile(path, bytes, 0644).has_value());
  QM_FUZZ_CHECK(::chown(path.c_str(), uid, 20) == 0);
}

const Setup& setup() {
  static const Setup s = [] {
    fuzz::confinePlatform();
    logSink() = [](std::string_view) {};
    Setup s;
    auto k = hu::GenerateSigningKey();
    QM_FUZZ_CHECK(k.has_value());
    s.key = *k;
    s.policy.PublicKey.data = s.key.publicKey;
    s.policy.Product = "quillmere";
    s.policy.Platform = "darwin";
    s.policy.Architecture = "arm64";
    s.policy.ABI = 1;
    s.policy.Capabilities = hu::ReleaseCapabilities("darwin");
    s.policy.Users = {"501"};
    const std::string one = "#!/bin/sh\necho quillmere helper 1\n", two = "#!/bin/sh\necho quillmere helper 2\n";
    s.r1 = release(s, 1, one);
    s.r2 = release(s, 2, two);

    // The store that prepare reads: enrolled with a release of random bytes, no transaction. No
    // authorization that the fuzzer writes can name a stored or an offered artifact, so a prepare
    // ends at the latest when the offered bytes are hashed: it never saves a journal or arms.
    s.prepareStore = fuzz::scratchDir() + "/prepare-store";
    std::string bundleBytes;
    const hu::Version current = randomBundle(s, 1, bundleBytes);
    QM_FUZZ_CHECK(enrolled(s, s.prepareStore, current, bundleBytes).Close().has_value());

    // The store that status and health read: the second release active and its transaction open.
    s.healthStore = fuzz::scratchDir() + "/health-store";
    auto store = enrolled(s, s.healthStore, s.r1, one);
    StringReader reader(two);
    QM_FUZZ_CHECK(store.Stage(background(), s.r2.Authorization, reader).has_value());
    QM_FUZZ_CHECK(store.Activate(background(), s.r2).has_value());
    auto st = store.Read(background());
    QM_FUZZ_CHECK(st.has_value());
    hu::Journal j;
    j.Schema = 1;
    j.Transaction = "tx-1";
    j.Nonce = kNonce;
    j.Phase = std::string(hu::PhaseVerifying);
    j.Previous = s.r1;
    j.Candidate = s.r2;
    st->Transaction = j;
    QM_FUZZ_CHECK(store.Save(background(), *st).has_value());
    QM_FUZZ_CHECK(store.Close().has_value());

    // Source files of the caller (uid 501): random bytes, so no authorization can name them.
    s.sources = fuzz::scratchDir() + "/sources";
    QM_FUZZ_CHECK(mkdirAll(s.sources, 0755).has_value());
    auto random = randomBytes(4096);
    QM_FUZZ_CHECK(random.has_value());
    writeOwned(s.sources + "/artifact", *random, 501);
    QM_FUZZ_CHECK(::symlink((s.sources + "/artifact").c_str(), (s.sources + "/link").c_str()) == 0);
    QM_FUZZ_CHECK(::mkdir((s.sources + "/folder").c_str(), 0755) == 0 &&
                  ::chown((s.sources + "/folder").c_str(), 501, 20) == 0);
    writeOwned(s.sources + "/linked", *random, 501);
    QM_FUZZ_CHECK(::link((s.sources + "/linked").c_str(), (s.sources + "/linked-too").c_str()) == 0);
    writeOwned(s.sources + "/other-user", *random, 502);
    return s;
  }();
  return s;
}

PeerIdentity manager() {
  PeerIdentity p;
  p.User = "501";
  p.UID = 501;
  p.GID = 20;
  p.Role = "update-manager";
  p.UpdateManager = true;
  p.Capabilities = {"background_update_v1"};
  return p;
}

PeerIdentity recovery() {
  PeerIdentity p;
  p.User = "0";
  p.Role = kRecoveryRole;
  return p;
}

// The request as the connection's reader hands it on: the line read back from a stream.
std::optional<Message> readRequest(std::string_view op, std::string_view payload) {
  auto m = fuzz::readMessageStream("{\"id\":9,\"op\":\"" + std::string(op) + "\",\"payload\":" + std::string(payload) +
                                   "}\n");
  if (m.empty()) return std::nullopt;
  return std::move(m.front());
}

// The prepare payload, signed with the store's key, pointed at one of the scratch sources.
std::string normalisedPrepare(const Setup& s, std::string_view payload, uint8_t which) {
  UpdatePreparePayload p;
  if (!decodeUpdate(payload, p)) return std::string(payload);
  auto sig = ed25519Sign(s.key.seed, p.Envelope.Authorization.data);
  QM_FUZZ_CHECK(sig.has_value());
  p.Envelope.Signature.data = *sig;
  static const char* const kNames[] = {"artifact", "link", "folder", "linked", "other-user"};
  p.SourcePath = s.sources + "/" + kNames[which % 5];
  return json::encode(p);
}

void checkReply(const Message& reply, std::string_view op) {
  QM_FUZZ_CHECK_MSG(reply.Op == op, reply.Op);
  QM_FUZZ_CHECK_MSG(reply.Status == StatusOK || reply.Status == StatusFailed || reply.Status == StatusDenied,
                    reply.Status);
  std::string line = encodeMessageLine(reply);
  QM_FUZZ_CHECK_MSG(!line.empty() && line.find('\n') == line.size() - 1, line);
}

void operation(const Setup& s, uint8_t sel, std::string payload) {
  static const std::string_view kOps[] = {OpHelperUpdatePrepare, OpHelperUpdateStatus, OpHelperUpdateHealth};
  const std::string_view op = kOps[sel & 3];
  const bool prepare = op == OpHelperUpdatePrepare;
  if (prepare && (sel & 4)) payload = normalisedPrepare(s, payload, static_cast<uint8_t>(sel >> 4));
  if (prepare) {
    // The operation opens the source path it is given: only scratch files are offered.
    UpdatePreparePayload p;
    if (decodeUpdate(payload, p) && sourcePathValid(p.SourcePath) && !p.SourcePath.starts_with(s.sources + "/")) return;
  }
  // A payload can end the line early or repeat the "op" key (the reader keeps the last value):
  // the line is then another request, which the message target covers.
  auto request = readRequest(op, payload);
  if (!request || request->Op != op) return;
  const std::string store = prepare ? s.prepareStore : s.healthStore;
  platform::ops().installedUpdateRoot = [store] { return store; };
  platform::ops().selfExecutable = [&s]() -> Result<std::string> {
    return s.healthStore + "/" + s.r2.Authorization.SHA256;
  };
  const bool otherRole = (sel & 8) != 0;
  const bool healthRole = op == OpHelperUpdateHealth;
  const PeerIdentity who = (healthRole != otherRole) ? recovery() : manager();
  Message reply = handleUpdate(background(), *request, who);
  checkReply(reply, op);
  if (otherRole) {
    QM_FUZZ_CHECK_MSG(reply.Status == StatusDenied && reply.Error == "helper update role denied", reply.Error);
    return;
  }
  if (prepare) {
    QM_FUZZ_CHECK_MSG(reply.Status == StatusFailed, encodeMessageLine(reply));
  } else if (op == OpHelperUpdateStatus) {
    QM_FUZZ_CHECK_MSG(reply.Payload.bytes == R"({"transaction":"tx-1","phase":"verifying"})", reply.Payload.bytes);
  } else {
    HealthRequest h;
    const bool ours = decodeUpdate(request->Payload.bytes, h).has_value() && h.Nonce == kNonce;
    QM_FUZZ_CHECK_MSG((reply.Status == StatusOK) == ours, encodeMessageLine(reply));
    if (ours) {
      UpdateHealthPayload evidence;
      QM_FUZZ_CHECK(decodeUpdate(reply.Payload.bytes, evidence).has_value());
      QM_FUZZ_CHECK(evidence.Nonce == kNonce && evidence.SHA256 == s.r2.Authorization.SHA256 && evidence.ABI == 1 &&
                    evidence.Canary && evidence.Capabilities == s.r2.Authorization.Capabilities);
    }
  }
}

// The health check reads the candidate's replies from a connection whose peer is the candidate
// (root, at the active slot, the release's bytes): the fuzzed stream is everything it answers.
void healthCheck(const Setup& s, std::string_view stream) {
  if (stream.size() > kMaxStream) return;
  int pair[2];
  QM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  UniqueFd ours(pair[0]), candidate(pair[1]);
  int size = 4 * 1024 * 1024;
  (void)::setsockopt(candidate.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  QM_FUZZ_CHECK(writeAll(candidate.get(), stream).has_value());
  QM_FUZZ_CHECK(::shutdown(candidate.get(), SHUT_WR) == 0);

  auto& o = platform::ops();
  const std::string store = s.healthStore;
  o.installedUpdateRoot = [store] { return store; };
  o.dial = [&ours](const Context&) -> Result<UniqueFd> { return UniqueFd(::dup(ours.get())); };
  o.peerCredential = [](int) -> Result<platform::PeerCredential> { return platform::PeerCredential{0, 0, 4242}; };
  o.processPathForPID = [&s](pid_t) -> Result<std::string> { return s.healthStore + "/" + s.r2.Authorization.SHA256; };
  ServerProof proof;
  proof.evidence = [](pid_t pid, const std::string& user) -> Result<hu::PeerEvidence> {
    hu::PeerEvidence e;
    e.User = user;
    e.PID = pid;
    e.Complete = true;
    e.StartIdentity = "1700000000:1";
    e.ImageID = std::string(40, 'c');
    return e;
  };
  auto result = checkInstalledHelperHealth(background(), kNonce, s.r2, proof);
  if (!result) return;

  // Accepted: the second reply is the health answer for this nonce and this release.
  auto replies = fuzz::readMessageStream(stream);
  QM_FUZZ_CHECK(replies.size() >= 2);
  const Message& reply = replies[1];
  QM_FUZZ_CHECK(reply.ID == 2 && reply.Op == OpHelperUpdateHealth && reply.Status == StatusOK);
  UpdateHealthPayload evidence;
  QM_FUZZ_CHECK(decodeUpdate(reply.Payload.bytes, evidence).has_value());
  QM_FUZZ_CHECK(evidence.Nonce == kNonce && evidence.SHA256 == s.r2.Authorization.SHA256 && evidence.ABI == 1 &&
                evidence.Canary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const Setup& s = setup();
  const uint8_t sel = data[0];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((sel & 3) == 3) {
    healthCheck(s, rest);
  } else {
    operation(s, sel, std::move(rest));
  }
  return 0;
}
