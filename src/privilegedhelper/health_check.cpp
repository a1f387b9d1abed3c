// The installed helper's health proof over the helper socket, and the safe open of a client's file.
#include "privilegedhelper/health_check.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "base/strings.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

namespace {

constexpr auto kHealthIOTimeout = std::chrono::seconds(5);
constexpr auto kHealthTick = std::chrono::milliseconds(200);

// Five seconds for each read and write, less when the context's deadline comes sooner (a deadline
// does not cancel, so the timeout is what ends a blocked exchange then).
void setIOTimeout(const Context& ctx, int fd) {
  auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kHealthIOTimeout);
  if (auto d = ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*d - std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::microseconds(1000), limit);
  }
  timeval tv{};
  tv.tv_sec = limit.count() / 1000000;
  tv.tv_usec = limit.count() % 1000000;
  // A connection without the timeout still ends with the context.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status send(int fd, int64_t id, std::string_view op, std::string payload) {
  Message m;
  m.ID = id;
  m.Op = std::string(op);
  m.Payload.bytes = std::move(payload);
  return writeAll(fd, encodeMessageLine(m));
}

}  // namespace

std::string expectedHelperExecutable(const std::string& installedRoot, const helperupdate::Authorization& a) {
  if (a.Layout == helperupdate::LayoutAppBundle) return std::string(installedHelperExecutable);
  return installedRoot + "/" + a.SHA256;
}

Status verifyUpdateServer(int fd, const helperupdate::Version& v, const ServerProof& proof) {
  auto cred = TRY(platform::ops().peerCredential(fd));
  if (cred.uid != 0) return fail("helper server is not root");
  auto first = TRY(proof.evidence(cred.pid, "0"));
  auto path = TRY(platform::ops().processPathForPID(cred.pid));
  const std::string root = platform::ops().installedUpdateRoot();
  if (root.empty()) return fail("helper installed update root unavailable");
  if (cleanPath(path) != expectedHelperExecutable(root, v.Authorization))
    return fail("helper server image outside expected immutable slot");
  TRY(proof.runningImage(path, v.Authorization));
  auto second = proof.evidence(cred.pid, "0");
  if (!second || second->StartIdentity != first.StartIdentity || second->ImageID != first.ImageID)
    return fail("helper server process changed");
  return ok();
}

Status checkInstalledHelperHealth(const Context& ctx, std::string_view nonce, const helperupdate::Version& v,
                                  const ServerProof& proof) {
  auto conn = TRY(platform::ops().dial(ctx));
  const int fd = conn.get();
  // Ending the context shuts the connection down, which ends a blocked read or write.
  uint64_t hook = ctx->onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  ScopeGuard unhook([&] { ctx->removeCallback(hook); });

  TRY(verifyUpdateServer(fd, v, proof));
  setIOTimeout(ctx, fd);

  HelloPayload hello;
  hello.AppVersion = v.Authorization.Version;
  hello.ProtocolVersion = kProtocolVersion;
  TRY(send(fd, 1, "hello", json::encode(hello)));
  BufferedReader reader(fd, kMaxMessageBytes);
  auto helloReply = TRY(ReadMessage(reader));
  if (helloReply.Status != StatusOK) return fail("helper management handshake rejected");

  HealthRequest request{std::string(nonce)};
  TRY(send(fd, 2, OpHelperUpdateHealth, json::encode(request)));
  auto reply = TRY(ReadMessage(reader));
  if (reply.ID != 2 || reply.Op != OpHelperUpdateHealth || reply.Status != StatusOK)
    return fail("helper health handshake failed");

  UpdateHealthPayload evidence;
  TRY(decodeUpdate(reply.Payload.bytes, evidence));
  if (evidence.ABI != 1 || evidence.Nonce != nonce || evidence.SHA256 != v.Authorization.SHA256 || !evidence.Canary)
    return fail("helper health evidence mismatch");
  for (const auto& cap : v.Authorization.Capabilities) {
    bool listed = std::any_of(evidence.Capabilities.begin(), evidence.Capabilities.end(),
                              [&](const std::string& c) { return trimSpace(c) == cap; });
    if (!listed) return fail("helper health capability missing");
  }
  return ok();
}

Status InstalledHelperHealth::VerifyHelper(const Context& ctx, const helperupdate::Version& v,
                                           std::string_view nonce) const {
  for (;;) {
    Status attempt = checkInstalledHelperHealth(ctx, nonce, v, proof_);
    if (attempt) return ok();
    if (ctx->waitFor(kHealthTick)) return fail(joinErrors({attempt.error(), ctx->err()}));
  }
}

Result<UniqueFd> openPeerUpdateSource(const std::string& path, const PeerIdentity& caller) {
  // Opened without waiting: a named pipe of the caller would otherwise hold the open (and the
  // mutation slot with it) until somebody writes to it. A regular file reads the same either way;
  // the flag is cleared once the file is known to be one.
  auto fd = TRY(openFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != caller.UID || st.st_nlink != 1 || !S_ISREG(st.st_mode))
    return fail("helper artifact source is not peer-owned regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::fromErrno("fcntl", errno));
  return fd;
}

}  // namespace quillmere::privilegedhelper
