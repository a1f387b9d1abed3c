// Small descriptor helpers shared by the unit tests: connected socket pairs, reading what is
// waiting on a descriptor, and capturing standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fs.hpp"

namespace quillmere::testsupport {

// Two connected Unix-domain sockets of the given type (SOCK_STREAM, SOCK_SEQPACKET).
inline std::pair<UniqueFd, UniqueFd> socketPair(int type = SOCK_STREAM) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline std::pair<UniqueFd, UniqueFd> pipePair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// True when the descriptor has something to read (or is at end of stream) right now.
inline bool readable(int fd, int timeoutMs = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLIN | POLLHUP));
}

// Sends everything; stops quietly when the peer has gone away.
inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Points standard error at a file for the lifetime of the object; text() reads what was written.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    ::fflush(stderr);
    saved_ = UniqueFd(::dup(STDERR_FILENO));
    auto f = openFile(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_TRUE(f);
    if (f) ::dup2(f->get(), STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  void restore() {
    if (!saved_) return;
    ::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }
  std::string text() const {
    auto t = readFile(path_);
    return t ? *t : std::string();
  }

 private:
  std::string path_;
  UniqueFd saved_;
};

}  // namespace quillmere::testsupport
