// What installed trust costs a caller, side by side with the console-user rule in one run, over the
// helper's real connection server (real peer verifier, real handler):
//  - BM_Hello/<rule>: per iteration a new connection and a hello, so the caller is identified
//    each time;
//  - BM_AdmittedRequest/<rule>: one connection, hello once, then `wsl_install` round trips: each is
//    re-verified, admitted, passes the mutation slot and is answered by the handler.
// <rule> is "console" (no trust file: the console user running the desktop app with the helper's
// own code), "roles" (a roles.json that grants this program's image the daemon role) or
// "policy" (a signed policy with four installed releases to re-prove: current, previous, and an
// open transaction's candidate and previous; a state-changing request is then answered "update
// in progress" after its admission, which is what is measured).
//  - BM_VerifyPeer/<rule>: the peer verification alone that each of those requests runs, over one
//    end of a socket pair held by this program (no round trip), and BM_RolesStep/<step> its parts
//    under the role store: evidence (process record, code identity, process record again),
//    read (roles.json opened, checked and taken) and authorize (read and grants).
// Each benchmark reports proc_cpu_us (CPU of the whole process per iteration) and hash_calls (code
// identity look-ups per iteration; the executable itself is hashed once and then found in the
// cache by its file identity). The summary prints medians and the roles/console ratio
// (goal <= 1.5), and the policy figure without a goal.
//
// Run as root (the owner of /dev/console on the build machines):
//   installed_trust_bench --benchmark_repetitions=9 --benchmark_min_time=0.2
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "helperupdate/release_signing.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/installed_peer.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/protocol.hpp"
#include "privilegedhelper/run.hpp"
#include "privilegedhelper/server.hpp"

namespace ph = quillmere::privilegedhelper;
namespace hu = quillmere::helperupdate;
namespace platform = quillmere::platform;
using quillmere::background;

namespace {

constexpr const char* kHelloLine = R"({"op":"hello","payload":{"app_version":"1.0","protocol_version":1}})"
                                   "\n";
constexpr const char* kAppPath = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const char* const kRules[] = {"console", "roles", "policy"};

std::atomic<int> gRule{0};
std::atomic<uint64_t> gHashCalls{0};
std::string gRoots[3];

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "installed_trust_bench: %s\n", what.c_str());
  std::exit(1);
}

double processCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class LineClient {
 public:
  explicit LineClient(const std::string& socketPath) {
    auto fd = ph::dialDarwin(background(), socketPath);
    if (!fd) die("dial: " + fd.error().message());
    fd_ = std::move(*fd);
    reader_ = std::make_unique<ph::BufferedReader>(fd_.get());
  }
  // The reply line, empty at the end of the stream.
  std::string roundTrip(std::string_view line) {
    if (!quillmere::writeAll(fd_.get(), line)) return "";
    std::string reply;
    for (;;) {
      bool full = false;
      auto chunk = reader_->readSlice(full);
      if (!chunk) return "";
      reply.append(chunk->data(), chunk->size());
      if (!full) return reply;
    }
  }

 private:
  quillmere::UniqueFd fd_;
  std::unique_ptr<ph::BufferedReader> reader_;
};

class HelperServer {
 public:
  explicit HelperServer(const std::string& socketPath) : handler_(ph::newDarwinHandler(nullptr)) {
    auto l = ph::listenDarwin(socketPath);
    if (!l) die("listen: " + l.error().message());
    listener_ = std::make_unique<ph::Listener>(std::move(*l));
    auto [ctx, cancel] = quillmere::withCancel(background());
    cancel_ = cancel;
    auto [sctx, lt] = ph::helperServerContext(ctx);
    done_ = std::async(std::launch::async,
                       [this, sctx = sctx] { return ph::Serve(sctx, *listener_, ph::verifyPeerDarwin, *handler_); });
  }
  ~HelperServer() {
    cancel_();
    (void)done_.get();
  }

 private:
  std::unique_ptr<ph::darwinHandler> handler_;
  std::unique_ptr<ph::Listener> listener_;
  quillmere::CancelFunc cancel_;
  std::future<quillmere::Status> done_;
};

std::string gSocket;

// What an admitted wsl_install is answered under each rule.
const char* expectedReply(int rule) {
  return rule == 2 ? "系统辅助组件正在更新" : "不支持的操作: wsl_install";
}

void report(benchmark::State& state, double cpu0, uint64_t hashes0) {
  auto n = static_cast<double>(state.iterations());
  state.counters["proc_cpu_us"] = benchmark::Counter(processCpuMicros() - cpu0, benchmark::Counter::kAvgIterations);
  if (n > 0) state.counters["hash_calls"] = static_cast<double>(gHashCalls.load() - hashes0) / n;
}

void BM_Hello(benchmark::State& state, int rule) {
  gRule = rule;
  double cpu0 = processCpuMicros();
  uint64_t h0 = gHashCalls.load();
  for (auto _ : state) {
    LineClient c(gSocket);
    if (c.roundTrip(kHelloLine).find(R"("status":"ok")") == std::string::npos) {
      state.SkipWithError("hello refused");
      break;
    }
  }
  report(state, cpu0, h0);
}

void BM_AdmittedRequest(benchmark::State& state, int rule) {
  gRule = rule;
  LineClient c(gSocket);
  if (c.roundTrip(kHelloLine).find(R"("status":"ok")") == std::string::npos) {
    state.SkipWithError("hello refused");
    return;
  }
  double cpu0 = processCpuMicros();
  uint64_t h0 = gHashCalls.load();
  int64_t id = 1;
  for (auto _ : state) {
    auto reply = c.roundTrip(fmt::format("{{\"id\":{},\"op\":\"wsl_install\"}}\n", id++));
    if (reply.find(expectedReply(rule)) == std::string::npos) {
      state.SkipWithError(("not admitted: " + reply).c_str());
      break;
    }
  }
  report(state, cpu0, h0);
}

void BM_VerifyPeer(benchmark::State& state, int rule) {
  gRule = rule;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
  ph::Connection conn{quillmere::UniqueFd(sv[0])};
  quillmere::UniqueFd other(sv[1]);
  double cpu0 = processCpuMicros();
  uint64_t h0 = gHashCalls.load();
  for (auto _ : state) {
    auto id = ph::verifyPeerDarwin(conn);
    if (!id || !id->MutationAllowed) {
      state.SkipWithError(id ? "not admitted" : id.error().message().c_str());
      break;
    }
  }
  report(state, cpu0, h0);
}

enum class RolesStep { Evidence, Read, Authorize };

void BM_RolesStep(benchmark::State& state, RolesStep step) {
  gRule = 1;
  const std::string user = std::to_string(::geteuid());
  auto evidence = ph::collectPeerEvidence(::getpid(), user);
  if (!evidence) die("evidence: " + evidence.error().message());
  ph::PeerIdentity identity;
  identity.Path = kAppPath;
  double cpu0 = processCpuMicros();
  uint64_t h0 = gHashCalls.load();
  for (auto _ : state) {
    bool good = true;
    switch (step) {
      case RolesStep::Evidence:
        good = static_cast<bool>(ph::collectPeerEvidence(::getpid(), user));
        break;
      case RolesStep::Read:
        good = static_cast<bool>(ph::readLocalRoles());
        break;
      case RolesStep::Authorize: {
        auto id = ph::authorizeLocalPeer(*evidence, identity);
        good = id && id->MutationAllowed;
        break;
      }
    }
    if (!good) {
      state.SkipWithError("step failed");
      break;
    }
  }
  report(state, cpu0, h0);
}

// A signed release whose one client is this program running as root.
hu::Version release(const hu::SigningKey& key, const hu::Policy& policy, uint64_t sequence, const std::string& image) {
  hu::Authorization a;
  a.Schema = 1;
  a.Product = "quillmere";
  a.Platform = "darwin";
  a.Architecture = "arm64";
  a.Component = "privileged-helper";
  a.Version = fmt::format("1.{}", sequence);
  a.Sequence = sequence;
  a.SHA256 = std::string(64, 'a');
  a.Size = 4096;
  a.Layout = "helper-executable-v1";
  a.MinimumABI = 1;
  a.MaximumABI = 1;
  a.Capabilities = policy.Capabilities;
  a.Clients = {{"daemon", "0", image, policy.Capabilities}};
  a.NotBefore = 1700000000;
  a.ExpiresAt = 1700003600;
  auto env = hu::SignAuthorization(key.seed, a);
  if (!env) die("sign: " + env.error().message());
  return hu::Version{a, *env};
}

void preparePolicyRoot(const std::string& root, const std::string& image) {
  auto key = hu::GenerateSigningKey();
  if (!key) die("key");
  hu::Policy policy;
  policy.PublicKey.data = key->publicKey;
  policy.Product = "quillmere";
  policy.Platform = "darwin";
  policy.Architecture = "arm64";
  policy.ABI = 1;
  policy.Capabilities = {"nfs_config_v1", "nfs_access_probe_v1", "wsl_install_v1"};
  policy.Users = {"0"};
  auto store = hu::NewProtectedStore(root);
  if (!store) die("store: " + store.error().message());
  if (!store->atomicWrite("policy.json", quillmere::json::encode(policy), 0600)) die("policy");
  hu::Journal tx;
  tx.Schema = 1;
  tx.Transaction = std::string(48, '1');
  tx.Nonce = std::string(48, '2');
  tx.Phase = "verifying";
  tx.Previous = release(*key, policy, 6, image);
  tx.Candidate = release(*key, policy, 7, image);
  hu::State state{1, 6, release(*key, policy, 6, image), release(*key, policy, 5, image), tx};
  if (!store->Save(background(), state)) die("state");
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto& s = samples_[r.benchmark_name()];
      s.first.push_back(r.real_accumulated_time * 1e6 / static_cast<double>(r.iterations));
      if (auto it = r.counters.find("proc_cpu_us"); it != r.counters.end()) s.second.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median wall and CPU microseconds of the runs whose name starts with `name`.
  std::pair<double, double> median(const std::string& name) const {
    for (const auto& [n, s] : samples_) {
      if (n.rfind(name, 0) == 0) return {med(s.first), med(s.second)};
    }
    return {-1, -1};
  }

 private:
  static double med(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quillmere::logSink() = [](std::string_view) {};

  platform::OpsOverride restore;
  auto dir = quillmere::TempDir::create("/tmp", "qm-trust-bench-");
  if (!dir) die("temp dir: " + dir.error().message());
  auto& ops = platform::ops();
  auto self = ops.processCDHash(::getpid());
  if (!self) die("own code identity: " + self.error().message());
  const std::string image = quillmere::hexEncode(*self);

  for (int r = 0; r < 3; ++r) {
    gRoots[r] = dir->path() + "/" + kRules[r];
    if (::mkdir(gRoots[r].c_str(), 0700) != 0) die("mkdir");
  }
  // The role store as a writer leaves it; readers check the file, not the folders above it.
  auto roles = ph::installRoleRecords("0", image, std::nullopt);
  if (!quillmere::atomicWriteFile(gRoots[1] + "/roles.json", quillmere::json::encode(ph::localRoleTrust{1, roles, {}}),
                                  0600)) {
    die("roles.json");
  }
  preparePolicyRoot(gRoots[2], image);
  // A role store in use was written long before the requests that read it; the reader reuses its
  // decoded content only once the file's times are older than the timestamp granularity.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  ops.installedUpdateRoot = [] { return gRoots[gRule.load()]; };
  ops.processPathForPID = [](pid_t) -> quillmere::Result<std::string> { return std::string(kAppPath); };
  auto realHash = ops.processCDHash;
  ops.processCDHash = [realHash](pid_t pid) {
    gHashCalls.fetch_add(1, std::memory_order_relaxed);
    return realHash(pid);
  };

  gSocket = dir->path() + "/helper.sock";
  auto server = std::make_unique<HelperServer>(gSocket);
  for (int r = 0; r < 3; ++r) {
    gRule = r;
    LineClient c(gSocket);
    auto hello = c.roundTrip(kHelloLine);
    if (hello.find(R"("status":"ok")") == std::string::npos)
      die(fmt::format("{}: hello refused: {}", kRules[r], hello));
    auto reply = c.roundTrip("{\"id\":1,\"op\":\"wsl_install\"}\n");
    if (reply.find(expectedReply(r)) == std::string::npos) die(fmt::format("{}: not admitted: {}", kRules[r], reply));
  }

  for (int r = 0; r < 3; ++r) {
    benchmark::RegisterBenchmark(fmt::format("BM_Hello/{}", kRules[r]).c_str(), BM_Hello, r)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("BM_AdmittedRequest/{}", kRules[r]).c_str(), BM_AdmittedRequest, r)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("BM_VerifyPeer/{}", kRules[r]).c_str(), BM_VerifyPeer, r)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [name, step] : {std::pair{"evidence", RolesStep::Evidence}, std::pair{"read", RolesStep::Read},
                            std::pair{"authorize", RolesStep::Authorize}}) {
    benchmark::RegisterBenchmark(fmt::format("BM_RolesStep/{}", name).c_str(), BM_RolesStep, step)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  server.reset();

  std::printf("\nmedian over the repetitions; wall = real time, cpu = CPU of the whole process\n");
  for (const char* what : {"BM_Hello", "BM_AdmittedRequest", "BM_VerifyPeer"}) {
    auto console = reporter.median(fmt::format("{}/console", what));
    auto roles = reporter.median(fmt::format("{}/roles", what));
    auto policy = reporter.median(fmt::format("{}/policy", what));
    if (console.first > 0 && roles.first > 0) {
      const bool goal = std::string_view(what) != "BM_VerifyPeer";
      std::printf("%s: roles %.1f us vs console %.1f us, ratio %.2f (%s); cpu %.1f / %.1f = %.2f\n", what, roles.first,
                  console.first, roles.first / console.first, goal ? "goal <= 1.5" : "no goal", roles.second,
                  console.second, roles.second / console.second);
    }
    if (policy.first > 0) {
      std::printf("%s: policy with four installed releases %.1f us (cpu %.1f us), no goal\n", what, policy.first,
                  policy.second);
    }
  }
  return 0;
}
