#include "helperupdate/store_engine.hpp"

#include <memory>

namespace quillmere::helperupdate {

Result<LockRelease> StoreEngineAdapter::Lock(const Context& ctx) const {
  // The held lock moves into the release function; calling it closes the lock file.
  auto held = std::make_shared<UpdateLock>(TRY(store_.Lock(ctx)));
  return LockRelease([held] { held->unlock(); });
}

}  // namespace quillmere::helperupdate
