// The awk program that merges the managed client-name block into /etc/hosts. It is written for
// POSIX awk and runs unchanged under the BSD awk of macOS, mawk and gawk: no gawk extensions, no
// reliance on the default field splitting (which differs for control characters), no single
// quotes (the script passes it as one single-quoted word).
#include "hostnfs/client_names.hpp"

namespace quillmere::hostnfs {
namespace {

constexpr std::string_view kMergeProgram = R"AWK(
function name_for(ip,    s) {
  s = ip
  gsub(/[.]/, "-", s)
  return "quillmere-nfs-" s ".invalid"
}

# Fields of s separated by runs of blanks and tabs; blanks and tabs at both ends are ignored.
function fields(s, out) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  if (s == "") return 0
  return split(s, out, /[ \t]+/)
}

# Dotted-decimal IPv4 without leading zeros in 10/8, 172.16/12 or 192.168/16.
function private_ip(ip,    parts, n, i, p, a, b) {
  n = split(ip, parts, /[.]/)
  if (n != 4) return 0
  for (i = 1; i <= 4; i++) {
    p = parts[i]
    if (p !~ /^[0-9]+$/) return 0
    if (length(p) > 3) return 0
    if (length(p) > 1 && substr(p, 1, 1) == "0") return 0
    if (p + 0 > 255) return 0
  }
  a = parts[1] + 0
  b = parts[2] + 0
  if (a == 10) return 1
  if (a == 172 && b >= 16 && b <= 31) return 1
  if (a == 192 && b == 168) return 1
  return 0
}

function reject() {
  failed = 1
  exit 1
}

BEGIN {
  begin_marker = "# Quillmere managed NFS client names begin"
  end_marker = "# Quillmere managed NFS client names end"
  failed = 0
  in_block = 0
  seen_begin = 0
  kept = 0
  count = fields(wanted, list)
  for (i = 1; i <= count; i++) {
    if (!private_ip(list[i])) reject()
    is_wanted[list[i]] = 1
    owner[name_for(list[i])] = list[i]
  }
}

{
  line = $0
  if (line == begin_marker) {
    if (in_block || seen_begin) reject()
    in_block = 1
    seen_begin = 1
    next
  }
  if (line == end_marker) {
    if (!in_block) reject()
    in_block = 0
    next
  }
  if (in_block) {
    # The block is rebuilt; each of its lines must be one that this program writes.
    if (fields(line, f) != 2 || !private_ip(f[1]) || f[2] != name_for(f[1])) reject()
    next
  }
  kept++
  kept_line[kept] = line
  kept_nr[kept] = NR
  copy = line
  sub(/#.*/, "", copy)
  n = fields(copy, f)
  if (n >= 2 && (f[1] in is_wanted)) covered[f[1]] = 1
  for (i = 2; i <= n; i++) {
    lower = tolower(f[i])
    if ((lower in owner) && f[1] != owner[lower]) reject()
  }
}

END {
  if (failed || in_block) exit 1
  ends_with_nl = 1
  for (i = 1; i <= kept; i++) {
    if (kept_nr[i] == NR && final_nl + 0 == 0) {
      printf "%s", kept_line[i]
      ends_with_nl = 0
    } else {
      printf "%s\n", kept_line[i]
      ends_with_nl = 1
    }
  }
  missing = 0
  for (i = 1; i <= count; i++) if (!(list[i] in covered)) missing++
  if (missing == 0) exit 0
  if (kept > 0 && !ends_with_nl) printf "\n"
  printf "%s\n", begin_marker
  for (i = 1; i <= count; i++) {
    if ((list[i] in covered) || (list[i] in written)) continue
    written[list[i]] = 1
    printf "%s\t%s\n", list[i], name_for(list[i])
  }
  printf "%s\n", end_marker
}
)AWK";

}  // namespace

std::string_view darwinNFSClientNameMergeProgram() {
  return kMergeProgram.substr(1);
}

}  // namespace quillmere::hostnfs
