// Whether an update transaction keeps state-changing work out.
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

bool journalTerminal(const helperupdate::Journal& j) {
  return j.Phase == helperupdate::PhaseCommitted || j.Phase == helperupdate::PhaseRolledBack;
}

// An open transaction, and an installed store that cannot be opened or read (a policy for another
// target included), both hold changes back: a damaged store blocks changes instead of being
// ignored.
bool updateMaintenanceActive() {
  if (!hasInstalledUpdatePolicy()) return false;
  auto installed = openInstalledUpdateStore();
  if (!installed) return true;
  auto state = installed->store.Read(background());
  (void)installed->store.Close();
  if (!state) return true;
  return state->Transaction.has_value() && !journalTerminal(*state->Transaction);
}

}  // namespace quillmere::privilegedhelper
