// Staging and verification of releases against their references, side by side in one run:
//  - Stage and Verify of bare executables of 64 to 512 MiB and of app bundles, with the peak
//    resident memory of each (VmHWM, reset before every measured call): it stays flat.
//  - Verify of a 256 MiB stored executable against `openssl dgst -sha256` on the same file.
//  - stageBundle of a 2,000-file, 100 MiB bundle against `unzip -q` followed by `sync` into the
//    same file system.
// Run as root (the store must be a root-owned private directory):
//   stage_verify_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/subprocess.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "helperupdate/bundle_fs.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"

namespace hu = quillmere::helperupdate;
using quillmere::background;

namespace {

constexpr int64_t MiB = 1 << 20;

// Deterministic, incompressible bytes without holding them in memory.
class GenReader : public quillmere::Reader {
 public:
  GenReader(uint64_t size, uint64_t seed) : left_(size), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  quillmere::Result<size_t> read(char* buf, size_t n) override {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_)) & ~size_t{7};
    if (want == 0 && left_ > 0) want = static_cast<size_t>(left_);  // a tail below 8 bytes
    for (size_t i = 0; i + 8 <= want; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(buf + i, &state_, 8);
    }
    for (size_t i = want & ~size_t{7}; i < want; ++i) buf[i] = static_cast<char>(i);
    left_ -= want;
    return want;
  }

 private:
  uint64_t left_;
  uint64_t state_;
};

std::string digestOf(uint64_t size, uint64_t seed) {
  GenReader r(size, seed);
  quillmere::Sha256 sum;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    sum.update(buf.data(), *n);
  }
  return quillmere::digestHex(sum.finish());
}

void writeGenerated(const std::string& path, uint64_t size, uint64_t seed, mode_t mode) {
  auto fd = quillmere::createExclusive(path, mode);
  if (!fd) std::abort();
  GenReader r(size, seed);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!quillmere::writeAll(fd->get(), std::string_view(buf.data(), *n))) std::abort();
  }
}

long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}
// Sets the peak resident size back to the current one.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// One private store for the whole run, in /var/tmp (the same file system as the references).
struct Env {
  quillmere::TempDir dir;
  std::string storePath;
  hu::ProtectedStore store;
  Env() {
    auto d = quillmere::TempDir::create("/var/tmp", "qm-stage-bench-");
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
  }
};
Env& env() {
  static Env e;
  return e;
}

hu::Authorization executableAuth(int64_t size, uint64_t seed) {
  static std::map<std::pair<int64_t, uint64_t>, std::string> cache;
  auto& d = cache[{size, seed}];
  if (d.empty()) d = digestOf(static_cast<uint64_t>(size), seed);
  hu::Authorization a;
  a.Layout = std::string(hu::LayoutExecutable);
  a.SHA256 = d;
  a.Size = size;
  return a;
}

void reportMemory(benchmark::State& st, long before, long peak) {
  st.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  st.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_StageExecutable(benchmark::State& st) {
  const int64_t size = st.range(0) * MiB;
  auto a = executableAuth(size, 1);
  long before = 0, peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ::unlink((env().storePath + "/" + a.SHA256).c_str());
    resetPeak();
    before = statusKiB("VmRSS:");
    st.ResumeTiming();
    GenReader r(static_cast<uint64_t>(size), 1);
    if (auto s = env().store.Stage(background(), a, r); !s) st.SkipWithError(s.error().message().c_str());
    peak = std::max(peak, statusKiB("VmHWM:"));
  }
  reportMemory(st, before, peak);
  st.SetBytesProcessed(st.iterations() * size);
}

void BM_VerifyExecutable(benchmark::State& st) {
  const int64_t size = st.range(0) * MiB;
  auto a = executableAuth(size, 1);
  GenReader r(static_cast<uint64_t>(size), 1);
  if (auto s = env().store.Stage(background(), a, r); !s) st.SkipWithError(s.error().message().c_str());
  hu::Version v;
  v.Authorization = a;
  resetPeak();
  long before = statusKiB("VmRSS:");
  for (auto _ : st) {
    if (auto s = env().store.Verify(background(), v); !s) st.SkipWithError(s.error().message().c_str());
  }
  reportMemory(st, before, statusKiB("VmHWM:"));
  st.SetBytesProcessed(st.iterations() * size);
}

// The reference: OpenSSL's digest command on the very file Verify reads.
void BM_OpensslDgst(benchmark::State& st) {
  const int64_t size = st.range(0) * MiB;
  auto a = executableAuth(size, 1);
  GenReader r(static_cast<uint64_t>(size), 1);
  if (auto s = env().store.Stage(background(), a, r); !s) st.SkipWithError(s.error().message().c_str());
  const std::string path = env().storePath + "/" + a.SHA256;
  for (auto _ : st) {
    auto res = quillmere::runCommand(background(), {"/usr/bin/openssl", "dgst", "-sha256", path});
    if (!res || !res->success() || res->out.find(a.SHA256) == std::string::npos)
      st.SkipWithError("openssl dgst failed");
  }
  st.SetBytesProcessed(st.iterations() * size);
}

// An app bundle whose executable is `exeMiB` of stored bytes, plus `files` small resources of
// `fileBytes` each; built once per shape.
struct BundleFixture {
  std::string zipPath;
  hu::Authorization auth;
};
BundleFixture& bundleFixture(int64_t exeBytes, int files, int64_t fileBytes, bool compress) {
  static std::map<std::tuple<int64_t, int, int64_t, bool>, BundleFixture> cache;
  auto key = std::make_tuple(exeBytes, files, fileBytes, compress);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::string base = env().dir.path() + "/fixture-" + std::to_string(cache.size());
  if (::mkdir(base.c_str(), 0700) != 0) std::abort();
  std::string exe = base + "/exe";
  writeGenerated(exe, static_cast<uint64_t>(exeBytes), 7, 0755);
  hu::HelperBundleSpec spec{
      .executablePath = exe, .bundleIdentifier = "com.quillmere.helper", .shortVersion = "1.0", .compress = compress};
  for (int i = 0; i < files; ++i) {
    std::string p = base + "/r" + std::to_string(i);
    writeGenerated(p, static_cast<uint64_t>(fileBytes), 100 + static_cast<uint64_t>(i), 0644);
    spec.extra.push_back(
        hu::BundleItem::fileFrom("Contents/Resources/d" + std::to_string(i / 100) + "/r" + std::to_string(i), p));
  }
  BundleFixture f;
  f.zipPath = base + "/release.zip";
  if (auto s = hu::writeHelperBundle(spec, f.zipPath); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  auto zd = quillmere::sha256File(f.zipPath);
  auto ed = quillmere::sha256File(exe);
  struct stat zs {};
  ::stat(f.zipPath.c_str(), &zs);
  f.auth.Layout = std::string(hu::LayoutAppBundle);
  f.auth.SHA256 = quillmere::digestHex(*zd);
  f.auth.Size = zs.st_size;
  f.auth.EntrySHA256 = quillmere::digestHex(*ed);
  f.auth.EntrySize = exeBytes;
  // Store the archive once; the benchmarks unpack it again and again.
  auto fd = quillmere::openFile(f.zipPath, O_RDONLY);
  quillmere::FdReader r(fd->get());
  if (auto s = env().store.Stage(background(), f.auth, r); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  return cache.emplace(key, std::move(f)).first->second;
}

// The stored archive, opened as Stage hands it to stageBundle.
quillmere::UniqueFd storedArchive(const hu::Authorization& a) {
  auto fd = env().store.openProtected(a.SHA256 + ".zip");
  if (!fd) std::abort();
  return std::move(*fd);
}

void dropBundle(const hu::Authorization& a) {
  (void)hu::removeTreeBeneath(env().store.root(), a.SHA256 + ".app");
  ::unlink((env().storePath + "/" + a.SHA256 + ".bundle.json").c_str());
}

// Unpacking a bundle with one large stored executable: memory stays flat as it grows.
void BM_StageBundleLargeExecutable(benchmark::State& st) {
  auto& f = bundleFixture(st.range(0) * MiB, 0, 0, false);
  long before = 0, peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    dropBundle(f.auth);
    resetPeak();
    before = statusKiB("VmRSS:");
    st.ResumeTiming();
    if (auto s = env().store.stageBundle(background(), f.auth, storedArchive(f.auth)); !s)
      st.SkipWithError(s.error().message().c_str());
    peak = std::max(peak, statusKiB("VmHWM:"));
  }
  reportMemory(st, before, peak);
  st.SetBytesProcessed(st.iterations() * st.range(0) * MiB);
}

void BM_VerifyBundleLargeExecutable(benchmark::State& st) {
  auto& f = bundleFixture(st.range(0) * MiB, 0, 0, false);
  (void)env().store.stageBundle(background(), f.auth, storedArchive(f.auth));
  hu::Version v;
  v.Authorization = f.auth;
  resetPeak();
  long before = statusKiB("VmRSS:");
  for (auto _ : st) {
    if (auto s = env().store.Verify(background(), v); !s) st.SkipWithError(s.error().message().c_str());
  }
  reportMemory(st, before, statusKiB("VmHWM:"));
  st.SetBytesProcessed(st.iterations() * st.range(0) * MiB);
}

// 2,000 files of 50 KiB (about 100 MiB, deflated in the archive).
BundleFixture& manyFiles() {
  return bundleFixture(1 * MiB, 1999, 51200, true);
}

void BM_StageBundle2000Files(benchmark::State& st) {
  auto& f = manyFiles();
  long peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    dropBundle(f.auth);
    ::sync();
    resetPeak();
    st.ResumeTiming();
    if (auto s = env().store.stageBundle(background(), f.auth, storedArchive(f.auth)); !s)
      st.SkipWithError(s.error().message().c_str());
    peak = std::max(peak, statusKiB("VmHWM:"));
  }
  st.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

// The reference: unzip into the same file system, then sync.
void BM_UnzipSync2000Files(benchmark::State& st) {
  auto& f = manyFiles();
  const std::string out = env().dir.path() + "/unzipped";
  for (auto _ : st) {
    st.PauseTiming();
    (void)quillmere::removeAll(out);
    ::sync();
    st.ResumeTiming();
    auto u = quillmere::runCommand(background(), {"/usr/bin/unzip", "-q", "-o", f.zipPath, "-d", out});
    auto s = quillmere::runCommand(background(), {"/usr/bin/sync"});
    if (!u || !u->success() || !s || !s->success()) st.SkipWithError("unzip or sync failed");
  }
}

}  // namespace

BENCHMARK(BM_StageExecutable)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyExecutable)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageBundleLargeExecutable)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyBundleLargeExecutable)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageBundle2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipSync2000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
// The same unpacking with the flushes replaced by nothing: what the flushes cost.
namespace {
void BM_StageBundle2000FilesNoFlush(benchmark::State& st) {
  auto& f = manyFiles();
  quillmere::platform::OpsOverride guard;
  auto& o = quillmere::platform::ops();
  o.fullFlush = o.writeBack = o.flushFileSystem = [](int) -> quillmere::Status { return quillmere::ok(); };
  for (auto _ : st) {
    st.PauseTiming();
    dropBundle(f.auth);
    ::sync();
    st.ResumeTiming();
    if (auto s = env().store.stageBundle(background(), f.auth, storedArchive(f.auth)); !s)
      st.SkipWithError(s.error().message().c_str());
  }
}
}  // namespace
BENCHMARK(BM_StageBundle2000FilesNoFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
