// BSD flavours of stat, ls and xattr for the simulated host, and its switches.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.hpp"
#include "tools.hpp"

namespace qmsim {
namespace {

constexpr const char* kOriginals = "/usr/libexec/qm-sim/orig";

int execOriginal(const char* name, char** argv) {
  std::string path = std::string(kOriginals) + "/" + name;
  ::execv(path.c_str(), argv);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", name, path.c_str(), std::strerror(errno));
  return 127;
}

// File flags in the BSD numbering: UF_NODUMP 0x1, UF_IMMUTABLE 0x2, UF_APPEND 0x4,
// SF_IMMUTABLE 0x20000, SF_APPEND 0x40000. Linux's immutable and append-only attributes can only
// be set by root, so they read as the system flags.
unsigned long bsdFlags(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int f = 0;
  unsigned long out = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) {
    if (f & FS_NODUMP_FL) out |= 0x1;
    if (f & FS_IMMUTABLE_FL) out |= 0x20000;
    if (f & FS_APPEND_FL) out |= 0x40000;
  }
  ::close(fd);
  return out;
}

std::vector<std::string> userXattrs(const std::string& path, bool* ok) {
  std::vector<std::string> out;
  ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
  *ok = n >= 0 || errno == ENOTSUP;
  if (n <= 0) return out;
  std::string buf(n, '\0');
  n = ::llistxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) {
    *ok = false;
    return out;
  }
  buf.resize(n);
  for (auto& name : split(buf, '\0'))
    if (startsWith(name, "user.")) out.push_back(name.substr(5));
  return out;
}

std::string modeString(mode_t m) {
  std::string s = S_ISDIR(m)    ? "d"
                  : S_ISLNK(m)  ? "l"
                  : S_ISCHR(m)  ? "c"
                  : S_ISBLK(m)  ? "b"
                  : S_ISFIFO(m) ? "p"
                  : S_ISSOCK(m) ? "s"
                                : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
  if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
  if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
  return s;
}

std::string userName(uid_t u) {
  struct passwd* pw = getpwuid(u);
  return pw ? pw->pw_name : std::to_string(u);
}

std::string groupName(gid_t g) {
  struct group* gr = getgrgid(g);
  return gr ? gr->gr_name : std::to_string(g);
}

std::string timeString(time_t t, const char* fmt = "%b %e %H:%M:%S %Y") {
  char buf[64];
  struct tm tm {};
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// One stat -f format applied to one file.
bool formatStat(const std::string& fmt, const std::string& path, const struct stat& st, std::string* out) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      if (c == '\\' && i + 1 < fmt.size()) {
        char e = fmt[++i];
        *out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      *out += c;
      continue;
    }
    if (++i >= fmt.size()) return false;
    if (fmt[i] == '%') {
      *out += '%';
      continue;
    }
    if (fmt[i] == 'n') {
      *out += '\n';
      continue;
    }
    if (fmt[i] == 't') {
      *out += '\t';
      continue;
    }
    char form = 0, sub = 0;
    if (std::strchr("DOUXFS", fmt[i])) form = fmt[i++];
    if (i < fmt.size() && std::strchr("HLM", fmt[i])) sub = fmt[i++];
    if (i >= fmt.size()) return false;
    char field = fmt[i];
    auto num = [&](unsigned long long v, char defForm) {
      char f = form ? form : defForm;
      char buf[64];
      std::snprintf(buf, sizeof buf, f == 'O' ? "%llo" : f == 'X' ? "%llx" : "%llu", v);
      *out += buf;
    };
    switch (field) {
      case 'd':
        if (sub == 'H')
          num(major(st.st_dev), 'D');
        else if (sub == 'L')
          num(minor(st.st_dev), 'D');
        else
          num(st.st_dev, 'D');
        break;
      case 'r':
        if (sub == 'H')
          num(major(st.st_rdev), 'D');
        else if (sub == 'L')
          num(minor(st.st_rdev), 'D');
        else
          num(st.st_rdev, 'D');
        break;
      case 'i':
        num(st.st_ino, 'D');
        break;
      case 'l':
        num(st.st_nlink, 'D');
        break;
      case 'u':
        if (form == 'S')
          *out += userName(st.st_uid);
        else
          num(st.st_uid, 'D');
        break;
      case 'g':
        if (form == 'S')
          *out += groupName(st.st_gid);
        else
          num(st.st_gid, 'D');
        break;
      case 'p':
        if (form == 'S') {
          *out += modeString(st.st_mode);
        } else if (sub == 'L') {
          num(st.st_mode & 0777, 'O');
        } else if (sub == 'M') {
          num((st.st_mode >> 9) & 07, 'O');
        } else if (sub == 'H') {
          num((st.st_mode & S_IFMT) >> 12, 'O');
        } else {
          num(st.st_mode, 'O');
        }
        break;
      case 'z':
        num(st.st_size, 'D');
        break;
      case 'b':
        num(st.st_blocks, 'D');
        break;
      case 'k':
        num(st.st_blksize, 'D');
        break;
      case 'f':
        num(bsdFlags(path), 'D');
        break;
      case 'a':
      case 'm':
      case 'c':
      case 'B': {
        time_t t = field == 'a' ? st.st_atime : field == 'm' ? st.st_mtime : st.st_ctime;
        if (form == 'S')
          *out += timeString(t);
        else
          num(t, 'D');
        break;
      }
      case 'N':
        *out += path;
        break;
      case 'T':
        if (sub == 'H' || form == 'S') {
          *out += S_ISDIR(st.st_mode)   ? "Directory"
                  : S_ISLNK(st.st_mode) ? "Symbolic Link"
                  : S_ISREG(st.st_mode) ? "Regular File"
                                        : "Other";
        } else {
          *out += S_ISDIR(st.st_mode) ? "/" : S_ISLNK(st.st_mode) ? "@" : "";
        }
        break;
      case 'Y': {
        if (S_ISLNK(st.st_mode)) {
          char buf[4096];
          ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
          if (n > 0) *out += std::string(buf, n);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

struct AclLine {
  std::string text;
};

// Named entries of the access ACL (and, on folders, of the default ACL) in BSD ls -e form.
bool aclLines(const std::string& path, bool isDir, std::vector<std::string>* lines) {
  auto collect = [&](acl_type_t type, bool inherit) -> bool {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return errno == ENOTSUP || errno == ENODATA;
    acl_entry_t e;
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
      acl_tag_t tag;
      acl_get_tag_type(e, &tag);
      if (tag != ACL_USER && tag != ACL_GROUP) continue;
      void* q = acl_get_qualifier(e);
      std::string who =
          tag == ACL_USER ? "user:" + userName(*static_cast<uid_t*>(q)) : "group:" + groupName(*static_cast<gid_t*>(q));
      acl_free(q);
      acl_permset_t ps;
      acl_get_permset(e, &ps);
      std::string perms;
      auto add = [&](const char* p) { perms += (perms.empty() ? "" : ",") + std::string(p); };
      if (acl_get_perm(ps, ACL_READ) == 1) add(isDir ? "list" : "read");
      if (acl_get_perm(ps, ACL_WRITE) == 1) add(isDir ? "add_file" : "write");
      if (acl_get_perm(ps, ACL_EXECUTE) == 1) add(isDir ? "search" : "execute");
      if (inherit) add("file_inherit,directory_inherit");
      lines->push_back(who + " allow " + perms);
    }
    acl_free(acl);
    return true;
  };
  bool ok = collect(ACL_TYPE_ACCESS, false);
  if (ok && isDir) ok = collect(ACL_TYPE_DEFAULT, true);
  return ok;
}

}  // namespace

int statMain(int argc, char** argv) {
  std::string fmt;
  bool follow = false;
  std::vector<std::string> files;
  bool bsd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" && i + 1 < argc && !bsd) {
      fmt = argv[++i];
      bsd = true;
    } else if (a == "-L" && bsd) {
      follow = true;
    } else if (bsd && !a.empty() && a[0] != '-') {
      files.push_back(a);
    } else if (a == "-L") {
      follow = true;
    } else if (!bsd) {
      break;
    }
  }
  if (!bsd) return execOriginal("stat", argv);
  int rc = 0;
  for (auto& f : files) {
    struct stat st {};
    if ((follow ? ::stat(f.c_str(), &st) : ::lstat(f.c_str(), &st)) != 0) {
      std::fprintf(stderr, "stat: %s: stat: %s\n", f.c_str(), std::strerror(errno));
      rc = 1;
      continue;
    }
    std::string out;
    if (!formatStat(fmt, f, st, &out)) {
      std::fprintf(stderr, "stat: %s: bad format\n", fmt.c_str());
      return 1;
    }
    std::printf("%s\n", out.c_str());
  }
  return rc;
}

int lsMain(int argc, char** argv) {
  std::string flags;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-' && a[1] != '-')
      flags += a.substr(1);
    else if (!a.empty() && a[0] != '-')
      files.push_back(a);
    else
      return execOriginal("ls", argv);
  }
  if (flags.find('e') == std::string::npos || flags.find('l') == std::string::npos ||
      flags.find_first_not_of("lde") != std::string::npos)
    return execOriginal("ls", argv);
  int rc = 0;
  for (auto& f : files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) {
      std::fprintf(stderr, "ls: %s: %s\n", f.c_str(), std::strerror(errno));
      rc = 1;
      continue;
    }
    bool xok = true;
    auto names = userXattrs(f, &xok);
    std::vector<std::string> acl;
    if (!S_ISLNK(st.st_mode) && !aclLines(f, S_ISDIR(st.st_mode), &acl)) {
      std::fprintf(stderr, "ls: %s: %s\n", f.c_str(), std::strerror(errno));
      rc = 1;
      continue;
    }
    std::string mode = modeString(st.st_mode);
    mode += !names.empty() ? "@" : !acl.empty() ? "+" : " ";
    std::string when = timeString(st.st_mtime, "%b %e %H:%M");
    std::printf("%s %2lu %-6s %-6s %6lld %s %s", mode.c_str(), static_cast<unsigned long>(st.st_nlink),
                userName(st.st_uid).c_str(), groupName(st.st_gid).c_str(), static_cast<long long>(st.st_size),
                when.c_str(), f.c_str());
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(f.c_str(), buf, sizeof buf);
      if (n > 0) std::printf(" -> %.*s", static_cast<int>(n), buf);
    }
    std::printf("\n");
    for (size_t k = 0; k < acl.size(); ++k) std::printf(" %zu: %s\n", k, acl[k].c_str());
  }
  return rc;
}

int xattrMain(int argc, char** argv) {
  std::vector<std::string> av(argv + 1, argv + argc);
  auto usage = []() {
    std::fprintf(stderr,
                 "usage: xattr [-l] file...\n       xattr -p name file\n"
                 "       xattr -w name value file\n       xattr -d name file\n"
                 "       xattr -c file\n");
    return 2;
  };
  if (av.empty()) return usage();
  auto failFile = [](const std::string& f, int e) {
    std::fprintf(stderr, "xattr: [Errno %d] %s: '%s'\n", e, std::strerror(e), f.c_str());
    return 1;
  };
  if (av[0] == "-p" && av.size() == 3) {
    std::string name = "user." + av[1];
    ssize_t n = ::lgetxattr(av[2].c_str(), name.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA) {
        std::fprintf(stderr, "xattr: %s: No such xattr: %s\n", av[2].c_str(), av[1].c_str());
        return 1;
      }
      return failFile(av[2], errno);
    }
    std::string v(n, '\0');
    n = ::lgetxattr(av[2].c_str(), name.c_str(), v.data(), v.size());
    std::printf("%.*s\n", static_cast<int>(n < 0 ? 0 : n), v.data());
    return 0;
  }
  if (av[0] == "-w" && av.size() == 4) {
    std::string name = "user." + av[1];
    if (::lsetxattr(av[3].c_str(), name.c_str(), av[2].data(), av[2].size(), 0) != 0) return failFile(av[3], errno);
    return 0;
  }
  if (av[0] == "-d" && av.size() == 3) {
    std::string name = "user." + av[1];
    if (::lremovexattr(av[2].c_str(), name.c_str()) != 0) {
      if (errno == ENODATA) {
        std::fprintf(stderr, "xattr: %s: No such xattr: %s\n", av[2].c_str(), av[1].c_str());
        return 1;
      }
      return failFile(av[2], errno);
    }
    return 0;
  }
  bool clear = false, longForm = false;
  size_t i = 0;
  for (; i < av.size() && av[i].size() > 1 && av[i][0] == '-'; ++i) {
    if (av[i] == "-c")
      clear = true;
    else if (av[i] == "-l")
      longForm = true;
    else
      return usage();
  }
  if (i == av.size()) return usage();
  int rc = 0;
  bool many = av.size() - i > 1;
  for (; i < av.size(); ++i) {
    const std::string& f = av[i];
    if (!pathExists(f)) {
      std::fprintf(stderr, "xattr: No such file: %s\n", f.c_str());
      rc = 1;
      continue;
    }
    bool ok = true;
    auto names = userXattrs(f, &ok);
    if (!ok) {
      rc = failFile(f, errno);
      continue;
    }
    for (auto& n : names) {
      std::string full = "user." + n;
      if (clear) {
        ::lremovexattr(f.c_str(), full.c_str());
        continue;
      }
      std::string prefix = many ? f + ": " : "";
      if (longForm) {
        std::string v(65536, '\0');
        ssize_t len = ::lgetxattr(f.c_str(), full.c_str(), v.data(), v.size());
        std::printf("%s%s: %.*s\n", prefix.c_str(), n.c_str(), static_cast<int>(len < 0 ? 0 : len), v.data());
      } else {
        std::printf("%s%s\n", prefix.c_str(), n.c_str());
      }
    }
  }
  return rc;
}

// qm-sim-switch NAME on|off|status: the simulated platform's refusals.
//   exports-immutable    /etc/exports carries the immutable attribute: even root's writes,
//                        renames onto it and removals fail with "Operation not permitted".
//   nfsd-refuse-exports  the system NFS service refuses /etc/exports.
//   nfsd-no-documents-access
//                        the NFS server may not read folders in /Users/NAME/Documents.
//   mountd-ambiguous     rpcinfo lists the mount service on two TCP ports.
int switchMain(int argc, char** argv) {
  auto usage = []() {
    std::fprintf(stderr,
                 "usage: qm-sim-switch exports-immutable|nfsd-refuse-exports|"
                 "nfsd-no-documents-access|mountd-ambiguous on|off|status\n");
    return 2;
  };
  if (argc != 3) return usage();
  std::string name = argv[1], what = argv[2];
  if (what != "on" && what != "off" && what != "status") return usage();
  if (name == "exports-immutable") {
    const char* path = "/etc/exports";
    if (what == "status") {
      std::printf("%s\n", (bsdFlags(path) & 0x20000) ? "on" : "off");
      return 0;
    }
    if (what == "on" && !pathExists(path)) writeFile(path, "", 0644);
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (what == "off" && errno == ENOENT) return 0;
      std::fprintf(stderr, "qm-sim-switch: %s: %s\n", path, std::strerror(errno));
      return 1;
    }
    int f = 0;
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &f);
    if (rc == 0) {
      f = what == "on" ? (f | FS_IMMUTABLE_FL) : (f & ~FS_IMMUTABLE_FL);
      rc = ::ioctl(fd, FS_IOC_SETFLAGS, &f);
    }
    int e = errno;
    ::close(fd);
    if (rc != 0) {
      std::fprintf(stderr, "qm-sim-switch: %s: %s\n", path, std::strerror(e));
      return 1;
    }
    return 0;
  }
  if (name == "nfsd-refuse-exports" || name == "nfsd-no-documents-access" || name == "mountd-ambiguous") {
    std::string p = switchPath(name);
    if (what == "status") {
      std::printf("%s\n", pathExists(p) ? "on" : "off");
      return 0;
    }
    mkdirs(kStateDir);
    if (what == "on") return writeFile(p, "") ? 0 : 1;
    ::unlink(p.c_str());
    return 0;
  }
  return usage();
}

}  // namespace qmsim
