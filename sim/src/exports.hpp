// The exports file of the NFS server: parsing of its syntax, the checks between its lines, and
// the mount decision.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmsim {

struct ExportEntry {
  int line = 0;
  std::vector<std::string> paths;      // decoded, as written
  std::vector<std::string> canonical;  // the same folders, resolved
  std::vector<dev_t> devices;          // the file system of each folder
  bool alldirs = false;
  bool readOnly = false;
  std::optional<std::pair<uid_t, gid_t>> mapall;
  std::optional<std::pair<uid_t, gid_t>> maproot;
  std::optional<uint32_t> network;  // host byte order
  std::optional<uint32_t> mask;
  std::vector<std::string> hosts;
  std::vector<uint32_t> hostAddrs;
  std::string flags;  // the options that take part in "the same options", in one text

  bool isDefault() const { return hostAddrs.empty() && !network; }
};

struct ExportsParse {
  std::vector<ExportEntry> entries;   // the lines that are exported (perhaps with warnings)
  std::vector<std::string> messages;  // "FILE:LINE: message", errors and warnings in file order
};

// What the server itself may read.
struct ServerAccess {
  // False models the privacy setting that keeps nfsd out of the users' Documents folders.
  bool documentsReadable = true;
};

// Parses exports text. Exported folders must exist, be folders reached without symbolic links
// and be readable by the server; names and addresses must resolve.
ExportsParse parseExports(const std::string& text, const std::string& fileName, const ServerAccess& access = {});

// The words nfsd logs when it may not read an exported folder.
inline constexpr const char* kNoReadAccess = "sandbox_check failed. nfsd has no read access";

// True for a resolved path in, or equal to, /Users/NAME/Documents.
bool inUserDocuments(const std::string& resolvedPath);

struct MountGrant {
  std::string root;  // the folder to mount (resolved)
  bool readOnly = false;
  std::optional<std::pair<uid_t, gid_t>> mapall;
};

// Decides whether `client` may mount `path`; nullopt when no entry exports it to the client.
// Among the entries of one folder, a line naming the client wins over a network line, and both
// over a default export.
std::optional<MountGrant> evaluateMount(const std::vector<ExportEntry>& entries, const std::string& path,
                                        uint32_t client);

std::optional<uint32_t> parseIPv4(const std::string& s);

}  // namespace qmsim
