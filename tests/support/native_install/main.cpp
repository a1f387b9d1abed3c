// qm-native-install-driver: drives the installation of stored app bundles at the helper's stable
// path inside the simulated host, one step per run, for the end-to-end tests.
//
//   setup VARIANT        makes the installed store: enrolls release 7 and prepares release 8 (a
//                        staged journal, nothing armed). VARIANT is the candidate's kind: "good",
//                        "unsealed" (a file its signature does not cover) or "wrong-identifier"
//                        (its Info.plist names another bundle).
//   install-active       installs the store's active version at the stable path
//   activate-candidate   makes the journal's candidate the active version
//   drop-journal         saves the state without its transaction
//   layout               checks that the current and the recovery versions are app bundles
//   arm                  arms the staged journal (as the update's prepare would have)
//   worker [--kill-after-rename-from|--kill-after-rename-to PATH N]
//                        one recovery-worker run of the armed transaction, with a supervisor that
//                        installs the active version at the stable path when it starts the helper
//                        and proves a version by the executable found there; a version is unhealthy
//                        while /var/tmp/qm-native/sick-<version> exists. With a kill option the
//                        process kills itself with SIGKILL right after the N-th rename from (or to)
//                        the absolute PATH.
//
// Exit status 0 on success; otherwise the error on standard error and status 1 (2 for usage).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "helperupdate/bundle_native.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "helperupdate/release_signing.hpp"
#include "platform/ops.hpp"

// The kill point of a worker run: right after the N-th rename whose source (or destination) is
// the path. The helper code of this program calls rename and renameat, which resolve to the
// definitions below: they rename through the system call, then count.
namespace killpoint {
std::string path;
bool from = false;
int remaining = 0;

void after(const char* src, const char* dst) {
  if (remaining == 0 || path != (from ? src : dst)) return;
  if (--remaining == 0) {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
}
}  // namespace killpoint

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  int r = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
  if (r == 0) killpoint::after(from, to);
  return r;
}
extern "C" int rename(const char* from, const char* to) {
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using namespace quillmere;
using namespace quillmere::helperupdate;

const std::string bundleIdentifier = "com.quillmere.privilegedhelper";
const std::string scratch = "/var/tmp/qm-native";

// A supervisor that only records that it was asked: the tests drive each step themselves.
class IdleSupervisor final : public Supervisor {
 public:
  Status Arm(const Context&, const Journal&) const override { return ok(); }
  Status Disarm(const Context&, std::string_view) const override { return ok(); }
  Status Health(const Context&, const Version&, std::string_view) const override { return ok(); }
  Status Start(const Context&) const override { return ok(); }
  Status Stop(const Context&) const override { return ok(); }
};

// The armed recovery job: the transaction it runs for.
const std::string armedFile = scratch + "/armed";

// Starts the helper by installing the active version at the stable path; the helper that answers
// is whatever executable the stable path then holds.
class StableSupervisor final : public Supervisor {
 public:
  explicit StableSupervisor(const ProtectedStore& store) : store_(store) {}
  Status Arm(const Context&, const Journal& j) const override {
    return atomicWriteFile(armedFile, j.Transaction, 0600);
  }
  Status Disarm(const Context& ctx, std::string_view id) const override {
    TRY(CleanupTransactionArtifacts(ctx, store_, id));
    return removeAll(armedFile);
  }
  Status Health(const Context&, const Version& v, std::string_view) const override {
    const std::string exe = std::string(stableHelperBundlePath) + "/Contents/MacOS/quillmere";
    auto bytes = TRY(readFile(exe));
    if (sha256Hex(bytes) != v.Authorization.EntrySHA256) return fail("another helper answers");
    if (lstatPath(scratch + "/sick-" + v.Authorization.Version)) return fail("helper unhealthy");
    return ok();
  }
  Status Start(const Context& ctx) const override {
    TRY(materializeStableBundle(ctx, store_));
    return ok();
  }
  Status Stop(const Context&) const override { return ok(); }

 private:
  const ProtectedStore& store_;
};

struct Built {
  Version version;
  std::string bytes;
};

Result<Built> buildRelease(const SigningKey& key, uint64_t sequence, const std::string& variant) {
  const std::string version = "1." + std::to_string(sequence);
  const std::string exe = scratch + "/quillmere-" + version;
  TRY(atomicWriteFile(exe, "#!/bin/sh\necho quillmere helper " + version + "\n", 0755));
  HelperBundleSpec spec{.executablePath = exe, .bundleIdentifier = bundleIdentifier, .shortVersion = version};
  spec.extra = {BundleItem::file("Contents/Resources/tool", "tool", 0700),
                BundleItem::file("Contents/Resources/data", "data", 0600),
                BundleItem::link("Contents/Resources/plist", "../Info.plist")};
  if (variant == "wrong-identifier") spec.bundleIdentifier = "com.quillmere.other";
  auto items = TRY(helperBundleItems(spec));
  if (variant == "unsealed") items.push_back(BundleItem::file("Contents/Resources/unsealed", "x"));
  const std::string zip = scratch + "/release-" + version + ".zip";
  TRY(writeBundleZip(zip, items));

  ReleaseOptions o;
  o.version = version;
  o.sequence = sequence;
  o.layout = std::string(LayoutAppBundle);
  o.bundleIdentifier = bundleIdentifier;
  o.capabilities = {"background_update_v1"};
  o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  o.notBefore = now.count() - 3600;
  o.expiresAt = now.count() + 86400;
  Built b;
  b.version.Authorization = TRY(AuthorizeArtifact(o, zip));
  b.version.Envelope = TRY(SignAuthorization(key.seed, b.version.Authorization));
  b.bytes = TRY(readFile(zip));
  return b;
}

Status setup(const std::string& variant) {
  const std::string root = platform::ops().installedUpdateRoot();
  TRY(mkdirAll(root, 0700));
  TRY(mkdirAll(scratch, 0700));
  auto key = TRY(GenerateSigningKey());
  Policy policy;
  policy.PublicKey.data = key.publicKey;
  policy.Product = "quillmere";
  policy.Platform = "darwin";
  policy.Architecture = "arm64";
  policy.ABI = 1;
  policy.Capabilities = ReleaseCapabilities("darwin");
  policy.Users = {"501"};

  auto old = TRY(buildRelease(key, 7, "good"));
  auto next = TRY(buildRelease(key, 8, variant));
  auto store = TRY(NewEnrollmentStore(root));
  StringReader oldBytes(old.bytes);
  TRY(Enroll(background(), store, old.version.Envelope.Authorization.data, old.version.Envelope.Signature.data,
             oldBytes, policy));

  IdleSupervisor supervisor;
  auto engine = TRY(New(policy, store, store, supervisor));
  StringReader nextBytes(next.bytes);
  TRY(engine.Prepare(background(), next.version.Envelope, nextBytes));
  return ok();
}

Status run(const std::vector<std::string>& args) {
  const std::string& cmd = args[1];
  if (cmd == "setup") return setup(args.size() > 2 ? args[2] : "good");
  auto store = TRY(NewProtectedStore(platform::ops().installedUpdateRoot()));
  if (cmd == "install-active") {
    auto exe = TRY(materializeStableBundle(background(), store));
    std::printf("%s\n", exe.c_str());
    return ok();
  }
  if (cmd == "activate-candidate") {
    auto st = TRY(store.Read(background()));
    if (!st.Transaction) return fail("no transaction");
    return store.Activate(background(), st.Transaction->Candidate);
  }
  if (cmd == "drop-journal") {
    auto lock = TRY(store.Lock(background()));
    auto st = TRY(store.Read(background()));
    st.Transaction.reset();
    return store.Save(background(), st);
  }
  if (cmd == "layout") return validateNativeStoreLayout(store);
  if (cmd == "arm") {
    auto st = TRY(store.Read(background()));
    if (!st.Transaction) return fail("no transaction");
    return atomicWriteFile(armedFile, st.Transaction->Transaction, 0600);
  }
  if (cmd == "worker") {
    if (args.size() == 5 && (args[2] == "--kill-after-rename-from" || args[2] == "--kill-after-rename-to")) {
      killpoint::from = args[2] == "--kill-after-rename-from";
      killpoint::path = args[3];
      killpoint::remaining = std::stoi(args[4]);
    } else if (args.size() != 2) {
      return fail("usage: worker [--kill-after-rename-from|--kill-after-rename-to PATH N]");
    }
    auto id = TRY(readFile(armedFile));
    StableSupervisor supervisor(store);
    auto engine = TRY(New(TRY(store.Policy()), store, store, supervisor));
    return engine.RunWorker(background(), id, "recovery-worker");
  }
  return fail("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: qm-native-install-driver COMMAND [ARG]\n");
    return 2;
  }
  auto s = run(args);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
