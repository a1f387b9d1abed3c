// What idle connections cost the helper's connection server, and whether they slow the others:
//  - memory: the process's resident set (VmRSS) and address space (VmSize) with 1,000 connections
//    open, each past its hello and waiting for its next request, less the same figures with none
//    open, per connection;
//  - latency: `{"id":N,"op":"version"}` round trips on one more connection, p50 and p99, with
//    no other connection open ("unloaded") and with the 1,000 idle ones open ("loaded").
// The server is the real one (Serve with the real peer verifier and the real darwin handler) in
// this process; the clients hold bare descriptors and read with a small stack buffer, so they add
// no memory of their own beyond the kernel's socket buffers, which neither figure counts.
// Rounds alternate unloaded and loaded; the summary gives the median over the rounds beside the
// goals (<= 24 KiB resident and <= 512 KiB of address space per idle connection, loaded p99 at most
// 1.2 times unloaded).
//
// Run as root (it raises its own descriptor limit):
//   idle_connections_bench [--connections N] [--requests N] [--rounds N]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/run.hpp"
#include "privilegedhelper/server.hpp"

namespace ph = quillmere::privilegedhelper;
namespace platform = quillmere::platform;
using quillmere::background;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHello = R"({"op":"hello","payload":{"app_version":"1.0","protocol_version":1}})"
                                    "\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "idle_connections_bench: %s\n", what.c_str());
  std::exit(1);
}

// VmRSS and VmSize of this process, in KiB.
struct Memory {
  long rssKiB = 0, vmKiB = 0;
};
Memory memoryNow() {
  std::ifstream in("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("VmSize:")) m.vmKiB = std::atol(line.c_str() + 7);
  }
  return m;
}

// One line in, one line out, on a bare descriptor.
class Client {
 public:
  explicit Client(const std::string& socketPath) {
    auto fd = ph::dialDarwin(background(), socketPath);
    if (!fd) die("dial: " + fd.error().message());
    fd_ = std::move(*fd);
  }
  std::string roundTrip(std::string_view line) {
    if (!quillmere::writeAll(fd_.get(), line)) die("write failed");
    std::string reply;
    char buf[512];
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) die("the helper closed the connection");
      reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
  }

 private:
  quillmere::UniqueFd fd_;
};

void hello(Client& c) {
  auto reply = c.roundTrip(kHello);
  if (reply.find(R"("status":"ok")") == std::string::npos) die("hello refused: " + reply);
}

struct Latency {
  double p50us = 0, p99us = 0;
};
Latency versionLatency(const std::string& socketPath, int requests) {
  Client c(socketPath);
  hello(c);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(requests));
  for (int i = 1; i <= requests; ++i) {
    auto line = fmt::format(R"({{"id":{},"op":"version"}})"
                            "\n",
                            i);
    auto t0 = Clock::now();
    auto reply = c.roundTrip(line);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (reply.find(R"("status":"ok")") == std::string::npos) die("version refused: " + reply);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 1000, requests = 3000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--connections") connections = value;
    if (flag == "--requests") requests = value;
    if (flag == "--rounds") rounds = value;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(2 * connections + 64)) die("descriptor limit too low");

  // The console-user rule admits this process read-only; no installed trust exists.
  auto root = quillmere::TempDir::create("/tmp", "qm-idle-bench-");
  if (!root) die("temporary directory");
  platform::ops().installedUpdateRoot = [p = root->path()] { return p; };
  platform::ops().consoleUserID = []() -> quillmere::Result<uid_t> { return ::geteuid(); };
  std::string socketPath = root->path() + "/helper.sock";
  auto listener = ph::listenDarwin(socketPath);
  if (!listener) die("listen: " + listener.error().message());
  auto handler = ph::newDarwinHandler(nullptr);
  auto [ctx, cancel] = quillmere::withCancel(background());
  auto [serverCtx, lifetime] = ph::helperServerContext(ctx);
  auto served = std::async(std::launch::async, [&, serverCtx = serverCtx] {
    return ph::Serve(serverCtx, *listener, ph::verifyPeerDarwin, *handler);
  });
  auto settle = [&, lifetime = lifetime](size_t open) {
    for (int i = 0; i < 500 && lifetime->connectionCount() != open; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // tasks reach their next read
  };

  // Warm up the allocator and the server with one full round that is not counted.
  std::vector<double> rss, vm, p50Idle, p99Idle, p50Loaded, p99Loaded;
  for (int round = -1; round < rounds; ++round) {
    settle(0);
    Memory before = memoryNow();
    Latency idle = versionLatency(socketPath, requests);
    std::vector<std::unique_ptr<Client>> open;
    open.reserve(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
      open.push_back(std::make_unique<Client>(socketPath));
      hello(*open.back());
    }
    settle(static_cast<size_t>(connections));
    Memory with = memoryNow();
    Latency loaded = versionLatency(socketPath, requests);
    open.clear();
    if (round < 0) continue;
    rss.push_back(static_cast<double>(with.rssKiB - before.rssKiB) / connections);
    vm.push_back(static_cast<double>(with.vmKiB - before.vmKiB) / connections);
    p50Idle.push_back(idle.p50us);
    p99Idle.push_back(idle.p99us);
    p50Loaded.push_back(loaded.p50us);
    p99Loaded.push_back(loaded.p99us);
    std::printf(
        "round %d: %.1f KiB resident, %.1f KiB address space per connection; version p50/p99 %.1f/%.1f us "
        "unloaded, %.1f/%.1f us loaded\n",
        round + 1, rss.back(), vm.back(), idle.p50us, idle.p99us, loaded.p50us, loaded.p99us);
  }
  cancel();
  (void)served.get();

  std::printf("\n%d idle connections, medians over %d rounds of %d version requests:\n", connections, rounds, requests);
  std::printf("  %-38s %10s   %s\n", "", "measured", "goal");
  std::printf("  %-38s %7.1f KiB   <= 24 KiB\n", "resident memory per idle connection", median(rss));
  std::printf("  %-38s %7.1f KiB   <= 512 KiB\n", "address space per idle connection", median(vm));
  std::printf("  %-38s %7.1f us\n", "version p50 unloaded", median(p50Idle));
  std::printf("  %-38s %7.1f us\n", "version p50 with idle connections", median(p50Loaded));
  std::printf("  %-38s %7.1f us\n", "version p99 unloaded", median(p99Idle));
  std::printf("  %-38s %7.1f us\n", "version p99 with idle connections", median(p99Loaded));
  std::printf("  %-38s %7.2f x     <= 1.2 x\n", "p99 with / without", median(p99Loaded) / median(p99Idle));
  return 0;
}
