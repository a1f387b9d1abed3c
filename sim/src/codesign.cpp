// /usr/bin/codesign and /usr/bin/plutil of the simulated host.
//
// The code-directory hash of a file is the first 20 bytes of the SHA-256 of its bytes. A bundle
// is sealed by a manifest at Contents/_CodeSignature/qm-manifest that lists every entry beneath
// Contents/ (the manifest itself excepted), sorted by path in byte order, one per line:
//   file <sha256-hex> <path>    link <target> <path>    dir <path>
// with paths relative to the bundle root ("Contents/MacOS/app").
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "plist.hpp"
#include "tools.hpp"

namespace qmsim {
namespace {

constexpr const char* kManifest = "Contents/_CodeSignature/qm-manifest";

struct Entry {
  std::string kind;   // file, link, dir
  std::string value;  // digest or link target
};

bool walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>* out,
          std::vector<std::string>* problems) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (!d) {
    problems->push_back(rel + ": " + errnoText(errno));
    return false;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (auto& n : names) {
    std::string r = rel + "/" + n;
    std::string full = root + "/" + r;
    if (r == kManifest) continue;
    if (r.find('\n') != std::string::npos) {
      problems->push_back("unsupported file name: " + r);
      continue;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      problems->push_back(r + ": " + errnoText(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
      (*out)[r] = Entry{"link", std::string(buf, len < 0 ? 0 : len)};
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[r] = Entry{"dir", ""};
      walk(root, r, out, problems);
    } else if (S_ISREG(st.st_mode)) {
      std::string err;
      auto h = sha256FileHex(full, &err);
      if (!h) problems->push_back(r + ": " + err);
      (*out)[r] = Entry{"file", h.value_or("")};
    } else {
      problems->push_back("unsupported file type: " + r);
    }
  }
  return true;
}

std::string renderManifest(const std::map<std::string, Entry>& entries) {
  std::string s;
  for (auto& [path, e] : entries) {  // std::map orders by byte value
    if (e.kind == "dir")
      s += "dir " + path + "\n";
    else
      s += e.kind + " " + e.value + " " + path + "\n";
  }
  return s;
}

std::optional<std::string> bundleExecutable(const std::string& bundle, std::string* err) {
  auto doc = readFile(bundle + "/Contents/Info.plist", err);
  if (!doc) {
    *err = "Info.plist: " + *err;
    return std::nullopt;
  }
  auto pl = parsePlist(*doc, err);
  const PlistValue* exe = pl ? pl->find("CFBundleExecutable") : nullptr;
  if (!exe || exe->kind != PlistValue::Kind::String || exe->text.empty() || exe->text.find('/') != std::string::npos) {
    if (err->empty()) *err = "Info.plist names no CFBundleExecutable";
    return std::nullopt;
  }
  return bundle + "/Contents/MacOS/" + exe->text;
}

std::string stripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

int display(const std::string& target) {
  std::string file = target;
  bool bundle = isDirectory(target);
  std::string err;
  if (bundle) {
    auto exe = bundleExecutable(target, &err);
    if (!exe) {
      std::fprintf(stderr, "%s: bundle format unrecognized, invalid, or unsuitable (%s)\n", target.c_str(),
                   err.c_str());
      return 1;
    }
    if (!pathExists(target + "/" + kManifest)) {
      std::fprintf(stderr, "%s: code object is not signed at all\n", target.c_str());
      return 1;
    }
    file = *exe;
  }
  auto content = readFile(file, &err);
  if (!content) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), err.c_str());
    return 1;
  }
  std::string full = sha256Hex(*content);
  std::string cd = full.substr(0, 40);
  std::fprintf(stderr, "Executable=%s\n", file.c_str());
  std::fprintf(stderr, "Identifier=%s\n", baseName(bundle ? target : file).c_str());
  std::fprintf(stderr, "Format=%s\n", bundle ? "app bundle with Mach-O thin (arm64)" : "Mach-O thin (arm64)");
  std::fprintf(stderr, "CodeDirectory v=20500 size=%zu flags=0x2(adhoc) hashes=%zu+0 location=embedded\n",
               content->size() / 4096 * 32 + 200, content->size() / 4096 + 1);
  std::fprintf(stderr, "Hash type=sha256 size=32\n");
  std::fprintf(stderr, "CandidateCDHash sha256=%s\n", cd.c_str());
  std::fprintf(stderr, "CandidateCDHashFull sha256=%s\n", full.c_str());
  std::fprintf(stderr, "Hash choices=sha256\n");
  std::fprintf(stderr, "CDHash=%s\n", cd.c_str());
  std::fprintf(stderr, "Signature=adhoc\n");
  std::fprintf(stderr, "TeamIdentifier=not set\n");
  return 0;
}

int verify(const std::string& bundle, bool verbose) {
  auto fail = [&](const std::string& headline, const std::vector<std::string>& details) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), headline.c_str());
    for (auto& d : details) std::fprintf(stderr, "%s\n", d.c_str());
    return 1;
  };
  if (!isDirectory(bundle)) {
    std::string err;
    if (!readFile(bundle, &err)) return fail(err, {});
    return fail("code object is not signed at all", {});
  }
  std::string err;
  if (!bundleExecutable(bundle, &err)) return fail("bundle format unrecognized, invalid, or unsuitable", {err});
  auto manifest = readFile(bundle + "/" + kManifest, &err);
  if (!manifest) return fail("code object is not signed at all", {});
  std::map<std::string, Entry> sealed;
  for (auto& line : split(*manifest, '\n')) {
    if (line.empty()) continue;
    auto sp = line.find(' ');
    std::string kind = line.substr(0, sp);
    Entry e{kind, ""};
    std::string path;
    if (kind == "dir" && sp != std::string::npos) {
      path = line.substr(sp + 1);
    } else if ((kind == "file" || kind == "link") && sp != std::string::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 == std::string::npos) return fail("invalid signature manifest", {line});
      e.value = line.substr(sp + 1, sp2 - sp - 1);
      path = line.substr(sp2 + 1);
    } else {
      return fail("invalid signature manifest", {line});
    }
    if (!startsWith(path, "Contents/") || sealed.count(path)) return fail("invalid signature manifest", {line});
    sealed[path] = e;
  }
  std::vector<std::string> problems;
  // Nothing but Contents may stand in the bundle root.
  if (DIR* d = ::opendir(bundle.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "Contents") problems.push_back("file added: " + n);
    }
    ::closedir(d);
  }
  std::map<std::string, Entry> actual;
  walk(bundle, "Contents", &actual, &problems);
  for (auto& [path, e] : sealed) {
    auto it = actual.find(path);
    if (it == actual.end())
      problems.push_back("file missing: " + path);
    else if (it->second.kind != e.kind || it->second.value != e.value)
      problems.push_back("file modified: " + path);
  }
  for (auto& [path, e] : actual)
    if (!sealed.count(path)) problems.push_back("file added: " + path);
  if (!problems.empty()) return fail("a sealed resource is missing or invalid", problems);
  if (verbose) {
    std::fprintf(stderr, "%s: valid on disk\n", bundle.c_str());
    std::fprintf(stderr, "%s: satisfies its Designated Requirement\n", bundle.c_str());
  }
  return 0;
}

// Seals a bundle as it stands (ad-hoc signing).
int sign(const std::string& bundle) {
  std::string err;
  if (!isDirectory(bundle) || !bundleExecutable(bundle, &err)) {
    std::fprintf(stderr, "%s: bundle format unrecognized, invalid, or unsuitable\n", bundle.c_str());
    return 1;
  }
  mkdirs(bundle + "/Contents/_CodeSignature");
  std::map<std::string, Entry> entries;
  std::vector<std::string> problems;
  walk(bundle, "Contents", &entries, &problems);
  if (!problems.empty()) {
    for (auto& p : problems) std::fprintf(stderr, "%s: %s\n", bundle.c_str(), p.c_str());
    return 1;
  }
  if (!writeFile(bundle + "/" + kManifest, renderManifest(entries), 0644, &err)) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), err.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: signed app bundle with Mach-O thin (arm64)\n", bundle.c_str());
  return 0;
}

int codesignUsage() {
  std::fprintf(stderr,
               "Usage: codesign -d [-v...] path\n"
               "       codesign -v [--deep] [--strict] path\n"
               "       codesign -s - [-f] path\n");
  return 2;
}

}  // namespace

int codesignMain(int argc, char** argv) {
  enum { None, Display, Verify, Sign } mode = None;
  int verbosity = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--display" || a == "-d") {
      if (mode != None && mode != Display) return codesignUsage();
      mode = Display;
    } else if (a == "--verify") {
      if (mode != None && mode != Verify) return codesignUsage();
      mode = Verify;
    } else if (a == "--sign" || a == "-s") {
      if (mode != None || i + 1 >= argc || std::string(argv[i + 1]) != "-") return codesignUsage();
      mode = Sign;
      ++i;
    } else if (startsWith(a, "--verbose")) {
      verbosity = a.size() > 10 ? std::atoi(a.c_str() + 10) : 1;
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos) {
      // -v alone verifies; -v... with --display raises verbosity
      if (mode == None && a == "-v")
        mode = Verify;
      else
        verbosity += static_cast<int>(a.size() - 1);
    } else if (a == "--deep" || a == "--strict" || a == "--force" || a == "-f") {
    } else if (!a.empty() && a[0] == '-') {
      return codesignUsage();
    } else {
      paths.push_back(stripSlash(a));
    }
  }
  if (mode == None || paths.empty()) return codesignUsage();
  int rc = 0;
  for (auto& p : paths) {
    int r = mode == Display ? display(p) : mode == Verify ? verify(p, verbosity > 0) : sign(p);
    if (r) rc = r;
  }
  return rc;
}

int plutilMain(int argc, char** argv) {
  std::vector<std::string> av(argv + 1, argv + argc);
  auto usage = []() {
    std::fprintf(stderr, "usage: plutil -extract keypath raw -o - file\n       plutil -lint file\n");
    return 1;
  };
  if (av.size() == 2 && av[0] == "-lint") {
    std::string err;
    auto doc = readFile(av[1], &err);
    if (doc && parsePlist(*doc, &err)) {
      std::printf("%s: OK\n", av[1].c_str());
      return 0;
    }
    std::fprintf(stderr, "%s: %s\n", av[1].c_str(), err.c_str());
    return 1;
  }
  if (av.size() != 6 || av[0] != "-extract" || av[2] != "raw" || av[3] != "-o" || av[4] != "-") return usage();
  const std::string& file = av[5];
  std::string err;
  auto doc = readFile(file, &err);
  if (!doc) {
    std::fprintf(stderr, "%s: file does not exist or is not readable or is not a regular file\n", file.c_str());
    return 1;
  }
  auto pl = parsePlist(*doc, &err);
  if (!pl) {
    std::fprintf(stderr, "%s: Property List error: %s\n", file.c_str(), err.c_str());
    return 1;
  }
  const PlistValue* v = &*pl;
  for (auto& part : split(av[1], '.')) {
    const PlistValue* next = nullptr;
    if (v->kind == PlistValue::Kind::Dict) {
      next = v->find(part);
    } else if (v->kind == PlistValue::Kind::Array) {
      auto idx = parseDecimal(part);
      if (idx && *idx < static_cast<long long>(v->array.size())) next = &v->array[*idx];
    }
    if (!next) {
      std::fprintf(stderr, "Could not extract value, error: No value at that key path or invalid key path: %s\n",
                   av[1].c_str());
      return 1;
    }
    v = next;
  }
  switch (v->kind) {
    case PlistValue::Kind::String:
    case PlistValue::Kind::Integer:
    case PlistValue::Kind::Real:
    case PlistValue::Kind::Date:
    case PlistValue::Kind::Data:
      std::printf("%s\n", v->text.c_str());
      return 0;
    case PlistValue::Kind::Bool:
      std::printf("%s\n", v->boolean ? "true" : "false");
      return 0;
    default:
      std::fprintf(stderr, "Could not extract value, error: Value at [%s] is not a raw type\n", av[1].c_str());
      return 1;
  }
}

}  // namespace qmsim
