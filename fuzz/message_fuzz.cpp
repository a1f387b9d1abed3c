// One connection's byte stream, end to end: the fuzzed bytes arrive on a socket, the connection
// task verifies the caller (a fixed test identity), reads the handshake and every request line,
// dispatches them and writes the replies. Checked for every input:
// - every reply is one line that decodes and encodes back to the same bytes;
// - the replies answer the requests in order, each with its request's id;
// - every request line the reader accepts survives an encode and decode unchanged (its payload
//   in compact form).
// The first input byte picks the caller; the rest is the stream.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz_stream.hpp"
#include "fuzz_support.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/server.hpp"

using namespace quillmere;
using namespace quillmere::privilegedhelper;

namespace {

// The largest stream fed to one connection; it fits the enlarged socket buffer, so the whole
// input is queued before the connection task starts.
constexpr size_t kMaxStream = 1200000;

PeerIdentity callerFor(uint8_t selector) {
  PeerIdentity id;
  id.UID = 501;
  id.GID = 20;
  id.PID = 4242;
  id.Path = "/Applications/Quillmere.app/Contents/MacOS/Quillmere";
  switch (selector % 4) {
    case 0:  // the console user's own desktop app
      id.MutationAllowed = true;
      break;
    case 1:  // another program of the console user
      break;
    case 2:  // a caller admitted by installed trust, with grants
      id.User = "501";
      id.StartIdentity = "1700000000:1";
      id.ImageID = std::string(40, 'a');
      id.Role = "daemon";
      id.Capabilities = {"nfs_config_v1", "nfs_access_probe_v1", "guest_runtime_firewall_v1"};
      break;
    default:  // a caller whose identity changes after the handshake
      id.User = "501";
      id.StartIdentity = "1700000000:1";
      id.ImageID = std::string(40, 'b');
      break;
  }
  return id;
}

std::string readAllFrom(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void checkRoundTrip(const Message& m) {
  Message back;
  std::string line = encodeMessageLine(m);
  QM_FUZZ_CHECK_MSG(line.find('\n') == line.size() - 1, line);
  QM_FUZZ_CHECK_MSG(json::decode(line, back).has_value(), line);
  QM_FUZZ_CHECK_MSG(back.ID == m.ID && back.Op == m.Op && back.Status == m.Status && back.Error == m.Error, line);
  if (m.Payload.empty()) {
    QM_FUZZ_CHECK_MSG(back.Payload.empty(), line);
  } else {
    auto c = json::compact(m.Payload.bytes);
    QM_FUZZ_CHECK_MSG(c.has_value() && back.Payload.bytes == *c, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::confinePlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxStream + 1) return -1;
  const uint8_t selector = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  int sv[2];
  QM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  UniqueFd client(sv[0]);
  auto conn = std::make_shared<Connection>(UniqueFd(sv[1]));
  int big = 4 * 1024 * 1024;
  if (::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (stream.size() > 150000) stream = stream.substr(0, 150000);  // what an ordinary buffer holds
  }
  QM_FUZZ_CHECK(writeAll(client.get(), stream).has_value());
  ::shutdown(client.get(), SHUT_WR);

  // The replies are drained while the connection task runs, so a long stream of short requests
  // cannot fill the socket.
  std::string replies;
  std::thread drain([&] { replies = readAllFrom(client.get()); });

  const PeerIdentity caller = callerFor(selector);
  int verifications = 0;
  PeerVerifier verifier = [&](Connection&) -> Result<PeerIdentity> {
    PeerIdentity id = caller;
    // The last kind of caller becomes another process after its handshake.
    if (selector % 4 == 3 && verifications++ > 0) id.StartIdentity = "1700000000:2";
    return id;
  };
  fuzz::RecordingShell shell;
  auto handler = newDarwinHandler([&](const Context& c, const std::string& s) {
    auto r = shell(c, s);
    return privilegedhelper::ShellOutput{r ? *r : std::string(), r ? Error() : r.error()};
  });
  serveConn(background(), conn, verifier, *handler);
  drain.join();

  auto requests = fuzz::readMessageStream(stream);
  for (const auto& r : requests) checkRoundTrip(r);

  size_t start = 0, index = 0;
  while (start < replies.size()) {
    size_t lf = replies.find('\n', start);
    QM_FUZZ_CHECK_MSG(lf != std::string::npos, replies.substr(start));
    std::string_view line(replies.data() + start, lf + 1 - start);
    Message reply;
    QM_FUZZ_CHECK_MSG(json::decode(line, reply).has_value(), line);
    QM_FUZZ_CHECK_MSG(encodeMessageLine(reply) == line, line);
    QM_FUZZ_CHECK_MSG(index < requests.size(), line);
    QM_FUZZ_CHECK_MSG(reply.ID == requests[index].ID, line);
    ++index;
    start = lf + 1;
  }
  return 0;
}
