#include "hostnfs/client_names.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.hpp"

namespace quillmere::hostnfs {
namespace {

// The dotted-decimal text of a plain IPv4 address: four decimal parts of 0 to 255 without
// leading zeros. Any other text, IPv6 and IPv4-mapped IPv6 included, is no plain IPv4 address.
std::optional<std::array<unsigned, 4>> parsePlainIPv4(std::string_view s) {
  std::array<unsigned, 4> parts{};
  size_t i = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    parts[k] = v;
  }
  if (i != s.size()) return std::nullopt;
  return parts;
}

bool isPrivateIPv4(const std::array<unsigned, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// The host-names script. The child shell reads everything up to the delimiter line; the values
// put in place of the placeholders are single-quoted shell words made of canonical addresses and
// the fixed merge program, so none of them can end the here-document or change a command.
constexpr std::string_view kScriptTemplate = R"SH(/bin/sh -eu <<'QUILLMERE_NFS_CLIENT_NAMES_SCRIPT' || exit $?
set -eu
LC_ALL=C
export LC_ALL
hosts=/etc/hosts
fail_names() {
  printf '%s\n' "[QM-NFS-HOSTS-${1:-PUBLISH}] 本机名称配置无法安全更新，请检查 /etc/hosts 后重试。" >&2
  exit 1
}
sha256_of() {
  /usr/bin/shasum -a 256 "$1" | /usr/bin/awk '{ print $1 }'
}
if [ -f "$hosts" ] && [ ! -L "$hosts" ]; then :; else fail_names TYPE; fi
wanted={{addresses}}
if [ -z "$wanted" ]; then
  marker_status=0
  /usr/bin/grep -Fq '# Quillmere managed NFS client names' "$hosts" || marker_status=$?
  if [ "$marker_status" -eq 1 ]; then exit 0; fi
  if [ "$marker_status" -ne 0 ]; then fail_names; fi
fi
identity=$(/usr/bin/stat -f '%u:%g:%l:%Lp:%f:%d:%i' "$hosts") || fail_names READ
printf '%s\n' "$identity" | /usr/bin/awk -F: '{ printf "nfs-hosts-check uid=%s gid=%s links=%s mode=%s flags=%s device=%s inode=%s\n", $1, $2, $3, $4, $5, $6, $7 }' >&2
acl_lines=$(/bin/ls -lde "$hosts" | /usr/bin/wc -l | /usr/bin/tr -d ' \t')
attributes=$(/usr/bin/xattr "$hosts") || fail_names READ
if [ -z "$acl_lines" ] || [ "$acl_lines" = 0 ]; then fail_names READ; fi
printf 'nfs-hosts-check acl_lines=%s attribute_names=' "$acl_lines" >&2
printf '%s' "$attributes" | /usr/bin/head -c 2048 >&2
printf '\n' >&2
if [ "$(/usr/bin/stat -f '%u:%g' "$hosts")" != 0:0 ]; then fail_names OWNER; fi
if [ "$(/usr/bin/stat -f '%l' "$hosts")" != 1 ]; then fail_names LINKS; fi
if [ "$(/usr/bin/stat -f '%f' "$hosts")" != 0 ]; then fail_names FLAGS; fi
mode=$(printf '%s\n' "$identity" | /usr/bin/awk -F: 'NF == 7 && $1 == "0" && $2 == "0" && $3 == "1" && $4 ~ /^[0-7][0-7][0-7]$/ && $5 == "0" { print $4 }')
if [ -z "$mode" ]; then fail_names MODE; fi
case "$mode" in
  ?[2367]? | ??[2367]) fail_names MODE ;;
esac
if [ "$acl_lines" != 1 ]; then fail_names ACL; fi
if [ -n "$attributes" ]; then
  printf '%s\n' "$attributes" | /usr/bin/awk '$0 != "com.apple.provenance" { bad = 1 } END { exit bad }' || fail_names XATTR
fi
size=$(/usr/bin/stat -f '%z' "$hosts") || fail_names READ
case "$size" in
  '' | *[!0-9]*) fail_names READ ;;
esac
if [ "${#size}" -gt 8 ] || [ "$size" -gt 16777216 ]; then fail_names SIZE; fi
before=$(sha256_of "$hosts")
if [ "${#before}" -ne 64 ]; then fail_names; fi
final_nl=0
if [ "$(/usr/bin/tail -c 1 "$hosts" | /usr/bin/od -An -tu1 | /usr/bin/tr -d ' \t\n')" = 10 ]; then final_nl=1; fi
# The BSD awk ends a line at a NUL byte, so a file holding one would lose text in the merge.
nul_bytes=$(/usr/bin/tr -cd '\000' <"$hosts" | /usr/bin/wc -c | /usr/bin/tr -d ' \t')
if [ "$nul_bytes" != 0 ]; then fail_names CONFLICT; fi
staged=
trap 'if [ -n "${staged:-}" ]; then /bin/rm -f "$staged"; fi' EXIT
trap 'exit 1' HUP INT TERM
staged=$(/usr/bin/mktemp /etc/.quillmere-nfs-hosts.XXXXXX)
/usr/bin/awk -v wanted="$wanted" -v final_nl="$final_nl" {{merge}} "$hosts" >"$staged" || fail_names CONFLICT
if /usr/bin/cmp -s "$hosts" "$staged"; then exit 0; fi
if [ -f "$hosts" ] && [ ! -L "$hosts" ]; then :; else fail_names CHANGED; fi
if [ "$(/usr/bin/stat -f '%u:%g:%l:%Lp:%f:%d:%i' "$hosts")" != "$identity" ]; then fail_names CHANGED; fi
if [ "$(sha256_of "$hosts")" != "$before" ]; then fail_names CHANGED; fi
expected=$(sha256_of "$staged")
if [ "${#expected}" -ne 64 ]; then fail_names; fi
/bin/chmod "$mode" "$staged"
/usr/sbin/chown 0:0 "$staged"
/usr/bin/perl -MIO::Handle -e 'open my $f, "<", $ARGV[0] or die $!; $f->sync or die $!;' "$staged"
/bin/mv -f "$staged" "$hosts"
staged=
/usr/bin/perl -MIO::Handle -e 'open my $f, "<", $ARGV[0] or die $!; $f->sync or die $!;' "$(/usr/bin/dirname "$hosts")"
if [ "$(sha256_of "$hosts")" != "$expected" ]; then fail_names; fi
QUILLMERE_NFS_CLIENT_NAMES_SCRIPT
)SH";

// Replaces every placeholder "{{key}}" of the template in one pass from left to right; inserted
// text is never scanned again, and unknown "{{" sequences are copied unchanged.
std::string renderTemplate(std::string_view tmpl,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (tmpl.substr(open + 2, key.size()) == key && tmpl.substr(open + 2 + key.size(), 2) == "}}") {
        out.append(value);
        i = open + 2 + key.size() + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append("{{");
      i = open + 2;
    }
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace

std::vector<std::string> darwinNFSClientNameAddresses(std::span<const DarwinNFSExportSpec> specs) {
  std::vector<std::string> out;
  for (const auto& spec : specs) {
    auto parts = parsePlainIPv4(spec.ClientIP);
    if (!parts || !isPrivateIPv4(*parts)) continue;
    // Parsing accepts only the canonical form, so the text is already canonical.
    out.push_back(spec.ClientIP);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RenderDarwinNFSClientNameScript(std::span<const DarwinNFSExportSpec> specs) {
  std::string joined;
  for (const auto& address : darwinNFSClientNameAddresses(specs)) {
    if (!joined.empty()) joined += ' ';
    joined += address;
  }
  const std::string addresses = quoteShell(joined);
  const std::string merge = quoteShell(darwinNFSClientNameMergeProgram());
  return renderTemplate(kScriptTemplate, {{"addresses", addresses}, {"merge", merge}});
}

}  // namespace quillmere::hostnfs
