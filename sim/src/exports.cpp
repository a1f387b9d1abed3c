#include "exports.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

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

// Splits one logical line into fields at blanks and tabs; a carriage return is an ordinary
// character and stays part of its field. A '#' starting the first field makes the line a
// comment; elsewhere it is an ordinary character. Inside double quotes a backslash makes the
// next character literal, so only \" and \\ mean anything special: \t is read as t. Outside
// quotes a backslash also takes the next character literally. Returns false with *err on an
// unterminated quote.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* err) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || (out->empty() && line[i] == '#')) return true;
    Token t;
    bool inQuote = false;
    while (i < line.size() && (inQuote || (line[i] != ' ' && line[i] != '\t'))) {
      char c = line[i];
      if (c == '"') {
        t.quoted = true;
        inQuote = !inQuote;
        ++i;
      } else if (c == '\\' && i + 1 < line.size()) {
        t.text.push_back(line[i + 1]);
        i += 2;
      } else {
        t.text.push_back(c);
        ++i;
      }
    }
    if (inQuote) {
      *err = "unterminated quoted path";
      return false;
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

// Lexical containment: `p` lies strictly beneath `q`.
bool beneath(const std::string& p, const std::string& q) {
  return q == "/" ? p.size() > 1 && p[0] == '/' : startsWith(p, q + "/");
}

// The first component of `path` (a path that exists) that is a symbolic link, or "".
std::string symlinkComponent(const std::string& path) {
  std::string prefix;
  for (auto& part : split(path, '/')) {
    if (part.empty()) continue;
    prefix += "/" + part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return prefix;
  }
  return "";
}

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The longest path that the server accepts, in bytes.
constexpr size_t kMaxPathBytes = 1024;

bool parseEntry(const std::vector<Token>& toks, const ServerAccess& access, ExportEntry* e,
                std::vector<std::string>* warnings, std::string* err) {
  size_t i = 0;
  for (; i < toks.size(); ++i) {
    const auto& t = toks[i];
    if (!t.quoted && (t.text.empty() || t.text[0] == '-')) break;
    if (!t.quoted && !e->paths.empty() && t.text[0] != '/') break;
    if (t.text.empty() || t.text[0] != '/') {
      *err = "export path \"" + t.text + "\" is not absolute";
      return false;
    }
    if (t.text.size() > kMaxPathBytes) {
      *err = "export path longer than " + std::to_string(kMaxPathBytes) + " bytes";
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
    if (!symlinkComponent(t.text).empty()) {
      *err = "symbolic link in export path or statfs failed: " + t.text;
      return false;
    }
    std::string canonical = resolved(t.text);
    for (auto& seen : e->canonical) {
      if (seen == canonical) {
        *err = "duplicate directory: " + t.text;
        return false;
      }
    }
    if (!access.documentsReadable && inUserDocuments(canonical)) {
      *err = kNoReadAccess;
      return false;
    }
    e->paths.push_back(t.text);
    e->canonical.push_back(canonical);
    e->devices.push_back(st.st_dev);
  }
  if (e->paths.empty()) {
    *err = "missing export path";
    return false;
  }
  std::set<std::string> other;  // accepted options without an effect here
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
    // A value is written after '=' or as the next field; at the end of the line there is none.
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= toks.size()) return false;
      value = toks[++i].text;
      return true;
    };
    if (name == "-alldirs" && !hasValue) {
      e->alldirs = true;
    } else if ((name == "-ro" || name == "-o") && !hasValue) {
      e->readOnly = true;
    } else if (name == "-mapall" || name == "-maproot") {
      if (!takeValue()) {
        *err = name + " needs a value";
        return false;
      }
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
      if (!takeValue()) continue;  // nothing to apply
      if (e->network) {
        *err = "conflicting -network option";
        return false;
      }
      if (!e->hosts.empty()) {
        *err = "-network given together with a host list";
        return false;
      }
      if (value.find('/') != std::string::npos) {
        *err = "Bad net: " + value;
        return false;
      }
      auto a = parseIPv4(value);
      if (!a) {
        *err = "bad network \"" + value + "\"";
        return false;
      }
      e->network = a;
    } else if (name == "-mask") {
      if (!takeValue()) continue;  // nothing to apply
      if (e->mask) {
        *err = "conflicting -mask option";
        return false;
      }
      auto m = parseIPv4(value);
      if (!m || !contiguousMask(*m)) {
        *err = "bad mask \"" + value + "\"";
        return false;
      }
      e->mask = m;
    } else if ((name == "-sec" || name == "-fspath" || name == "-fsuuid") && hasValue) {
      other.insert(t);
    } else if ((name == "-32bitclients" || name == "-manglednames" || name == "-offline" || name == "-nfc") &&
               !hasValue) {
      other.insert(t);
    } else {
      warnings->push_back("unknown option \"" + t + "\" ignored");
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
  auto cred = [](const std::optional<std::pair<uid_t, gid_t>>& c) {
    return c ? std::to_string(c->first) + ":" + std::to_string(c->second) : std::string("-");
  };
  e->flags = std::string(e->alldirs ? "alldirs " : "") + (e->readOnly ? "ro " : "") + "mapall=" + cred(e->mapall) +
             " maproot=" + cred(e->maproot);
  for (auto& o : other) e->flags += " " + o;
  return true;
}

// Checks a parsed line against the lines already accepted: folders of one file system may not
// lie within one another, and one folder may be exported to one client with one set of options
// only, and by default only once.
bool checkAgainst(const ExportEntry& e, const std::vector<ExportEntry>& accepted, std::string* err) {
  for (size_t a = 0; a < e.canonical.size(); ++a) {
    for (auto& prev : accepted) {
      for (size_t b = 0; b < prev.canonical.size(); ++b) {
        const std::string& p = e.canonical[a];
        const std::string& q = prev.canonical[b];
        if (p != q) {
          if (e.devices[a] == prev.devices[b] && (beneath(p, q) || beneath(q, p))) {
            *err = e.paths[a] + " conflicts with existing export " + prev.paths[b];
            return false;
          }
          continue;
        }
        if (e.isDefault() && prev.isDefault()) {
          *err = "conflicting exports for " + e.paths[a] + ": a second default export";
          return false;
        }
        bool sameClient = e.network && prev.network && *e.network == *prev.network && *e.mask == *prev.mask;
        for (auto h : e.hostAddrs)
          for (auto g : prev.hostAddrs) sameClient = sameClient || h == g;
        if (sameClient && e.flags != prev.flags) {
          *err = "conflicting exports for " + e.paths[a] + ", line " + std::to_string(prev.line);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool inUserDocuments(const std::string& resolvedPath) {
  auto parts = split(resolvedPath, '/');
  return parts.size() >= 4 && parts[0].empty() && parts[1] == "Users" && !parts[2].empty() && parts[3] == "Documents";
}

ExportsParse parseExports(const std::string& text, const std::string& fileName, const ServerAccess& access) {
  ExportsParse r;
  auto lines = split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    int lineNo = static_cast<int>(n) + 1;
    std::string logical = lines[n];
    while (!logical.empty() && logical.back() == '\\' && n + 1 < lines.size()) {
      logical.pop_back();
      logical += ' ' + lines[++n];
    }
    auto report = [&](const std::string& what) {
      r.messages.push_back(fileName + ":" + std::to_string(lineNo) + ": " + what);
    };
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(logical, &toks, &err)) {
      report(err);
      continue;
    }
    if (toks.empty()) continue;
    ExportEntry e;
    e.line = lineNo;
    std::vector<std::string> warnings;
    bool ok = parseEntry(toks, access, &e, &warnings, &err) && checkAgainst(e, r.entries, &err);
    for (auto& w : warnings) report(w);
    if (!ok) {
      report(err);
      continue;
    }
    r.entries.push_back(std::move(e));
  }
  return r;
}

std::optional<MountGrant> evaluateMount(const std::vector<ExportEntry>& entries, const std::string& path,
                                        uint32_t client) {
  std::string want = resolved(path);
  const ExportEntry* best = nullptr;
  size_t bestRoot = 0;
  int bestRank = 0;
  for (auto& e : entries) {
    int rank = 1;  // a default export
    if (!e.hostAddrs.empty()) {
      rank = 0;
      for (auto a : e.hostAddrs)
        if (a == client) rank = 3;
    } else if (e.network) {
      rank = (client & *e.mask) == *e.network ? 2 : 0;
    }
    if (rank == 0) continue;
    for (auto& root : e.canonical) {
      bool inside = want == root || (e.alldirs && beneath(want, root));
      if (!inside) continue;
      if (!best || root.size() > bestRoot || (root.size() == bestRoot && rank > bestRank)) {
        best = &e;
        bestRoot = root.size();
        bestRank = rank;
      }
    }
  }
  if (!best) return std::nullopt;
  return MountGrant{want, best->readOnly, best->mapall};
}

}  // namespace qmsim
