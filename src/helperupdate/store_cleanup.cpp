// Removal of the bundles that a finished transaction's worker runs moved aside.
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

Status CleanupTransactionArtifacts(const Context& ctx, const ProtectedStore& store, std::string_view transaction) {
  State st = TRY(store.Read(ctx));
  if (!st.Transaction || st.Transaction->Transaction != transaction || !terminal(st.Transaction->Phase)) {
    return fail("helper cleanup requires its completed transaction");
  }
  const Journal& j = *st.Transaction;
  // Nothing is removed unless the releases in use are intact.
  TRY(store.Verify(ctx, st.Current));
  if (st.Previous) TRY(store.Verify(ctx, *st.Previous));

  for (uint32_t attempt = 1; attempt <= j.WorkerAttempts; attempt++) {
    for (const Version* v : {&j.Previous, &j.Candidate}) {
      // Only app bundles are ever moved aside; every digest that forms a name must be one.
      if (v->Authorization.Layout != LayoutAppBundle) continue;
      if (!digestValid(v->Authorization.SHA256)) return fail("helper cleanup version invalid");
      if (Error e = ctx->err()) return fail(e);
      TRY(removeTreeBeneath(store.root(), displacedBundleName(transaction, attempt, v->Authorization.SHA256)));
    }
  }
  return flushDir(store.path(), platform::ops().fullFlush);
}

}  // namespace quillmere::helperupdate
