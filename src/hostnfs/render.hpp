// Rendering of the macOS NFS exports: one export line per shared folder, the managed block that
// holds the lines, the replacement of a managed block inside a file that other software also
// edits, and the root script that installs the prepared files for the system NFS service.
// Every function here is pure: strings in, a string out, no file system and no errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::hostnfs {

// One folder to export.
struct DarwinNFSExportSpec {
  std::string HostPath;  // absolute path of the host folder
  std::string ClientIP;  // one IPv4 client; when blank, the network form is used
  std::string Network;   // network of the network form; empty means DefaultDarwinNFSNetwork
  std::string Mask;      // mask of the network form; empty means DefaultDarwinNFSMask

  friend bool operator==(const DarwinNFSExportSpec&, const DarwinNFSExportSpec&) = default;
};

inline constexpr std::string_view DarwinNFSExportsBeginMarker = "# Quillmere managed exports begin";
inline constexpr std::string_view DarwinNFSExportsEndMarker = "# Quillmere managed exports end";
inline constexpr std::string_view DefaultDarwinNFSNetwork = "192.168.5.0";
inline constexpr std::string_view DefaultDarwinNFSMask = "255.255.255.0";

// The managed exports block: the begin marker, one export line per spec in the order given
// (no sorting, no de-duplication), the end marker; each line ends in a line feed.
std::string RenderDarwinNFSManagedBlock(std::span<const DarwinNFSExportSpec> specs, uint32_t uid, uint32_t gid);

// One export line ending in a line feed. The host path is cleaned lexically and quoted; the
// client form is used when the client address is not blank, and then the address is written
// exactly as passed but for line breaks (CR, LF, VT, FF), each written as a blank; otherwise the
// network form with the given network and mask, line breaks written the same way.
std::string renderDarwinNFSExportLine(std::string_view hostPath, std::string_view clientIP, std::string_view network,
                                      std::string_view mask, uint32_t uid, uint32_t gid);

// The path as a double-quoted string: `"` and `\` escaped, printable characters kept, C escapes
// for the usual controls, \xNN for other controls, DEL and every byte of invalid UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable characters.
std::string quoteExportsPath(std::string_view path);

// The content with its managed block replaced by `block`. The block is found by the first begin
// marker and the first end marker of the whole content (plain substring searches); when either is
// missing or the end marker comes first, nothing is removed and `block` is appended after a blank
// line (or returned unchanged when the content is only line feeds). A replaced block is separated
// from the text before and after it by one blank line and the result ends in one line feed.
std::string ReplaceManagedBlock(std::string_view content, std::string_view beginMarker, std::string_view endMarker,
                                std::string_view block);

// The root script that checks the prepared exports file, installs it and the prepared NFS
// configuration as /etc/exports and /etc/nfs.conf, and reloads (restart: restarts) the system
// NFS service. No final line feed.
std::string RenderDarwinNFSAdminScript(std::string_view exportsPath, std::string_view confPath, bool restart);

// One single-quoted shell word; a quote inside becomes '"'"'.
std::string quoteShell(std::string_view s);

}  // namespace quillmere::hostnfs
