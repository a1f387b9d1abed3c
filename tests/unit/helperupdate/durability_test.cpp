// Durability against power loss. A SIGKILL keeps the page cache, so it cannot show what survives a
// power cut; this test can. Every flush of a file or directory that the store asks for goes
// through the platform seam, where a recording layer notes what became durable: a file's bytes
// when the file is flushed, a directory's entries when the directory is flushed, and everything
// written by then when the whole file system is flushed (handing a file on towards the device
// without that flush makes nothing durable). After each flush
// the store is rebuilt, in a fresh directory, from only what had been made durable by then (the
// store as it was before the operation counts as durable) and read back. The state must read as
// the old or a new one, never neither, and whatever the durable state, recovery.json or the
// policy names must be complete.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helperupdate/engine.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::testsupport {
namespace {

using namespace quillmere::helperupdate;

// One durable name: a directory, a regular file or a symbolic link.
struct Node {
  enum class Kind { Dir, File, Link };
  Kind kind = Kind::File;
  mode_t mode = 0600;
  std::string data;  // a file's bytes or a link's target
};
// What a power cut leaves, by path relative to the store.
using Image = std::map<std::string, Node>;

struct DirEntry {
  std::string name;
  ino_t ino = 0;
  Node::Kind kind = Node::Kind::File;
  mode_t mode = 0;
  std::string link;
};

// The durable view of one directory tree, kept by inode: the entries of each directory as of its
// last flush, the bytes of each file as of its last flush.
class DurableModel {
 public:
  explicit DurableModel(const std::string& root) : root_(root) {
    struct stat st {};
    EXPECT_EQ(::stat(root.c_str(), &st), 0);
    rootIno_ = st.st_ino;
    dev_ = st.st_dev;
    baseline(root);
  }

  // Called for every flush the store asks for, before the flush itself.
  void flushed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev_) return;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (S_ISDIR(st.st_mode)) {
      listings_[st.st_ino] = list(self);
    } else if (S_ISREG(st.st_mode)) {
      data_[st.st_ino] = readFile(self).value_or("");
      modes_[st.st_ino] = st.st_mode & 07777;
    }
    images_.push_back(image());
  }

  // Called for every flush of a whole file system, before the flush itself: everything written to
  // it so far becomes durable.
  void flushedFileSystem(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev_) return;
    baseline(root_);
    images_.push_back(image());
  }

  const std::vector<Image>& images() const { return images_; }

 private:
  std::vector<DirEntry> list(const std::string& dir) {
    std::vector<DirEntry> out;
    DIR* d = ::opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      DirEntry de{.name = n, .ino = st.st_ino, .mode = static_cast<mode_t>(st.st_mode & 07777)};
      if (S_ISDIR(st.st_mode)) {
        de.kind = Node::Kind::Dir;
      } else if (S_ISLNK(st.st_mode)) {
        de.kind = Node::Kind::Link;
        char buf[4096];
        ssize_t k = ::readlinkat(::dirfd(d), n.c_str(), buf, sizeof buf);
        de.link.assign(buf, k > 0 ? static_cast<size_t>(k) : 0);
      }
      out.push_back(de);
    }
    ::closedir(d);
    return out;
  }

  // Everything that exists now is durable: at the start of the operation, and at a flush of the
  // whole file system.
  void baseline(const std::string& dir) {
    struct stat st {};
    ::lstat(dir.c_str(), &st);
    auto entries = list(dir);
    listings_[st.st_ino] = entries;
    for (const auto& e : entries) {
      std::string p = dir + "/" + e.name;
      if (e.kind == Node::Kind::Dir) {
        baseline(p);
      } else if (e.kind == Node::Kind::File) {
        data_[e.ino] = readFile(p).value_or("");
        modes_[e.ino] = e.mode;
      }
    }
  }

  void walk(ino_t dir, const std::string& prefix, Image& out) const {
    auto it = listings_.find(dir);
    if (it == listings_.end()) return;  // a directory whose entries never became durable
    for (const auto& e : it->second) {
      std::string p = prefix.empty() ? e.name : prefix + "/" + e.name;
      Node n{.kind = e.kind, .mode = e.mode};
      if (e.kind == Node::Kind::Link) n.data = e.link;
      if (e.kind == Node::Kind::File) {
        // Bytes never flushed are lost: the name survives with an empty file.
        auto d = data_.find(e.ino);
        if (d != data_.end()) n.data = d->second;
        auto m = modes_.find(e.ino);
        if (m != modes_.end()) n.mode = m->second;
      }
      out[p] = n;
      if (e.kind == Node::Kind::Dir) walk(e.ino, p, out);
    }
  }

  Image image() const {
    Image out;
    walk(rootIno_, "", out);
    return out;
  }

  std::string root_;
  ino_t rootIno_ = 0;
  dev_t dev_ = 0;
  std::map<ino_t, std::vector<DirEntry>> listings_;
  std::map<ino_t, std::string> data_;
  std::map<ino_t, mode_t> modes_;
  std::vector<Image> images_;
};

// Writes the image as a store directory of its own.
void materialize(const Image& image, const std::string& dir) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const auto& [path, n] : image) {  // a map: every parent comes before what it holds
    std::string p = dir + "/" + path;
    switch (n.kind) {
      case Node::Kind::Dir:
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), n.mode), 0);
        break;
      case Node::Kind::Link:
        ASSERT_EQ(::symlink(n.data.c_str(), p.c_str()), 0) << p;
        break;
      case Node::Kind::File: {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(::write(fd, n.data.data(), n.data.size()), static_cast<ssize_t>(n.data.size()));
        ::fchmod(fd, n.mode);
        ::close(fd);
        break;
      }
    }
  }
}

// An in-memory supervisor: the worker's steps on the running system are not what this test is
// about.
class QuietSupervisor final : public Supervisor {
 public:
  Status Arm(const Context&, const Journal&) const override { return ok(); }
  Status Disarm(const Context&, std::string_view) const override { return ok(); }
  Status Health(const Context&, const Version&, std::string_view) const override { return ok(); }
  Status Start(const Context&) const override { return ok(); }
  Status Stop(const Context&) const override { return ok(); }
};

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("/tmp", "qm-durable-");
    ASSERT_TRUE(t) << t.error().message();
    outer_ = std::move(*t);
    storePath_ = outer_.path() + "/store";
    ASSERT_EQ(::mkdir(storePath_.c_str(), 0700), 0);
    old_ =
        signer_.make(7, LayoutAppBundle, outer_.path(), {BundleItem::file("Contents/Resources/deep/data", "payload")});
    next_ = signer_.make(8, LayoutAppBundle, outer_.path());
  }

  // Runs `operation` on the store while recording, and returns what each flush made durable.
  std::vector<Image> record(const std::function<void(const ProtectedStore&)>& operation) {
    auto store = NewProtectedStore(storePath_);
    EXPECT_TRUE(store);
    DurableModel model(storePath_);
    {
      platform::OpsOverride recording;
      platform::ops().fullFlush = [&](int fd) -> Status {
        model.flushed(fd);
        return fullFlush(fd);
      };
      platform::ops().flushFileSystem = [&](int fd) -> Status {
        model.flushedFileSystem(fd);
        return flushFileSystem(fd);
      };
      operation(*store);
    }
    return model.images();
  }

  Status enroll(const ProtectedStore& store) {
    quillmere::StringReader reader(old_.bytes);
    return Enroll(background(), store, old_.version.Envelope.Authorization.data, old_.version.Envelope.Signature.data,
                  reader, signer_.policy());
  }

  // Opens the image as a store; the checks that hold whatever point the power cut hit.
  void checkImage(const Image& image, size_t point, const std::function<void(const ProtectedStore&)>& check) {
    SCOPED_TRACE(::testing::Message() << "power cut after flush #" << point + 1);
    std::string dir = outer_.path() + "/image-" + std::to_string(point);
    materialize(image, dir);
    auto store = NewProtectedStore(dir);
    ASSERT_TRUE(store) << store.error().message();
    // A recovery copy that the store names is complete.
    if (image.contains("recovery.json")) {
      auto rv = store->RecoveryVersion();
      ASSERT_TRUE(rv) << rv.error().message();
      auto s = store->verifyBundleAt(background(), "recovery.app", rv->Authorization);
      EXPECT_TRUE(s) << "recovery copy incomplete: " << s.error().message();
    }
    // An enrolled store is whole.
    if (image.contains("policy.json")) {
      EXPECT_TRUE(store->Policy());
      EXPECT_TRUE(store->RecoveryVersion());
      auto active = store->ActiveVersion();
      EXPECT_TRUE(active) << active.error().message();
    }
    check(*store);
    (void)removeAll(dir);
  }

  ReleaseSigner signer_;
  TempDir outer_;
  std::string storePath_;
  SignedRelease old_, next_;
};

// The versions a state names must be complete in the store.
void expectStateComplete(const ProtectedStore& store, const State& st) {
  auto s = store.Verify(background(), st.Current);
  EXPECT_TRUE(s) << "current version incomplete: " << s.error().message();
  if (st.Previous) {
    auto p = store.Verify(background(), *st.Previous);
    EXPECT_TRUE(p) << "previous version incomplete: " << p.error().message();
  }
  if (st.Transaction) {
    auto c = store.Verify(background(), st.Transaction->Candidate);
    EXPECT_TRUE(c) << "candidate incomplete: " << c.error().message();
  }
}

TEST_F(DurabilityTest, EnrollmentSurvivesAPowerCutAtEveryFlush) {
  auto images = record([&](const ProtectedStore& store) { ASSERT_TRUE(enroll(store)); });
  ASSERT_GT(images.size(), 10u);
  // The last image is the enrolled store.
  EXPECT_TRUE(images.back().contains("policy.json"));

  auto store = NewProtectedStore(storePath_);
  ASSERT_TRUE(store);
  const State enrolled = *store->Read(background());
  for (size_t i = 0; i < images.size(); i++) {
    checkImage(images[i], i, [&](const ProtectedStore& s) {
      // The state reads as none (not yet saved) or as the enrolled one, never as neither.
      auto st = s.Read(background());
      if (!st) {
        EXPECT_TRUE(isNotExist(st.error())) << st.error().message();
        return;
      }
      EXPECT_EQ(*st, enrolled);
      expectStateComplete(s, *st);
    });
    if (HasFatalFailure()) return;
  }
}

TEST_F(DurabilityTest, UpdateTransactionSurvivesAPowerCutAtEveryFlush) {
  {
    auto store = NewProtectedStore(storePath_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(enroll(*store));
  }
  // Every state the engine saves, in order; a power cut may leave any one of them, or the state
  // before the first.
  std::vector<State> saved;
  {
    auto store = NewProtectedStore(storePath_);
    saved.push_back(*store->Read(background()));
  }
  class Recording final : public Repository {
   public:
    Recording(const Repository& inner, std::vector<State>& saved) : inner_(inner), saved_(saved) {}
    Result<UpdateLock> Lock(const Context& ctx) const override { return inner_.Lock(ctx); }
    Result<State> Read(const Context& ctx) const override { return inner_.Read(ctx); }
    Status Save(const Context& ctx, const State& st) const override {
      saved_.push_back(st);
      return inner_.Save(ctx, st);
    }

   private:
    const Repository& inner_;
    std::vector<State>& saved_;
  };

  auto images = record([&](const ProtectedStore& store) {
    Recording repo(store, saved);
    QuietSupervisor supervisor;
    auto engine = New(*store.Policy(), repo, store, supervisor);
    ASSERT_TRUE(engine);
    quillmere::StringReader reader(next_.bytes);
    auto j = engine->Prepare(background(), next_.version.Envelope, reader);
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE(engine->RunWorker(background(), j->Transaction, "worker"));
  });
  ASSERT_EQ(saved.back().Transaction->Phase, "committed");

  size_t newest = 0;  // states are never read older than one already seen durable
  for (size_t i = 0; i < images.size(); i++) {
    checkImage(images[i], i, [&](const ProtectedStore& s) {
      auto st = s.Read(background());
      ASSERT_TRUE(st) << "state unreadable: " << st.error().message();
      auto at = std::find(saved.begin(), saved.end(), *st);
      ASSERT_NE(at, saved.end()) << "the state is neither the old nor a saved one";
      size_t index = static_cast<size_t>(at - saved.begin());
      EXPECT_GE(index, newest) << "an older state came back";
      newest = std::max(newest, index);
      expectStateComplete(s, *st);
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(newest, saved.size() - 1);
}

}  // namespace
}  // namespace quillmere::testsupport
