#include "helperupdate/bundle_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quillmere::helperupdate {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

Result<std::vector<std::string>> namesOf(UniqueFd fd, const std::string& what) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(Error::fromErrno("read directory " + what, errno));
  fd.release();
  DirPtr dir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(Error::fromErrno("read directory " + what, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in the directory `parentFd`, depth first, never following a link.
Status removeAt(int parentFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(Error::fromErrno("lstat " + shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open " + shown, errno));
    UniqueFd dirFd(fd);
    UniqueFd listFd(::dup(fd));
    if (!listFd) return fail(Error::fromErrno("dup " + shown, errno));
    ::fcntl(listFd.get(), F_SETFD, FD_CLOEXEC);
    auto names = TRY(namesOf(std::move(listFd), shown));
    for (const auto& n : names) TRY(removeAt(dirFd.get(), n, shown + "/" + n));
    dirFd.reset();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + shown, errno));
    }
    return ok();
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("remove " + shown, errno));
  return ok();
}

std::string baseOf(std::string_view rel) {
  auto pos = rel.find_last_of('/');
  return std::string(pos == std::string_view::npos ? rel : rel.substr(pos + 1));
}

}  // namespace

std::string parentPath(std::string_view rel) {
  auto pos = rel.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(rel.substr(0, pos));
}

std::string joinRel(std::string_view rel, std::string_view name) {
  if (rel == "." || rel.empty()) return std::string(name);
  std::string out(rel);
  out += '/';
  out += name;
  return out;
}

Result<ConfinedDir> openConfinedSubdir(const ConfinedDir& parent, std::string_view name) {
  auto beneath = TRY(parent.openBeneath(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  auto dir = TRY(ConfinedDir::open(parent.path() + "/" + std::string(name)));
  struct stat a {
  }, b{};
  if (::fstat(beneath.get(), &a) != 0 || ::fstat(dir.fd(), &b) != 0) {
    return fail(Error::fromErrno("stat " + dir.path(), errno));
  }
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    return fail(Error::make("open " + dir.path() + ": directory replaced while opening"));
  }
  return dir;
}

Status mkdirAllBeneath(const ConfinedDir& dir, std::string_view rel, mode_t mode) {
  if (rel.empty() || rel == ".") return ok();
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    std::string_view prefix = rel.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      auto made = mkdirExactBeneath(dir, prefix, mode);
      if (!made) {
        if (made.error().errnum() != EEXIST) return made;
        auto st = TRY(dir.lstatBeneath(prefix));
        if (!S_ISDIR(st.st_mode)) {
          return fail(Error::fromErrno("mkdir " + dir.path() + "/" + std::string(prefix), ENOTDIR));
        }
      }
    }
    if (slash == std::string_view::npos) return ok();
    pos = slash + 1;
  }
}

Status mkdirExactBeneath(const ConfinedDir& dir, std::string_view rel, mode_t mode) {
  TRY(dir.mkdirBeneath(rel, mode));
  auto fd = TRY(dir.openBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchmod(fd.get(), mode) != 0)
    return fail(Error::fromErrno("chmod " + dir.path() + "/" + std::string(rel), errno));
  return ok();
}

Status removeTreeBeneath(const ConfinedDir& dir, std::string_view rel) {
  auto parent = dir.openBeneath(parentPath(rel), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    if (isNotExist(parent.error())) return ok();
    return fail(parent.error());
  }
  return removeAt(parent->get(), baseOf(rel), dir.path() + "/" + std::string(rel));
}

Result<std::string> readLinkBeneath(const ConfinedDir& dir, std::string_view rel) {
  auto fd = TRY(dir.openBeneath(rel, O_PATH | O_NOFOLLOW));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd.get(), "", buf.data(), buf.size());
    if (n < 0) return fail(Error::fromErrno("readlink " + dir.path() + "/" + std::string(rel), errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> listDirBeneath(const ConfinedDir& dir, std::string_view rel) {
  auto fd = TRY(dir.openBeneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return namesOf(std::move(fd), dir.path() + "/" + std::string(rel));
}

}  // namespace quillmere::helperupdate
