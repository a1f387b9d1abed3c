// Host names for the private NFS clients: every private client address of the current exports
// gets the name quillmere-nfs-a-b-c-d.invalid in a managed block at the end of /etc/hosts. The
// change is made by a root script that refuses an unusual hosts file, merges the block with an
// awk program beside the file, re-checks the file and replaces it atomically.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hostnfs/render.hpp"

namespace quillmere::hostnfs {

inline constexpr std::string_view DarwinNFSClientNamesBeginMarker = "# Quillmere managed NFS client names begin";
inline constexpr std::string_view DarwinNFSClientNamesEndMarker = "# Quillmere managed NFS client names end";

// The distinct private IPv4 client addresses of the specs (10/8, 172.16/12, 192.168/16), parsed
// exactly as given (no trimming; IPv6 and IPv4-mapped IPv6 texts do not count), in canonical
// dotted-decimal text, sorted in ascending byte order.
std::vector<std::string> darwinNFSClientNameAddresses(std::span<const DarwinNFSExportSpec> specs);

// The complete script that publishes (or removes) the names, ending in a line feed. It runs a
// child /bin/sh from a quoted here-document and ends the enclosing script with the child's status
// when the child fails, so further scripts can follow it directly.
std::string RenderDarwinNFSClientNameScript(std::span<const DarwinNFSExportSpec> specs);

// The awk merge program (variables `wanted`, the addresses separated by blanks, and `final_nl`,
// 1 when the hosts file ends in a line feed). It reads the hosts file and prints the merged file,
// or exits with status 1 when it refuses the content.
std::string_view darwinNFSClientNameMergeProgram();

}  // namespace quillmere::hostnfs
