// The readers of the protected store's own files: the fuzzed bytes become one file of a scratch
// store (root-owned, private, as an installed store is) and the store reads it back through its
// safe open. The first input byte picks the file: policy.json, state.json, recovery.json or the
// active-slot record. An installed policy that reads back is also used to verify a fixed signed
// authorization, as the update engine does with it. Checked: a file that reads back encodes to
// a text the same reader accepts again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "helperupdate/store.hpp"

using namespace quillmere;
using namespace quillmere::helperupdate;

namespace {

using fuzz::Scratch;
using fuzz::scratch;

void put(const std::string& name, std::string_view bytes) {
  auto fd = openFile(scratch().path + "/" + name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QM_FUZZ_CHECK(fd.has_value());
  QM_FUZZ_CHECK(writeAll(fd->get(), bytes).has_value());
}

template <class T>
void checkReread(const Result<T>& first, const std::string& name, auto reader) {
  if (!first) return;
  const std::string text = json::encode(*first);
  put(name, text);
  auto second = reader();
  QM_FUZZ_CHECK_MSG(second.has_value(), text);
  QM_FUZZ_CHECK_MSG(*second == *first, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::confinePlatform();
  (void)scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ProtectedStore& store = scratch().store;
  // Every input starts from an empty store (a crashed run leaves its file behind).
  for (auto name : {PolicyFileName, StateFileName, RecoveryFileName, ActiveFileName})
    (void)::unlink((scratch().path + "/" + std::string(name)).c_str());
  switch (data[0] % 4) {
    case 0: {
      put(std::string(PolicyFileName), bytes);
      auto p = store.Policy();
      if (p) {
        Envelope env;
        env.Authorization.data = R"({"schema":1})";
        env.Signature.data = std::string(64, '\x01');
        (void)p->Verify(env, 0, std::chrono::system_clock::now());
      }
      checkReread(p, std::string(PolicyFileName), [&] { return store.Policy(); });
      break;
    }
    case 1: {
      put(std::string(StateFileName), bytes);
      auto st = store.Read(background());
      checkReread(st, std::string(StateFileName), [&] { return store.Read(background()); });
      break;
    }
    case 2: {
      put(std::string(RecoveryFileName), bytes);
      auto v = store.RecoveryVersion();
      checkReread(v, std::string(RecoveryFileName), [&] { return store.RecoveryVersion(); });
      (void)store.RecoveryPath();
      break;
    }
    default:
      put(std::string(ActiveFileName), bytes);
      (void)store.ActivePath();
      (void)store.ActiveVersion();
      break;
  }
  return 0;
}
