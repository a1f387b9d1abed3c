// The cost of a `version` request against a raw Unix-socket echo of the same bytes, side by side
// in one run:
//  - BM_VersionRoundTrip/<path>: one connection to the helper's connection server (Serve with the
//    real peer verifier and the real darwin handler), hello once, then `{"id":N,"op":"version"}`
//    round trips. <path> is "other_path" (the helper runs from a path other than the stable one:
//    no image id) or "installed_path" (the running executable is taken to be the stable one, so
//    every reply carries the image id and all capabilities; the stable path does not exist on a
//    build machine, so resolving it stops at its first component).
//  - BM_RawEcho/<path>: the same request lines to a minimal echo thread that reads a line with
//    read() and answers with write(): the request bytes padded to exactly the length of the
//    helper's reply for that request.
//  - BM_HelloNewConnection/<caller> (for information): per iteration a new connection and a hello,
//    so peer verification runs each time. <caller> is "read_only" (this program's own path, which
//    is not the desktop app) or "desktop_app" (the caller's path is taken to be the desktop app's,
//    so the executable identity of caller and helper is compared).
// Each benchmark also reports proc_cpu_us, the CPU time of the whole process (client and server
// threads) per iteration. At the end a summary prints, per path, the median over the repetitions
// of the version and echo times and their ratio (goal: <= 3).
//
// Run as the owner of /dev/console (root on the build machines), so that the console-user rule
// admits this process; on a busy machine prefer several short interleaved repetitions:
//   version_roundtrip_bench --benchmark_repetitions=15 --benchmark_min_time=0.2
//     --benchmark_enable_random_interleaving=true [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/host.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/protocol.hpp"
#include "privilegedhelper/run.hpp"
#include "privilegedhelper/server.hpp"

namespace ph = quillmere::privilegedhelper;
namespace platform = quillmere::platform;
using quillmere::background;

namespace {

constexpr const char* kHelloLine = R"({"op":"hello","payload":{"app_version":"1.0","protocol_version":1}})"
                                   "\n";
constexpr const char* kDesktopAppPath = "/Applications/Quillmere.app/Contents/MacOS/Quillmere";

// Switches read by the replaced operations on the server's connection threads.
std::atomic<bool> gStablePath{false};
std::atomic<bool> gCallerIsDesktopApp{false};
std::atomic<uint64_t> gLogLines{0};

// CPU time of the whole process (client, server and echo threads together), in microseconds.
double processCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Process CPU per iteration: less disturbed by other load on the machine than the wall clock.
void setProcessCpu(benchmark::State& state, double startMicros) {
  state.counters["proc_cpu_us"] =
      benchmark::Counter(processCpuMicros() - startMicros, benchmark::Counter::kAvgIterations);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "version_roundtrip_bench: %s\n", what.c_str());
  std::exit(1);
}

// The client side, the same for the helper and the echo server: one write of the request line,
// then reads until the reply's line feed.
class LineClient {
 public:
  explicit LineClient(const std::string& socketPath) {
    auto fd = ph::dialDarwin(background(), socketPath);
    if (!fd) die("dial " + socketPath + ": " + fd.error().message());
    fd_ = std::move(*fd);
    reader_ = std::make_unique<ph::BufferedReader>(fd_.get());
  }
  // The reply's length including its line feed, or 0 at end of stream.
  size_t roundTrip(std::string_view line) {
    if (!quillmere::writeAll(fd_.get(), line)) return 0;
    size_t n = 0;
    for (;;) {
      bool full = false;
      auto chunk = reader_->readSlice(full);
      if (!chunk) return 0;
      n += chunk->size();
      last_.assign(chunk->data(), chunk->size());
      if (!full) return n;
    }
  }
  const std::string& lastChunk() const { return last_; }

 private:
  quillmere::UniqueFd fd_;
  std::unique_ptr<ph::BufferedReader> reader_;
  std::string last_;
};

// `{"id":N,"op":"version"}` with its line feed, formatted into a fixed buffer.
struct VersionLine {
  char buf[64];
  std::string_view operator()(int64_t id) {
    auto r = fmt::format_to_n(buf, sizeof buf, "{{\"id\":{},\"op\":\"version\"}}\n", id);
    return {buf, r.size};
  }
};

// The helper's connection server on a temporary socket.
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

// A minimal echo server: one thread, one connection at a time, plain read and write. Each request
// line is answered with its own bytes followed by filler, `extra` bytes longer than the request.
class EchoServer {
 public:
  explicit EchoServer(const std::string& socketPath) {
    auto l = ph::listenDarwin(socketPath);
    if (!l) die("listen: " + l.error().message());
    listener_ = std::make_unique<ph::Listener>(std::move(*l));
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    listener_->close();
    thread_.join();
  }
  // Set before a client connects; read when the connection is accepted.
  void setExtra(size_t extra) {
    std::lock_guard lk(mu_);
    extra_ = extra;
  }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      size_t extra;
      {
        std::lock_guard lk(mu_);
        extra = extra_;
      }
      serve(fd, extra);
      ::close(fd);
    }
  }

  static void serve(int fd, size_t extra) {
    std::vector<char> in(65536), out(65536 + extra + 1);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(fd, in.data() + have, in.size() - have);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      size_t start = 0;
      for (;;) {
        auto* nl = static_cast<char*>(std::memchr(in.data() + start, '\n', have - start));
        if (!nl) break;
        size_t len = static_cast<size_t>(nl - (in.data() + start));
        std::memcpy(out.data(), in.data() + start, len);
        std::memset(out.data() + len, ' ', extra);
        out[len + extra] = '\n';
        size_t total = len + extra + 1, off = 0;
        while (off < total) {
          ssize_t w = ::write(fd, out.data() + off, total - off);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
        start = static_cast<size_t>(nl - in.data()) + 1;
      }
      std::memmove(in.data(), in.data() + start, have - start);
      have -= start;
      if (have == in.size()) return;  // a line longer than the buffer: not ours
    }
  }

  std::unique_ptr<ph::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  size_t extra_ = 0;
};

struct Env {
  quillmere::TempDir dir;
  std::string trustRoot;
  std::string helperSocket;
  std::string echoSocket;
  std::unique_ptr<HelperServer> helper;
  std::unique_ptr<EchoServer> echo;
  // Reply length minus request length of a version round trip, per stable flag (the id appears
  // once in each, so the difference does not depend on it).
  size_t extra[2] = {0, 0};
};
Env* gEnv = nullptr;

// Measures the helper's reply to one version request and checks it is a success.
size_t probeVersionExtra(bool stable) {
  gStablePath = stable;
  LineClient c(gEnv->helperSocket);
  size_t hello = c.roundTrip(kHelloLine);
  if (hello == 0 || c.lastChunk().find(R"("status":"ok")") == std::string::npos) {
    die("hello refused (run as the owner of /dev/console): " + c.lastChunk());
  }
  VersionLine line;
  auto req = line(1);
  size_t reply = c.roundTrip(req);
  const std::string& text = c.lastChunk();
  if (reply == 0 || text.find(R"("status":"ok")") == std::string::npos) die("version failed: " + text);
  bool hasImage = text.find("helper_image_id") != std::string::npos;
  if (hasImage != stable) die("unexpected version reply: " + text);
  return reply - req.size();
}

// Times version-line round trips on one open connection; both sides of the comparison use it.
void timeRoundTrips(benchmark::State& state, LineClient& c, bool stable) {
  VersionLine line;
  int64_t id = 1;
  size_t bytes = 0;
  double cpu0 = processCpuMicros();
  for (auto _ : state) {
    auto req = line(id++);
    size_t n = c.roundTrip(req);
    if (n == 0) {
      state.SkipWithError("connection closed");
      break;
    }
    bytes += req.size() + n;
  }
  setProcessCpu(state, cpu0);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["reply_bytes"] = static_cast<double>(gEnv->extra[stable] + line(id).size());
}

void BM_VersionRoundTrip(benchmark::State& state, bool stable) {
  gStablePath = stable;
  gCallerIsDesktopApp = false;
  LineClient c(gEnv->helperSocket);
  if (c.roundTrip(kHelloLine) == 0) {
    state.SkipWithError("hello failed");
    return;
  }
  timeRoundTrips(state, c, stable);
}

void BM_RawEcho(benchmark::State& state, bool stable) {
  gEnv->echo->setExtra(gEnv->extra[stable]);
  LineClient c(gEnv->echoSocket);
  timeRoundTrips(state, c, stable);
}

void BM_HelloNewConnection(benchmark::State& state, bool desktopApp) {
  gStablePath = false;
  gCallerIsDesktopApp = desktopApp;
  double cpu0 = processCpuMicros();
  for (auto _ : state) {
    LineClient c(gEnv->helperSocket);
    if (c.roundTrip(kHelloLine) == 0) {
      state.SkipWithError("hello failed");
      break;
    }
  }
  setProcessCpu(state, cpu0);
  gCallerIsDesktopApp = false;
}

// The console reporter, also keeping the wall time and process CPU per iteration of every run
// (each repetition is one run). The summary takes medians, which a busy machine disturbs less
// than means.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Stat {
    double wallMicros = -1;
    double cpuMicros = -1;
    size_t runs = 0;
  };
  explicit SummaryReporter(OutputOptions opts) : ConsoleReporter(opts) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto& s = samples_[r.benchmark_name()];
      s.wall.push_back(r.real_accumulated_time * 1e6 / static_cast<double>(r.iterations));
      if (auto it = r.counters.find("proc_cpu_us"); it != r.counters.end()) s.cpu.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Stat median(const std::string& prefix) const {
    for (const auto& [name, s] : samples_) {
      if (name.rfind(prefix + "/", 0) == 0) return {med(s.wall), med(s.cpu), s.wall.size()};
    }
    return {};
  }

 private:
  static double med(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  struct Samples {
    std::vector<double> wall, cpu;
  };
  std::map<std::string, Samples> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Verification messages of the hello path are counted instead of written to standard error.
  quillmere::logSink() = [](std::string_view) { gLogLines.fetch_add(1, std::memory_order_relaxed); };

  platform::OpsOverride restore;
  auto dir = quillmere::TempDir::create("/tmp", "qm-version-bench-");
  if (!dir) die("temp dir: " + dir.error().message());
  Env env;
  env.dir = std::move(*dir);
  env.trustRoot = env.dir.path() + "/trust";  // empty: no installed policy, no role store
  if (::mkdir(env.trustRoot.c_str(), 0700) != 0) die("mkdir trust root");
  env.helperSocket = env.dir.path() + "/helper.sock";
  env.echoSocket = env.dir.path() + "/echo.sock";
  gEnv = &env;

  auto& ops = platform::ops();
  ops.installedUpdateRoot = [root = env.trustRoot] { return root; };
  auto realSelf = ops.selfExecutable;
  ops.selfExecutable = [realSelf]() -> quillmere::Result<std::string> {
    auto self = realSelf();  // read in both modes, as the real operation reads it on every call
    if (gStablePath.load()) return std::string(ph::kStableHelperExecutablePath);
    return self;
  };
  ops.processPathForPID = [](pid_t pid) -> quillmere::Result<std::string> {
    if (gCallerIsDesktopApp.load()) return std::string(kDesktopAppPath);
    return platform::processPathForPIDDarwin(pid);
  };

  env.helper = std::make_unique<HelperServer>(env.helperSocket);
  env.echo = std::make_unique<EchoServer>(env.echoSocket);
  env.extra[0] = probeVersionExtra(false);
  env.extra[1] = probeVersionExtra(true);

  const char* paths[2] = {"other_path", "installed_path"};
  for (int stable = 0; stable < 2; ++stable) {
    benchmark::RegisterBenchmark(fmt::format("BM_VersionRoundTrip/{}", paths[stable]).c_str(), BM_VersionRoundTrip,
                                 stable == 1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("BM_RawEcho/{}", paths[stable]).c_str(), BM_RawEcho, stable == 1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_HelloNewConnection/read_only", BM_HelloNewConnection, false)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_HelloNewConnection/desktop_app", BM_HelloNewConnection, true)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);

  SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  env.echo.reset();
  env.helper.reset();
  gEnv = nullptr;

  std::printf("\nper round trip, median over the repetitions; wall = real time, cpu = CPU of the whole process\n");
  for (const char* p : paths) {
    auto v = reporter.median(fmt::format("BM_VersionRoundTrip/{}", p));
    auto e = reporter.median(fmt::format("BM_RawEcho/{}", p));
    if (v.wallMicros < 0 || e.wallMicros < 0) continue;
    std::printf(
        "version (%s) vs raw echo, %zu runs: wall %.2f / %.2f us = ratio %.2f (goal <= 3); cpu %.2f / %.2f us = %.2f\n",
        p, v.runs, v.wallMicros, e.wallMicros, v.wallMicros / e.wallMicros, v.cpuMicros, e.cpuMicros,
        v.cpuMicros / e.cpuMicros);
  }
  for (const char* c : {"read_only", "desktop_app"}) {
    auto h = reporter.median(fmt::format("BM_HelloNewConnection/{}", c));
    if (h.wallMicros < 0) continue;
    std::printf("new connection + hello (%s), for information: wall %.2f us, cpu %.2f us\n", c, h.wallMicros,
                h.cpuMicros);
  }
  std::printf("log lines from peer verification (not written): %llu\n",
              static_cast<unsigned long long>(gLogLines.load()));
  return 0;
}
