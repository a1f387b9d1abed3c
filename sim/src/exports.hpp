// The exports file of the NFS server: parsing of its syntax and the mount decision.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmsim {

struct ExportEntry {
  int line = 0;
  std::vector<std::string> paths;  // decoded, as written
  bool alldirs = false;
  bool readOnly = false;
  std::optional<std::pair<uid_t, gid_t>> mapall;
  std::optional<std::pair<uid_t, gid_t>> maproot;
  std::optional<uint32_t> network;  // host byte order
  std::optional<uint32_t> mask;
  std::vector<std::string> hosts;
  std::vector<uint32_t> hostAddrs;
};

struct ExportsParse {
  std::vector<ExportEntry> entries;  // only the valid ones
  std::vector<std::string> errors;   // "FILE:LINE: message"
};

// Parses exports text. Exported folders must exist, names and addresses must resolve.
ExportsParse parseExports(const std::string& text, const std::string& fileName);

struct MountGrant {
  std::string root;  // the folder to mount (resolved)
  bool readOnly = false;
  std::optional<std::pair<uid_t, gid_t>> mapall;
};

// Decides whether `client` may mount `path`; nullopt when no entry exports it to the client.
std::optional<MountGrant> evaluateMount(const std::vector<ExportEntry>& entries, const std::string& path,
                                        uint32_t client);

std::optional<uint32_t> parseIPv4(const std::string& s);

}  // namespace qmsim
