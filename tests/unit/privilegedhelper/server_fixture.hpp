// A connection server on a temporary socket, driven by a test verifier and handler, and a raw
// line client for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/run.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::testsupport {
using namespace ::quillmere::privilegedhelper;

class LineClient {
 public:
  explicit LineClient(const std::string& socketPath) {
    auto fd = dialDarwin(background(), socketPath);
    EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().message());
    if (fd) fd_ = std::move(*fd);
    reader_ = std::make_unique<BufferedReader>(fd_.get());
  }
  // A client over a socket the test connected itself.
  explicit LineClient(UniqueFd connected) : fd_(std::move(connected)) {
    reader_ = std::make_unique<BufferedReader>(fd_.get());
  }
  void send(const std::string& line) { ASSERT_TRUE(writeAll(fd_.get(), line + "\n").has_value()); }
  void sendRaw(const std::string& bytes) { ASSERT_TRUE(writeAll(fd_.get(), bytes).has_value()); }
  // The next line without its line feed, or nullopt at end of stream.
  std::optional<std::string> readLine() {
    std::string acc;
    for (;;) {
      bool full = false;
      auto chunk = reader_->readSlice(full);
      if (!chunk) return std::nullopt;
      acc.append(*chunk);
      if (!full) break;
    }
    acc.pop_back();
    return acc;
  }
  std::string roundTrip(const std::string& line) {
    send(line);
    return readLine().value_or("<eof>");
  }
  void hello() {
    auto r = roundTrip(R"({"op":"hello","payload":{"app_version":"1.0","protocol_version":1}})");
    ASSERT_NE(r.find(R"("status":"ok")"), std::string::npos) << r;
  }
  int fd() const { return fd_.get(); }
  void closeWrite() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  UniqueFd fd_;
  std::unique_ptr<BufferedReader> reader_;
};

class FuncHandler : public Handler {
 public:
  std::function<Message(const Context&, const PeerIdentity&, const Message&)> fn;
  Message Handle(const Context& ctx, const PeerIdentity& id, const Message& req) override { return fn(ctx, id, req); }
};

class TestServer {
 public:
  TestServer(PeerVerifier verifier, Handler& handler) : verifier_(std::move(verifier)), handler_(handler) {
    auto dir = TempDir::create("/tmp", "qm-server-test-");
    EXPECT_TRUE(dir.has_value());
    dir_ = std::move(*dir);
    socketPath = dir_.path() + "/helper.sock";
    auto l = listenDarwin(socketPath);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    listener_ = std::make_unique<Listener>(std::move(*l));
    auto [ctx, cancel] = withCancel(background());
    cancel_ = cancel;
    auto [sctx, lt] = helperServerContext(ctx);
    lifetime = lt;
    done_ =
        std::async(std::launch::async, [this, sctx = sctx] { return Serve(sctx, *listener_, verifier_, handler_); });
  }
  ~TestServer() { stop(); }
  // Cancels the server context and waits for Serve to return.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    cancel_();
    if (done_.valid()) {
      auto s = done_.get();
      EXPECT_TRUE(s.has_value());
    }
  }
  std::future<Status>& served() { return done_; }
  void cancel() { cancel_(); }

  std::string socketPath;
  std::shared_ptr<helperServerLifetime> lifetime;

 private:
  TempDir dir_;
  PeerVerifier verifier_;
  Handler& handler_;
  std::unique_ptr<Listener> listener_;
  CancelFunc cancel_;
  std::future<Status> done_;
  bool stopped_ = false;
};

// A verifier that admits every caller with the given identity.
inline PeerVerifier fixedVerifier(PeerIdentity id) {
  return [id](Connection&) -> Result<PeerIdentity> { return id; };
}

}  // namespace quillmere::testsupport
