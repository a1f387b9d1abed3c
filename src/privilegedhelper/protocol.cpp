#include "privilegedhelper/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmere::privilegedhelper {

const Error BufferedReader::ErrEOF = Error::sentinel("EOF");
const Error ErrUpdateMetadataTooLarge = Error::sentinel("helper update metadata too large");
const Error ErrTrailingUpdateData = Error::sentinel("trailing helper update data");

void BufferedReader::grow() {
  size_t cap = std::min(cap_ * 2, max_);
  if (cap_ == 0) {
    // A stream gives the rest of its bytes to the next read, so its buffer can start small. A
    // packet socket drops what does not fit into one read: it gets the whole buffer at once.
    int type = 0;
    socklen_t len = sizeof type;
    bool packets = ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type != SOCK_STREAM;
    cap = packets ? max_ : std::min(kInitialBytes, max_);
  }
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (end_ > start_) std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(bigger);
  cap_ = cap;
}

Result<std::string_view> BufferedReader::readSlice(bool& full) {
  full = false;
  size_t scanned = 0;
  if (cap_ == 0) grow();
  for (;;) {
    if (auto* lf = static_cast<char*>(std::memchr(buf_.get() + start_ + scanned, '\n', end_ - start_ - scanned))) {
      size_t n = static_cast<size_t>(lf - (buf_.get() + start_)) + 1;
      std::string_view line(buf_.get() + start_, n);
      start_ += n;
      return line;
    }
    scanned = end_ - start_;
    if (end_ - start_ == cap_) {
      if (cap_ == max_) {
        full = true;
        std::string_view chunk(buf_.get() + start_, end_ - start_);
        start_ = end_ = 0;
        return chunk;
      }
      grow();
    } else if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      start_ = end_ = 0;
      return fail(Error::fromErrno("read", err));
    }
    if (n == 0) {
      start_ = end_ = 0;
      return fail(ErrEOF);
    }
    end_ += static_cast<size_t>(n);
  }
}

Result<Message> ReadMessage(BufferedReader& reader) {
  std::string acc;
  for (;;) {
    bool full = false;
    acc.append(TRY(reader.readSlice(full)));
    if (acc.size() > kMaxMessageBytes) return fail(errorf("单条消息超过 {} 字节上限", kMaxMessageBytes));
    if (!full) break;
  }
  Message m;
  TRY_WRAP(json::decode(acc, m), "消息 JSON 解析失败");
  return m;
}

std::string encodeMessageLine(const Message& m) {
  std::string line = json::encode(m);
  line += '\n';
  return line;
}

Status WriteMessage(int fd, int64_t id, const std::string& op, const std::string& status, const json::RawValue& payload,
                    const std::string& errorText) {
  if (!payload.empty()) TRY_WRAP(json::validate(payload.bytes), "json: payload is not one JSON value");
  Message m{id, op, status, payload, errorText};
  std::string line = encodeMessageLine(m);
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::fromErrno("write", errno));
  if (static_cast<size_t>(n) != line.size()) return fail(Error::make("short write"));
  return ok();
}

}  // namespace quillmere::privilegedhelper
