// The messages of a byte stream as a connection's line reader reads them, up to the first that it
// refuses: for targets that feed whole streams (requests or replies) to the protocol code.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "fuzz_support.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::fuzz {

inline std::vector<privilegedhelper::Message> readMessageStream(std::string_view stream) {
  int fd = ::memfd_create("qm-fuzz-stream", MFD_CLOEXEC);
  QM_FUZZ_CHECK(fd >= 0);
  UniqueFd owner(fd);
  QM_FUZZ_CHECK(writeAll(fd, stream).has_value());
  QM_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  privilegedhelper::BufferedReader reader(fd);
  std::vector<privilegedhelper::Message> out;
  for (auto m = privilegedhelper::ReadMessage(reader); m; m = privilegedhelper::ReadMessage(reader))
    out.push_back(std::move(*m));
  return out;
}

}  // namespace quillmere::fuzz
