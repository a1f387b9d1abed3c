// The store's private write-and-read-back test.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

namespace {
constexpr size_t canaryBytes = 32;
}

Status Canary(const Context& ctx, const ProtectedStore& store) {
  if (Error e = ctx->err()) return fail(e);
  const ConfinedDir& root = store.root();
  // A fresh name, so that concurrent canaries never meet.
  const std::string name = ".canary-" + TRY(randomID());
  auto file = TRY(root.openBeneath(name, O_RDWR | O_CREAT | O_EXCL, 0600));
  // Closed, then removed, on every way out.
  ScopeGuard removeOnExit([&] {
    file.reset();
    (void)root.unlinkBeneath(name);
  });

  std::string written = TRY(randomBytes(canaryBytes));
  TRY(writeAll(file.get(), written));
  TRY(platform::ops().fullFlush(file.get()));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno("seek " + store.path() + "/" + name, errno));
  std::string back = TRY(readAll(file.get(), canaryBytes + 1));
  if (back != written) return fail("helper private canary failed");
  return ok();
}

}  // namespace quillmere::helperupdate
