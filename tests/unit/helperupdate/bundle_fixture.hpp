// A private store in a temporary directory, and authorizations for test archives.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "unit/helperupdate/archive_cases.hpp"

namespace quillmere::testsupport {

using namespace quillmere::helperupdate;

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline Authorization authorizationFor(std::string_view artifact, std::string_view layout,
                                      std::string_view executable = testExecutable) {
  Authorization a;
  a.Schema = 1;
  a.Layout = std::string(layout);
  a.SHA256 = sha256Hex(artifact);
  a.Size = static_cast<int64_t>(artifact.size());
  if (layout == LayoutAppBundle) {
    a.EntrySHA256 = sha256Hex(executable);
    a.EntrySize = static_cast<int64_t>(executable.size());
    a.BundleIdentifier = "com.quillmere.helper";
  }
  return a;
}

inline Version versionOf(const Authorization& a) {
  Version v;
  v.Authorization = a;
  return v;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("/tmp", "qm-bundle-");
    ASSERT_TRUE(t) << t.error().message();
    outer_ = std::move(*t);
    storePath_ = outer_.path() + "/store";
    ASSERT_EQ(::mkdir(storePath_.c_str(), 0700), 0);
    auto s = NewProtectedStore(storePath_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  Status stage(const Authorization& a, std::string_view bytes) {
    StringReader r(bytes);
    return store_.Stage(background(), a, r);
  }
  std::vector<std::string> storeNames() const { return namesIn(storePath_); }
  std::string storeFile(const std::string& name) const { return storePath_ + "/" + name; }

  TempDir outer_;
  std::string storePath_;
  ProtectedStore store_;
};

// Records, in order and while it lives, every full flush, hand-on towards the device (writeBack)
// and file-system flush that goes through the platform seam, with the path of the descriptor.
class FlushSteps {
 public:
  enum class Kind { Full, WriteBack, FileSystem };
  struct Step {
    Kind kind;
    std::string path;
  };

  FlushSteps() {
    auto& o = platform::ops();
    o.fullFlush = record(Kind::Full, o.fullFlush);
    o.writeBack = record(Kind::WriteBack, o.writeBack);
    o.flushFileSystem = record(Kind::FileSystem, o.flushFileSystem);
  }
  FlushSteps(const FlushSteps&) = delete;
  FlushSteps& operator=(const FlushSteps&) = delete;

  const std::vector<Step>& steps() const { return steps_; }
  // Whether `path` was handed on towards the device before a file-system flush, which must follow:
  // what makes it durable.
  bool handedOnBeforeFileSystemFlush(const std::string& path) const {
    auto flush = std::find_if(steps_.begin(), steps_.end(), [](const Step& s) { return s.kind == Kind::FileSystem; });
    return std::any_of(steps_.begin(), flush,
                       [&](const Step& s) { return s.kind == Kind::WriteBack && s.path == path; }) &&
           flush != steps_.end();
  }

 private:
  FlushFn record(Kind kind, FlushFn inner) {
    return [this, kind, inner = std::move(inner)](int fd) -> Status {
      char buf[4096];
      ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      steps_.push_back(Step{kind, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()});
      return inner(fd);
    };
  }

  platform::OpsOverride restore_;  // first: the table is saved before it is changed
  std::vector<Step> steps_;
};

}  // namespace quillmere::testsupport
