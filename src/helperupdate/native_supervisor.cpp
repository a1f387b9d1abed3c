// The helper and recovery launchd jobs.
#include "helperupdate/native_supervisor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

namespace {

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string serviceTarget(std::string_view label) {
  return "system/" + std::string(label);
}

}  // namespace

Result<CommandResult> runLaunchctl(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(launchctlProgram)};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(ctx, argv);
}

Status nativeLaunchctl(const Context& ctx, const LaunchctlRunner& run, const std::vector<std::string>& args) {
  auto r = run(ctx, args);
  if (!r) return fail(errorf("launchctl {}: {}", joinArgs(args), r.error().message()));
  if (r->success()) return ok();
  return fail(errorf("launchctl {}: {}", joinArgs(args), r->asError().message()));
}

std::string helperPlist(std::string_view label, std::string_view program, std::string_view argument) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key><string>{}</string>"
      "<key>ProgramArguments</key><array><string>{}</string><string>{}</string></array><key>RunAtLoad</key><true/>"
      "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict><key>ThrottleInterval</key>"
      "<integer>60</integer><key>UserName</key><string>root</string></dict></plist>",
      label, xmlEscape(program), argument);
}

Status writeNativePlist(const std::string& destination, std::string_view bytes) {
  auto dir = TRY(ConfinedDir::open(dirName(destination), /*followLink=*/true));
  return atomicWriteBeneath(dir, baseName(destination), bytes, 0644, ".quillmere-helper-", platform::durableOps());
}

Result<NativeSupervisor> NewNativeSupervisor(const ProtectedStore* store, const HealthVerifier* health,
                                             NativeJobs jobs) {
  if (store == nullptr || health == nullptr) return fail("native helper recovery adapters missing");
  TRY(store->validateAuthority());
  TRY(validateNativeStoreLayout(*store));
  return NativeSupervisor(store, health, std::move(jobs));
}

Status NativeSupervisor::verifyRecovery(const Context& ctx) const {
  auto policy = TRY(store_->Policy());
  auto recovery = TRY(store_->RecoveryVersion());
  const uint64_t sequence = recovery.Authorization.Sequence;
  if (sequence == 0) return fail("recovery version invalid");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(recovery.Authorization.NotBefore));
  auto a = TRY(policy.Verify(recovery.Envelope, sequence - 1, at));

  if (a.Layout == LayoutAppBundle) {
    TRY(store_->verifyBundleAt(ctx, RecoveryBundleName, a));
    return verifyNativeBundle(ctx, store_->RecoveryPath(), a);
  }
  auto fd = TRY(store_->openProtected(RecoveryExecutableName));
  FdReader file(fd.get());
  ContextReader bounded(ctx, file);
  auto d = TRY(copyAndHash(ctx, bounded, nullptr, static_cast<uint64_t>(a.Size) + 1));
  if (d.size != static_cast<uint64_t>(a.Size) || d.sha256 != a.SHA256)
    return fail("independent helper recovery executable changed");
  return ok();
}

Status NativeSupervisor::Arm(const Context& ctx, const Journal&) const {
  TRY(verifyRecovery(ctx));
  const std::string plist = jobs_.recoveryPlistPath();
  TRY(writeNativePlist(plist, helperPlist(recoveryJobLabel, store_->RecoveryPath(), recoveryJobArgument)));
  // A loaded job keeps running its worker; loading it a second time would be refused.
  if (launchctl(ctx, {"print", serviceTarget(recoveryJobLabel)})) return ok();
  return launchctl(ctx, {"bootstrap", "system", plist});
}

Status NativeSupervisor::Disarm(const Context& ctx, std::string_view transaction) const {
  if (!validOpaque(transaction)) return fail("invalid recovery transaction");
  TRY(CleanupTransactionArtifacts(ctx, *store_, transaction));
  const std::string plist = jobs_.recoveryPlistPath();
  if (::unlink(plist.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + plist, errno));
  return launchctl(ctx, {"bootout", serviceTarget(recoveryJobLabel)});
}

Status NativeSupervisor::Health(const Context& ctx, const Version& v, std::string_view nonce) const {
  return health_->VerifyHelper(ctx, v, nonce);
}

Status NativeSupervisor::Start(const Context& ctx) const {
  auto program = TRY(materializeStableBundle(ctx, *store_, jobs_.stableBundle));
  const std::string plist = jobs_.helperPlistPath();
  TRY(writeNativePlist(plist, helperPlist(helperJobLabel, program, helperJobArgument)));
  return launchctl(ctx, {"bootstrap", "system", plist});
}

Status NativeSupervisor::Stop(const Context& ctx) const {
  const std::vector<std::string> args{"bootout", serviceTarget(helperJobLabel)};
  auto r = jobs_.launchctl(ctx, args);
  if (!r) return fail(errorf("launchctl {}: {}", joinArgs(args), r.error().message()));
  if (r->success() || (r->exitCode == launchctlNotLoaded && !r->contextError)) return ok();
  return fail(errorf("launchctl {}: {}", joinArgs(args), r->asError().message()));
}

}  // namespace quillmere::helperupdate
