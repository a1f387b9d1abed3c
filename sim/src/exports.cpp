#include "exports.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common.hpp"

namespace qmsim {

std::optional<uint32_t> parseIPv4(const std::string& s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (auto& p : parts) {
    auto n = parseDecimal(p);
    if (!n || *n > 255 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    v = (v << 8) | static_cast<uint32_t>(*n);
  }
  return v;
}

namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

bool hexDigits(const std::string& s, size_t at, size_t n, unsigned long* v) {
  if (at + n > s.size()) return false;
  *v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    *v = *v * 16 + d;
  }
  return true;
}

// Splits one logical line into tokens; a '#' outside quotes at the start of a token begins a
// comment. Returns false with *err on a malformed quote or escape.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* err) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '#') return true;
    Token t;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      char c = line[i];
      if (c == '"') {
        t.quoted = true;
        ++i;
        bool closed = false;
        while (i < line.size()) {
          char q = line[i];
          if (q == '"') {
            closed = true;
            ++i;
            break;
          }
          if (q != '\\') {
            t.text.push_back(q);
            ++i;
            continue;
          }
          if (i + 1 >= line.size()) break;
          char e = line[i + 1];
          i += 2;
          unsigned long v = 0;
          switch (e) {
            case '"':
              t.text.push_back('"');
              break;
            case '\\':
              t.text.push_back('\\');
              break;
            case 'a':
              t.text.push_back('\a');
              break;
            case 'b':
              t.text.push_back('\b');
              break;
            case 'f':
              t.text.push_back('\f');
              break;
            case 'n':
              t.text.push_back('\n');
              break;
            case 'r':
              t.text.push_back('\r');
              break;
            case 't':
              t.text.push_back('\t');
              break;
            case 'v':
              t.text.push_back('\v');
              break;
            case 'x':
              if (!hexDigits(line, i, 2, &v)) {
                *err = "invalid \\x escape in quoted path";
                return false;
              }
              t.text.push_back(static_cast<char>(v));
              i += 2;
              break;
            case 'u':
            case 'U': {
              size_t n = e == 'u' ? 4 : 8;
              if (!hexDigits(line, i, n, &v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
                *err = std::string("invalid \\") + e + " escape in quoted path";
                return false;
              }
              appendUtf8(&t.text, v);
              i += n;
              break;
            }
            default:
              *err = std::string("invalid escape \\") + e + " in quoted path";
              return false;
          }
        }
        if (!closed) {
          *err = "unterminated quoted path";
          return false;
        }
      } else if (c == '\\' && i + 1 < line.size()) {
        t.text.push_back(line[i + 1]);
        i += 2;
      } else {
        t.text.push_back(c);
        ++i;
      }
    }
    out->push_back(std::move(t));
  }
  return true;
}

bool lookupUid(const std::string& s, uid_t* uid) {
  if (auto n = parseDecimal(s)) {
    *uid = static_cast<uid_t>(*n);
    return *n <= UINT32_MAX;
  }
  struct passwd* pw = getpwnam(s.c_str());
  if (!pw) return false;
  *uid = pw->pw_uid;
  return true;
}

bool lookupGid(const std::string& s, gid_t* gid) {
  if (auto n = parseDecimal(s)) {
    *gid = static_cast<gid_t>(*n);
    return *n <= UINT32_MAX;
  }
  struct group* gr = getgrnam(s.c_str());
  if (!gr) return false;
  *gid = gr->gr_gid;
  return true;
}

// "user[:group[:group...]]"; a user alone takes the user's primary group.
bool parseCred(const std::string& v, std::pair<uid_t, gid_t>* out, std::string* err) {
  auto parts = split(v, ':');
  if (parts.empty() || parts[0].empty() || !lookupUid(parts[0], &out->first)) {
    *err = "unknown user \"" + (parts.empty() ? v : parts[0]) + "\"";
    return false;
  }
  if (parts.size() == 1) {
    struct passwd* pw = getpwuid(out->first);
    out->second = pw ? pw->pw_gid : static_cast<gid_t>(-2);
    return true;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    gid_t g = 0;
    if (parts[i].empty() || !lookupGid(parts[i], &g)) {
      *err = "unknown group \"" + parts[i] + "\"";
      return false;
    }
    if (i == 1) out->second = g;
  }
  return true;
}

std::optional<uint32_t> resolveHost(const std::string& h) {
  if (auto a = parseIPv4(h)) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return a;
}

bool contiguousMask(uint32_t m) {
  return (~m & (~m + 1)) == 0;
}

bool parseEntry(const std::vector<Token>& toks, ExportEntry* e, std::string* err) {
  size_t i = 0;
  for (; i < toks.size(); ++i) {
    const auto& t = toks[i];
    if (!t.quoted && (t.text.empty() || t.text[0] == '-')) break;
    if (!t.quoted && !e->paths.empty() && t.text[0] != '/') break;
    if (t.text.empty() || t.text[0] != '/') {
      *err = "export path \"" + t.text + "\" is not absolute";
      return false;
    }
    struct stat st {};
    if (::stat(t.text.c_str(), &st) != 0) {
      *err = "can't export " + t.text + ": " + errnoText(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *err = "can't export " + t.text + ": Not a directory";
      return false;
    }
    e->paths.push_back(t.text);
  }
  if (e->paths.empty()) {
    *err = "missing export path";
    return false;
  }
  for (; i < toks.size(); ++i) {
    const std::string& t = toks[i].text;
    if (toks[i].quoted) {
      *err = "export path \"" + t + "\" after options or hosts";
      return false;
    }
    if (t.empty() || t[0] != '-') {
      if (e->network) {
        *err = "host \"" + t + "\" given together with -network";
        return false;
      }
      auto a = resolveHost(t);
      if (!a) {
        *err = "unknown host \"" + t + "\"";
        return false;
      }
      e->hosts.push_back(t);
      e->hostAddrs.push_back(*a);
      continue;
    }
    std::string name = t, value;
    bool hasValue = false;
    if (auto eq = t.find('='); eq != std::string::npos) {
      name = t.substr(0, eq);
      value = t.substr(eq + 1);
      hasValue = true;
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= toks.size()) {
        *err = name + " needs a value";
        return false;
      }
      value = toks[++i].text;
      return true;
    };
    if (name == "-alldirs" && !hasValue) {
      e->alldirs = true;
    } else if ((name == "-ro" || name == "-o") && !hasValue) {
      e->readOnly = true;
    } else if (name == "-mapall" || name == "-maproot") {
      if (!needValue()) return false;
      std::pair<uid_t, gid_t> cred;
      if (!parseCred(value, &cred, err)) {
        *err = name + ": " + *err;
        return false;
      }
      (name == "-mapall" ? e->mapall : e->maproot) = cred;
      if (e->mapall && e->maproot) {
        *err = "-mapall and -maproot are mutually exclusive";
        return false;
      }
    } else if (name == "-network" || name == "-net") {
      if (!needValue()) return false;
      if (!e->hosts.empty()) {
        *err = "-network given together with a host list";
        return false;
      }
      std::string addr = value;
      if (auto slash = value.find('/'); slash != std::string::npos) {
        auto bits = parseDecimal(value.substr(slash + 1));
        if (!bits || *bits > 32) {
          *err = "bad network \"" + value + "\"";
          return false;
        }
        e->mask = *bits == 0 ? 0 : ~uint32_t(0) << (32 - *bits);
        addr = value.substr(0, slash);
      }
      auto a = parseIPv4(addr);
      if (!a) {
        *err = "bad network \"" + value + "\"";
        return false;
      }
      e->network = a;
    } else if (name == "-mask") {
      if (!needValue()) return false;
      auto m = parseIPv4(value);
      if (!m || !contiguousMask(*m)) {
        *err = "bad mask \"" + value + "\"";
        return false;
      }
      e->mask = m;
    } else if ((name == "-sec" || name == "-fspath" || name == "-fsuuid") && hasValue) {
      // accepted, no effect here
    } else if ((name == "-32bitclients" || name == "-manglednames" || name == "-offline" || name == "-nfc") &&
               !hasValue) {
      // accepted, no effect here
    } else {
      *err = "unknown option \"" + t + "\"";
      return false;
    }
  }
  if (e->mask && !e->network) {
    *err = "-mask given without -network";
    return false;
  }
  if (e->network) {
    if (!e->mask) {
      uint32_t first = *e->network >> 24;
      e->mask = first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : 0xFFFFFF00u;
    }
    if ((*e->network & ~*e->mask) != 0) {
      *err = "network address has bits outside the mask";
      return false;
    }
  }
  return true;
}

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

ExportsParse parseExports(const std::string& text, const std::string& fileName) {
  ExportsParse r;
  auto lines = split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    int lineNo = static_cast<int>(n) + 1;
    std::string logical = lines[n];
    while (!logical.empty() && logical.back() == '\\' && n + 1 < lines.size()) {
      logical.pop_back();
      logical += ' ' + lines[++n];
    }
    if (!logical.empty() && logical.back() == '\r') logical.pop_back();
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(logical, &toks, &err)) {
      r.errors.push_back(fileName + ":" + std::to_string(lineNo) + ": " + err);
      continue;
    }
    if (toks.empty()) continue;
    ExportEntry e;
    e.line = lineNo;
    if (!parseEntry(toks, &e, &err)) {
      r.errors.push_back(fileName + ":" + std::to_string(lineNo) + ": " + err);
      continue;
    }
    r.entries.push_back(std::move(e));
  }
  return r;
}

std::optional<MountGrant> evaluateMount(const std::vector<ExportEntry>& entries, const std::string& path,
                                        uint32_t client) {
  std::string want = resolved(path);
  for (auto& e : entries) {
    bool clientOk = true;
    if (!e.hostAddrs.empty()) {
      clientOk = false;
      for (auto a : e.hostAddrs) clientOk = clientOk || a == client;
    } else if (e.network) {
      clientOk = (client & *e.mask) == *e.network;
    }
    if (!clientOk) continue;
    for (auto& p : e.paths) {
      std::string root = resolved(p);
      bool inside = want == root ||
                    (e.alldirs && (root == "/" ? want.size() > 1 && want[0] == '/' : startsWith(want, root + "/")));
      if (inside) return MountGrant{want, e.readOnly, e.mapall};
    }
  }
  return std::nullopt;
}

}  // namespace qmsim
