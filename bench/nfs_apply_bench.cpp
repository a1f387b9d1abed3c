// nfs_apply of 256 folders end to end against the same rendered scripts run alone through
// /bin/sh, side by side in one run, inside the simulated macOS host (bench/compare_nfs_apply.sh
// starts it there):
//  - BM_NfsApply256: the platform handler's nfs_apply (decode, validate, render, read the system
//    files, write the temporary files, run the host-names and system-service scripts through the
//    shell runner, ask for the server status, reply) with an unchanged request, so the system
//    service only re-reads its exports;
//  - BM_RenderedScripts256: the very scripts that request runs, on prepared files of the same
//    content, through /bin/sh -c and nothing else.
// The difference is the helper's own share; the goal is a ratio of at most 1.1. Nothing here
// passes or fails on a time. Run as root inside the simulated host only: it changes /etc/exports,
// /etc/nfs.conf and /etc/hosts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "hostnfs/client_names.hpp"
#include "hostnfs/render.hpp"
#include "privilegedhelper/nfs_apply.hpp"

namespace ph = quillmere::privilegedhelper;
namespace hostnfs = quillmere::hostnfs;
using quillmere::background;

namespace {

constexpr int kEntries = 256;
constexpr const char* kRoot = "/Users/quill/bench-share";

ph::PeerIdentity caller() {
  ph::PeerIdentity id;
  id.UID = 501;
  id.GID = 20;
  id.MutationAllowed = true;
  return id;
}

std::vector<ph::NFSExportEntry> entries() {
  std::vector<ph::NFSExportEntry> list;
  for (int i = 0; i < kEntries; ++i) {
    // Private clients, so the host-names script has names to keep.
    list.push_back({fmt::format("{}/{}", kRoot, i), fmt::format("192.168.{}.{}", 5 + i / 200, 2 + i % 200), "", ""});
  }
  return list;
}

ph::Message request() {
  ph::NFSApplyPayload p;
  p.Entries = entries();
  ph::Message m;
  m.Op = "nfs_apply";
  m.Payload.bytes = quillmere::json::encode(p);
  return m;
}

bool prepareFolders() {
  for (int i = 0; i < kEntries; ++i) {
    if (!quillmere::mkdirAll(fmt::format("{}/{}", kRoot, i), 0755)) return false;
  }
  return true;
}

void BM_NfsApply256(benchmark::State& state) {
  if (!prepareFolders()) return state.SkipWithError("cannot create the shared folders");
  auto handler = ph::newDarwinHandler(ph::defaultRunSh);
  const auto req = request();
  const auto who = caller();
  // The first apply may add the settings block and restart the server; the loop then measures the
  // steady state.
  auto first = handler->Handle(background(), who, req);
  if (first.Status != ph::StatusOK) return state.SkipWithError(("first apply failed: " + first.Error).c_str());
  for (auto _ : state) {
    auto reply = handler->Handle(background(), who, req);
    if (reply.Status != ph::StatusOK) return state.SkipWithError(reply.Error.c_str());
  }
}

void BM_RenderedScripts256(benchmark::State& state) {
  if (!prepareFolders()) return state.SkipWithError("cannot create the shared folders");
  auto handler = ph::newDarwinHandler(ph::defaultRunSh);
  if (auto first = handler->Handle(background(), caller(), request()); first.Status != ph::StatusOK) {
    return state.SkipWithError(("first apply failed: " + first.Error).c_str());
  }
  // What the request writes into its temporary files, and the scripts it runs on them.
  std::vector<hostnfs::DarwinNFSExportSpec> specs;
  for (const auto& e : entries()) specs.push_back({e.HostPath, e.ClientIP, e.Network, e.Mask});
  const std::string exports = hostnfs::ReplaceManagedBlock(
      quillmere::readFile(ph::kSystemExportsPath).value_or(""), hostnfs::DarwinNFSExportsBeginMarker,
      hostnfs::DarwinNFSExportsEndMarker, hostnfs::RenderDarwinNFSManagedBlock(specs, 501, 20));
  const std::string conf =
      hostnfs::ReplaceManagedBlock(quillmere::readFile(ph::kNFSConfPath).value_or(""), ph::kNFSSettingsBeginMarker,
                                   ph::kNFSSettingsEndMarker, ph::kNFSSettingsBlock);
  auto exportsPath = ph::writeDarwinNFSTempFile("bench-exports-*", exports);
  auto confPath = ph::writeDarwinNFSTempFile("bench-nfs-conf-*", conf);
  if (!exportsPath || !confPath) return state.SkipWithError("cannot write the prepared files");
  const std::string script = hostnfs::RenderDarwinNFSClientNameScript(specs) +
                             hostnfs::RenderDarwinNFSAdminScript(*exportsPath, *confPath, false);
  for (auto _ : state) {
    auto r = quillmere::runCommand(background(), {"/bin/sh", "-c", script});
    if (!r || !r->success()) return state.SkipWithError("the scripts failed");
  }
  ::unlink(exportsPath->c_str());
  ::unlink(confPath->c_str());
}

BENCHMARK(BM_NfsApply256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RenderedScripts256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::access("/var/run/qm-sim", F_OK) != 0) {
    std::fprintf(stderr, "nfs_apply_bench: run as root inside the simulated host (bench/compare_nfs_apply.sh)\n");
    return 2;
  }
  quillmere::logSink() = [](std::string_view) {};  // the per-request log lines are not measured
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
