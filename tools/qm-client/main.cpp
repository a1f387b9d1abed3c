// qm-client: a small client of the helper's socket protocol. It connects, says hello, sends the
// operations given on the command line and prints every reply.
//
//   qm-client [--socket PATH] [--raw] [--app-version V] [--protocol N] [--no-hello]
//             [OP [PAYLOAD | @FILE]]... [--line TEXT]...
//
// Exits 0 when every reply has status "ok", 1 when one does not, 2 on bad arguments, 3 when the
// connection fails or ends before a reply.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "privilegedhelper/protocol.hpp"
#include "privilegedhelper/run.hpp"

using namespace quillmere;
using namespace quillmere::privilegedhelper;

namespace {

struct Request {
  std::string line;  // the exact line to send (without the line feed)
  std::string label;
};

void usage() {
  std::fprintf(stderr,
               "usage: qm-client [--socket PATH] [--raw] [--app-version V] [--protocol N] [--no-hello]\n"
               "                 [OP [PAYLOAD|@FILE]]... [--line TEXT]...\n");
}

std::string pretty(const std::string& raw) {
  auto v = json::parseValue(raw);
  if (!v) return raw;
  return v->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void printReply(const std::string& line, bool raw) {
  if (raw) {
    std::cout << line << std::flush;
    return;
  }
  std::cout << "<- " << pretty(line) << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = kHelperSocketPath;
  bool raw = false, hello = true;
  std::string appVersion = "qm-client";
  int protocol = kProtocolVersion;
  std::vector<Request> requests;
  int64_t nextID = 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        usage();
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--socket") {
      socketPath = value();
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--app-version") {
      appVersion = value();
    } else if (a == "--protocol") {
      protocol = std::stoi(value());
    } else if (a == "--no-hello") {
      hello = false;
    } else if (a == "--line") {
      std::string l = value();
      requests.push_back({l, l});
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage();
      return 2;
    } else {
      Message m;
      m.ID = nextID++;
      m.Op = a;
      if (i + 1 < args.size() && !args[i + 1].empty() && (args[i + 1][0] == '{' || args[i + 1][0] == '@')) {
        std::string p = args[++i];
        if (p[0] == '@') {
          auto data = readFile(p.substr(1));
          if (!data) {
            std::fprintf(stderr, "qm-client: %s\n", data.error().message().c_str());
            return 2;
          }
          p = *data;
        }
        if (auto v = json::validate(p); !v) {
          std::fprintf(stderr, "qm-client: payload of %s is not JSON: %s\n", a.c_str(), v.error().message().c_str());
          return 2;
        }
        m.Payload.bytes = p;
      }
      std::string line = json::encode(m);
      requests.push_back({line, a});
    }
  }

  ::signal(SIGPIPE, SIG_IGN);  // a closed connection is reported, not fatal
  auto fd = dialDarwin(background(), socketPath);
  if (!fd) {
    std::fprintf(stderr, "qm-client: %s\n", fd.error().message().c_str());
    return 3;
  }
  BufferedReader reader(fd->get());
  int status = 0;
  auto exchange = [&](const std::string& line) -> bool {
    if (!raw) std::cout << "-> " << line << "\n" << std::flush;
    std::string out = line + "\n";
    auto written = writeAll(fd->get(), out);
    // A helper that refuses the caller answers at once and closes; its one line may be waiting
    // even when the write failed, so it is read either way.
    auto reply = ReadMessage(reader);
    if (!written && !reply) {
      std::fprintf(stderr, "qm-client: %s\n", written.error().message().c_str());
      status = 3;
      return false;
    }
    if (!reply) {
      std::fprintf(stderr, "qm-client: connection ended: %s\n", reply.error().message().c_str());
      status = 3;
      return false;
    }
    printReply(encodeMessageLine(*reply), raw);
    if (reply->Status != StatusOK && status == 0) status = 1;
    return static_cast<bool>(written);
  };
  if (hello) {
    Message h;
    h.ID = 0;
    h.Op = "hello";
    h.Payload.bytes = fmt::format(R"({{"app_version":{},"protocol_version":{}}})", json::quote(appVersion), protocol);
    if (!exchange(json::encode(h))) return status;
  }
  for (auto& r : requests) {
    if (!exchange(r.line)) return status;
  }
  return status;
}
