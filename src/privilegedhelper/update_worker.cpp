// The recovery worker: launchd runs this executable from the recovery copy in the protected store
// through the recovery job. It refuses to act unless it is that copy, then hands the open
// transaction to the engine, which carries it forward or rolls it back. Its exit status steers
// launchd: 1 makes launchd start it again (at most once a minute); 0 ends the restarts.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/strings.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/native_supervisor.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/run.hpp"
#include "privilegedhelper/update_operations.hpp"

namespace quillmere::privilegedhelper {

namespace {

namespace hu = helperupdate;

constexpr auto kWorkerRunLimit = std::chrono::seconds(240);

void say(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

int runWorker() {
  auto installed = openInstalledUpdateStore();
  if (!installed) {
    say("helper recovery installation unavailable");
    return 1;
  }
  ScopeGuard close([&] { (void)installed->store.Close(); });
  const hu::ProtectedStore& store = installed->store;

  auto self = platform::ops().selfExecutable();
  if (!self || cleanPath(*self) != cleanPath(store.RecoveryPath())) {
    say("helper recovery requires protected installed executable");
    return 1;
  }
  auto recovery = store.RecoveryVersion();
  if (!recovery) return 1;
  if (!verifyRunningProtectedImage(*self, recovery->Authorization)) return 1;
  auto st = store.Read(background());
  if (!st || !st->Transaction) return 1;

  InstalledHelperHealth health;
  auto supervisor = hu::NewNativeSupervisor(&store, &health);
  if (!supervisor) return 1;
  auto engine = hu::New(installed->policy, store, store, *supervisor);
  if (!engine) return 1;

  auto [ctx, cancel] = withTimeout(background(), kWorkerRunLimit);
  ScopedCancel done(cancel);
  auto ran = engine->RunWorker(ctx, st->Transaction->Transaction, recovery->Authorization.SHA256);
  if (ran) return 0;
  say("helper recovery incomplete; protected journal retained");
  return ran.error().is(hu::ErrRecoveryRetryBudget) ? 0 : 1;
}

}  // namespace

int runRecoveryWorker(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  return runWorker();
}

}  // namespace quillmere::privilegedhelper
