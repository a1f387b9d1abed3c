#include "privilegedhelper/update_enrollment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "buildinfo/buildinfo.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "helperupdate/firewall_policy_upgrade.hpp"
#include "helperupdate/native_supervisor.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/protocol.hpp"
#include "privilegedhelper/run.hpp"

namespace quillmere::privilegedhelper {

namespace {

namespace hu = helperupdate;

constexpr auto kEnrollmentLimit = std::chrono::seconds(120);

// A decimal user id from 1 to 4294967295; digits only.
std::optional<uint32_t> parseInstallingUser(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

bool absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

Status requireAbsolute(const std::string& authorizationPath, const std::string& artifactPath) {
  if (!absolute(authorizationPath) || !absolute(artifactPath)) return fail("enrollment inputs must be absolute");
  return {};
}

Result<hu::Envelope> readEnrollmentEnvelope(int fd) {
  auto data = readAtMost(fd, kMaxEnrollmentEnvelopeBytes + 1);
  if (!data || data->size() > kMaxEnrollmentEnvelopeBytes) return fail("enrollment envelope too large");
  hu::Envelope envelope;
  TRY(decodeUpdate(*data, envelope));
  return envelope;
}

}  // namespace

const std::vector<std::string>& enrollmentCapabilities() {
  static const std::vector<std::string> caps = {"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"};
  return caps;
}

Result<std::string> decodeReleaseTrustKey(std::string_view text) {
  auto key = json::base64Decode(trimSpace(text));
  if (trimSpace(text).empty() || !key || key->size() != 32)
    return fail("this App has no compiled helper release trust key");
  return std::move(*key);
}

Result<std::string> enrollmentPublicKey() {
  return decodeReleaseTrustKey(buildinfo::ReleasePublicKeyText());
}

hu::Policy enrollmentPolicy(std::string_view key, const localRoleTrust& roles) {
  hu::Policy p;
  p.PublicKey.data = std::string(key);
  p.Product = kInstalledProduct;
  p.Platform = kInstalledPlatform;
  p.Architecture = kInstalledArchitecture;
  p.ABI = kInstalledABI;
  p.Capabilities = enrollmentCapabilities();
  for (const auto& role : roles.Current) {
    bool listed = false;
    for (const auto& user : p.Users) listed = listed || trimSpace(user) == trimSpace(role.User);
    if (!listed) p.Users.push_back(role.User);
  }
  return p;
}

Result<std::pair<std::string, PeerIdentity>> verifyEnrollmentInstaller(const std::string& user) {
  auto uid = parseInstallingUser(user);
  if (!uid || platform::ops().effectiveUserID() != 0)
    return fail("enrollment requires explicit administrator installation");
  auto self = platform::ops().selfExecutable();
  if (!self || !absolute(*self) || cleanPath(*self) != kStableHelperExecutablePath)
    return fail("enrollment must run from installed protected helper");
  const std::string path = cleanPath(*self);
  {
    auto fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    TRY(validateLocalRoleImage(fd.get()));
  }
  PeerIdentity identity;
  identity.User = user;
  identity.UID = *uid;
  return std::pair{path, std::move(identity)};
}

Status enrollInstalledUpdateWithAuthority(const Context& ctx, const std::string& user,
                                          const std::string& authorizationPath, const std::string& artifactPath) {
  TRY(verifyEnrollmentInstaller(user));
  TRY(requireAbsolute(authorizationPath, artifactPath));
  return enrollInstalledUpdate(ctx, user, authorizationPath, artifactPath);
}

Status enrollInstalledUpdate(const Context& ctx, const std::string& user, const std::string& authorizationPath,
                             const std::string& artifactPath) {
  const std::string key = TRY(enrollmentPublicKey());
  auto [self, identity] = TRY(verifyEnrollmentInstaller(user));
  TRY(requireAbsolute(authorizationPath, artifactPath));

  const localRoleTrust roles = TRY(readLocalRoles());
  const hu::Policy policy = enrollmentPolicy(key, roles);
  bool installed = false;
  for (const auto& role : roles.Current) installed = installed || role.User == user;
  if (!installed) return fail("enrollment account was not explicitly installed");

  hu::Envelope envelope;
  {
    auto authorization = TRY(openPeerUpdateSource(authorizationPath, identity));
    envelope = TRY(readEnrollmentEnvelope(authorization.get()));
  }
  const hu::Authorization release = TRY(policy.Verify(envelope, 0, std::chrono::system_clock::now()));
  // The program that runs the enrollment must be the release being enrolled.
  TRY(verifyRunningProtectedImage(self, release));

  auto artifact = TRY(openPeerUpdateSource(artifactPath, identity));
  FdReader reader(artifact.get());
  const std::string root = platform::ops().installedUpdateRoot();
  TRY(prepareLocalRoleRoot(root));
  auto store = TRY(hu::NewEnrollmentStore(root));
  ScopeGuard close([&] { (void)store.Close(); });

  auto installedPolicy = store.Policy();
  if (!installedPolicy) {
    if (!isNotExist(installedPolicy.error())) return fail(installedPolicy.error());
    return hu::Enroll(ctx, store, envelope.Authorization.data, envelope.Signature.data, reader, policy);
  }
  // An enrolled Mac: the policy is migrated where that applies, and the release goes through an
  // ordinary update transaction that the recovery worker carries out.
  const hu::Policy current =
      TRY(hu::UpgradeFirewallPolicy(ctx, store, key, envelope.Authorization.data, envelope.Signature.data, reader));
  if (::lseek(artifact.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno("lseek", errno));
  InstalledHelperHealth health;
  auto supervisor = TRY(hu::NewNativeSupervisor(&store, &health));
  auto engine = TRY(hu::New(current, store, store, supervisor));
  TRY(engine.Prepare(ctx, envelope, reader));
  return {};
}

int runUpdateEnrollment(const std::vector<std::string>& args) {
  if (args.size() != 8 || args[1] != kEnrollUpdateFlag || args[2] != "--user" || args[4] != "--authorization" ||
      args[6] != "--artifact") {
    return 2;
  }
  auto [ctx, cancel] = withTimeout(background(), kEnrollmentLimit);
  ScopedCancel done(cancel);
  if (auto s = enrollInstalledUpdateWithAuthority(ctx, args[3], args[5], args[7]); !s) {
    std::fprintf(stderr, "helper update trust enrollment failed: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quillmere::privilegedhelper
