#include "helperupdate/authorization.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr size_t maxVersionBytes = 100;
constexpr size_t maxBundleIdentifierBytes = 200;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a Latin-1 code point prints as itself (letters, marks, numbers, punctuation, symbols
// and the ASCII space).
bool latin1Printable(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return true;
  return c >= 0xa1 && c != 0xad;
}

// The hex decoder's error for a byte that is no hexadecimal digit: the byte as a code point,
// "U+0067 'g'", with the character shown when it is printable.
Error invalidHexByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (latin1Printable(c)) {
    std::string ch;
    if (c < 0x80) {
      ch.push_back(static_cast<char>(c));
    } else {
      ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
      ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    text += " '" + ch + "'";
  }
  return Error::make(std::move(text));
}

// Decodes an even-length hexadecimal text of either case; the first invalid byte is reported.
Status hexDecodable(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (hexValue(static_cast<unsigned char>(s[i])) < 0) return fail(invalidHexByte(static_cast<unsigned char>(s[i])));
  }
  if (s.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  return ok();
}

bool artifactSizeValid(int64_t n) {
  return n >= 1 && n <= maxArtifactSize;
}

// Whole Unix seconds of an instant, rounded towards the past.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool digestValid(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

bool bundleIdentifierValid(std::string_view s) {
  if (s.empty() || s.size() > maxBundleIdentifierBytes) return false;
  for (char c : s) {
    bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!good) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

Status subset(const std::vector<std::string>& values, const std::vector<std::string>& allowed) {
  if (values.empty() || values.size() > maxCapabilities) return fail("helper capability set invalid");
  std::vector<std::string> seen;
  seen.reserve(values.size());
  for (const auto& v : values) {
    if (contains(seen, v) || !contains(allowed, v)) return fail(fmt::format("helper capability not installed: {}", v));
    seen.push_back(v);
  }
  return ok();
}

Status validateRole(const ClientRole& role, const std::vector<std::string>* users,
                    const std::vector<std::string>& capabilities) {
  if (role.Role != RoleDaemon && role.Role != RoleUpdateManager) return fail("unknown helper client role");
  if (role.User.empty() ||
      (users && (users->empty() || (role.User != InstalledUser && !contains(*users, role.User))))) {
    return fail("helper user not installed");
  }
  if (role.ImageID.size() == 40) {
    TRY(hexDecodable(role.ImageID));
  } else if (!digestValid(role.ImageID)) {
    return fail("helper client image identity invalid");
  }
  return subset(role.Capabilities, capabilities);
}

Status AuthorizePeer(const PeerEvidence& peer, const std::vector<ClientRole>& clients, std::string_view role,
                     std::string_view capability) {
  if (!peer.Complete || peer.PID <= 0 || peer.StartIdentity.empty()) return fail("helper peer evidence incomplete");
  for (const auto& c : clients) {
    if (c.User == peer.User && c.ImageID == peer.ImageID && c.Role == role && contains(c.Capabilities, capability)) {
      return ok();
    }
  }
  return fail("helper update role denied");
}

std::string EntryDigest(const Authorization& a) {
  return a.Layout == LayoutAppBundle ? a.EntrySHA256 : a.SHA256;
}

int64_t EntrySize(const Authorization& a) {
  return a.Layout == LayoutAppBundle ? a.EntrySize : a.Size;
}

std::vector<std::string> ReleaseCapabilities(std::string_view platform) {
  if (platform == "darwin") return {"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"};
  if (platform == "windows") return {"wsl_install_v1", "guest_runtime_firewall_v1", "background_update_v1"};
  return {};
}

Status CheckAuthorization(const Authorization& a, const Policy* policy, uint64_t floor,
                          std::chrono::system_clock::time_point at) {
  if (a.Schema != 1 || a.Component != ComponentPrivilegedHelper ||
      (policy &&
       (a.Product != policy->Product || a.Platform != policy->Platform || a.Architecture != policy->Architecture))) {
    return fail("helper update target is not authorized");
  }
  if (a.Layout != LayoutExecutable && a.Layout != LayoutAppBundle) return fail("helper artifact layout unsupported");
  if (a.Layout == LayoutAppBundle) {
    if (a.Platform != "darwin" || !digestValid(a.EntrySHA256) || !artifactSizeValid(a.EntrySize) ||
        !bundleIdentifierValid(a.BundleIdentifier)) {
      return fail("helper App bundle entry identity invalid");
    }
  }
  if (a.Sequence <= floor || a.Version.empty() || a.Version.size() > maxVersionBytes) {
    return fail("helper update sequence or version invalid");
  }
  if (a.MinimumABI < 1 || a.MaximumABI < a.MinimumABI ||
      (policy && (policy->ABI < a.MinimumABI || policy->ABI > a.MaximumABI))) {
    return fail("helper management ABI incompatible");
  }
  int64_t t = unixSeconds(at);
  if (!(a.NotBefore <= t && t < a.ExpiresAt && a.NotBefore < a.ExpiresAt)) {
    return fail("helper update authorization expired or not active");
  }
  if (!digestValid(a.SHA256) || !artifactSizeValid(a.Size)) return fail("helper artifact digest or size invalid");
  // Without a policy the document's own set is the allowed one: only its size and repeats count.
  TRY(subset(a.Capabilities, policy ? policy->Capabilities : a.Capabilities));
  if (a.Clients.empty() || a.Clients.size() > maxClients) return fail("helper client allowlist size invalid");
  for (const auto& c : a.Clients) {
    TRY(validateRole(c, policy ? &policy->Users : nullptr, a.Capabilities));
  }
  return ok();
}

Result<Authorization> Policy::Verify(const Envelope& envelope, uint64_t floor,
                                     std::chrono::system_clock::time_point at) const {
  const std::string& doc = envelope.Authorization.data;
  if (PublicKey.data.size() != 32 || doc.empty() || doc.size() > maxAuthorizationBytes ||
      !ed25519Verify(PublicKey.data, doc, envelope.Signature.data)) {
    return fail("helper update authorization signature invalid");
  }

  Authorization a;
  if (auto s = strictJSON(doc, a); !s) return fail(s.error());
  TRY(CheckAuthorization(a, this, floor, at));
  return a;
}

}  // namespace quillmere::helperupdate
