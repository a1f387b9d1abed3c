// Whether an update transaction keeps state-changing work out.
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

bool journalTerminal(const helperupdate::Journal& j) {
  return j.Phase == helperupdate::PhaseCommitted || j.Phase == helperupdate::PhaseRolledBack;
}

// An open transaction, and an installed store that cannot be opened or read, both hold changes
// back: a damaged store blocks changes instead of being ignored.
bool updateMaintenanceActive() {
  if (!hasInstalledUpdatePolicy()) return false;
  auto store = helperupdate::NewProtectedStore(platform::ops().installedUpdateRoot());
  if (!store) return true;
  auto state = store->Read(background());
  if (!state) return true;
  return state->Transaction.has_value() && !journalTerminal(*state->Transaction);
}

}  // namespace quillmere::privilegedhelper
