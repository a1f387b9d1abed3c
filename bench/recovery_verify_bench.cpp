// The bundle check and the recovery copy against their references, side by side in one run, over
// one stored bundle of 2,000 files and 100 MiB:
//  - verifyBundleAt (walk, index comparison, every file hashed) against `sha256sum` of the same
//    files;
//  - copyRecovery (every file and directory written, then one flush of the file system) against
//    `cp -a` followed by `sync`.
// Run as root (the store must be a root-owned private directory):
//   recovery_verify_bench [--benchmark_filter=...]   or bench/compare_recovery.sh
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/subprocess.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "helperupdate/enrollment.hpp"
#include "helperupdate/store.hpp"

namespace hu = quillmere::helperupdate;
using quillmere::background;

namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 50 * 1024;  // 2,000 x 50 KiB = 100 MiB (rounded)

// Deterministic bytes that do not compress.
std::string generated(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[i] = static_cast<char>(s);
  }
  return out;
}

// One store in /var/tmp (the references work on the same file system) holding the staged bundle.
struct Env {
  quillmere::TempDir dir;
  std::string storePath;
  hu::ProtectedStore store;
  hu::Version version;
  std::string app;                 // the stored bundle's absolute path
  std::vector<std::string> files;  // its regular files, absolute

  Env() {
    auto d = quillmere::TempDir::create("/var/tmp", "qm-recovery-bench-");
    if (!d) std::abort();
    dir = std::move(*d);
    storePath = dir.path() + "/store";
    if (::mkdir(storePath.c_str(), 0700) != 0) std::abort();
    auto s = hu::NewProtectedStore(storePath);
    if (!s) {
      std::fprintf(stderr, "store: %s (run as root)\n", s.error().message().c_str());
      std::abort();
    }
    store = std::move(*s);

    const std::string exe = dir.path() + "/quillmere";
    const std::string exeBytes = "#!/bin/sh\necho bench\n";
    if (!quillmere::atomicWriteFile(exe, exeBytes, 0755)) std::abort();
    hu::HelperBundleSpec spec{
        .executablePath = exe, .bundleIdentifier = "com.quillmere.privilegedhelper", .shortVersion = "1.0"};
    spec.compress = false;
    for (int i = 0; i < kFiles; i++) {
      spec.extra.push_back(hu::BundleItem::file(
          "Contents/Resources/d" + std::to_string(i / 100) + "/r" + std::to_string(i), generated(kFileBytes, i)));
    }
    const std::string zip = dir.path() + "/release.zip";
    if (!hu::writeHelperBundle(spec, zip)) std::abort();
    auto bytes = quillmere::readFile(zip);
    if (!bytes) std::abort();
    hu::Authorization& a = version.Authorization;
    a.Layout = std::string(hu::LayoutAppBundle);
    a.SHA256 = quillmere::sha256Hex(*bytes);
    a.Size = static_cast<int64_t>(bytes->size());
    a.EntrySHA256 = quillmere::sha256Hex(exeBytes);
    a.EntrySize = static_cast<int64_t>(exeBytes.size());
    a.BundleIdentifier = "com.quillmere.privilegedhelper";
    quillmere::StringReader r(*bytes);
    if (auto st = store.Stage(background(), a, r); !st) {
      std::fprintf(stderr, "stage: %s\n", st.error().message().c_str());
      std::abort();
    }
    app = storePath + "/" + hu::bundleDirName(a);
    auto found = quillmere::runCommand(background(), {"/usr/bin/find", app, "-type", "f"});
    if (!found || !found->success()) std::abort();
    for (size_t at = 0, nl; (nl = found->out.find('\n', at)) != std::string::npos; at = nl + 1)
      files.push_back(found->out.substr(at, nl - at));
  }
};
Env& env() {
  static Env e;
  return e;
}

void BM_VerifyBundleAt2000Files(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    if (auto s =
            e.store.verifyBundleAt(background(), hu::bundleDirName(e.version.Authorization), e.version.Authorization);
        !s) {
      st.SkipWithError(s.error().message().c_str());
    }
  }
}

// The reference: sha256sum over the same files, warm as the check's.
void BM_Sha256sum2000Files(benchmark::State& st) {
  auto& e = env();
  std::vector<std::string> argv = {"/usr/bin/sha256sum"};
  argv.insert(argv.end(), e.files.begin(), e.files.end());
  for (auto _ : st) {
    auto r = quillmere::runCommand(background(), argv);
    if (!r || !r->success()) st.SkipWithError("sha256sum failed");
  }
}

void BM_CopyRecovery2000Files(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    st.PauseTiming();
    (void)quillmere::removeAll(e.storePath + "/recovery.app");
    ::sync();
    st.ResumeTiming();
    if (auto s = hu::copyRecovery(background(), e.store, e.version); !s) st.SkipWithError(s.error().message().c_str());
  }
}

// The reference: cp -a of the same bundle into the same file system, then sync.
void BM_CpASync2000Files(benchmark::State& st) {
  auto& e = env();
  const std::string out = e.dir.path() + "/copied.app";
  for (auto _ : st) {
    st.PauseTiming();
    (void)quillmere::removeAll(out);
    ::sync();
    st.ResumeTiming();
    auto c = quillmere::runCommand(background(), {"/bin/cp", "-a", e.app, out});
    auto s = quillmere::runCommand(background(), {"/bin/sync"});
    if (!c || !c->success() || !s || !s->success()) st.SkipWithError("cp or sync failed");
  }
}

}  // namespace

BENCHMARK(BM_VerifyBundleAt2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyRecovery2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpASync2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
