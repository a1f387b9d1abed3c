// The wire envelope: one JSON object per line, at most 1 MiB including the line feed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quillmere::privilegedhelper {

inline constexpr size_t kMaxMessageBytes = 1048576;
inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kMaxUpdateMetadataBytes = 262144;
inline constexpr int kProtocolVersion = 1;

inline constexpr const char* StatusOK = "ok";
inline constexpr const char* StatusFailed = "failed";
inline constexpr const char* StatusDenied = "denied";
inline constexpr const char* StatusBadRequest = "bad_request";
inline constexpr const char* StatusUnsupported = "unsupported";

struct Message {
  int64_t ID = 0;
  std::string Op;
  std::string Status;
  json::RawValue Payload;
  std::string Error;

  template <class V>
  void jsonFields(V& v) {
    v("id", ID, json::OmitEmpty);
    v("op", Op);
    v("status", Status, json::OmitEmpty);
    v("payload", Payload, json::OmitEmpty);
    v("error", Error, json::OmitEmpty);
  }
};

// A buffered reader over a descriptor, as a connection owns one. The buffer starts small and grows
// on demand up to `size` bytes, so an idle connection holds a few KiB, not the whole buffer.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, size_t size = kReadBufferBytes) : fd_(fd), max_(size) {}
  // Returns the bytes up to and including the next line feed, or the whole buffer when it fills
  // to `size` bytes without one (`full` set). Read errors and end of stream are returned as
  // errors; an unfinished line is then discarded.
  Result<std::string_view> readSlice(bool& full);
  // End of stream before a line feed.
  static const Error ErrEOF;
  // Bytes the buffer holds now.
  size_t capacity() const { return cap_; }

 private:
  static constexpr size_t kInitialBytes = 4096;
  void grow();

  int fd_;
  size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
};

Result<Message> ReadMessage(BufferedReader& reader);
// Encodes the reply and writes it with its line feed in a single write call.
Status WriteMessage(int fd, int64_t id, const std::string& op, const std::string& status, const json::RawValue& payload,
                    const std::string& errorText);
std::string encodeMessageLine(const Message& m);

extern const Error ErrUpdateMetadataTooLarge;  // "helper update metadata too large"
extern const Error ErrTrailingUpdateData;      // "trailing helper update data"

// Strict payload decoding: at most 262,144 bytes, unknown keys refused, nothing but white space
// after the value.
template <class T>
Status decodeUpdate(std::string_view data, T& target) {
  if (data.size() > kMaxUpdateMetadataBytes) return fail(ErrUpdateMetadataTooLarge);
  auto decoded = json::decodeStrict(data, target);
  if (decoded) return ok();
  if (decoded.error().is(json::ErrTrailingData)) return fail(ErrTrailingUpdateData);
  // As a stream decoder says it: "EOF" when there is no value at all, "unexpected EOF" when the
  // value is cut short.
  if (decoded.error().is(json::ErrUnexpectedEnd))
    return fail(Error::make(json::skipSpace(data, 0) == data.size() ? "EOF" : "unexpected EOF"));
  return decoded;
}

}  // namespace quillmere::privilegedhelper
