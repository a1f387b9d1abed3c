// The small interfaces through which the update engine drives its collaborators: the saved state
// and its lock (Repository), the stored releases (Slots), the launchd side (Supervisor) and the
// health question to the helper on the socket (HealthVerifier). The protected store implements
// Repository and Slots; the native supervisor Supervisor and HealthVerifier.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/state.hpp"

namespace quillmere::helperupdate {

// The held update lock, released on unlock() or destruction: the store's holds the lock file open
// (closing it releases the lock); others hold a release function that runs once.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  explicit UpdateLock(std::function<void()> release) : release_(std::move(release)) {}
  UpdateLock(UpdateLock&& o) noexcept : fd_(std::move(o.fd_)), release_(std::exchange(o.release_, nullptr)) {}
  UpdateLock& operator=(UpdateLock&& o) noexcept {
    if (this != &o) {
      unlock();
      fd_ = std::move(o.fd_);
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() { unlock(); }
  bool held() const { return static_cast<bool>(fd_) || static_cast<bool>(release_); }
  // Releases the lock; later calls do nothing.
  void unlock() {
    fd_.reset();
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  UniqueFd fd_;
  std::function<void()> release_;
};

// The saved state and the lock that serialises every writer of it.
class Repository {
 public:
  virtual ~Repository() = default;
  // Waits until the store's single update lock is held or the context ends (its error).
  virtual Result<UpdateLock> Lock(const Context& ctx) const = 0;
  // The last saved state.
  virtual Result<State> Read(const Context& ctx) const = 0;
  // Replaces the saved state atomically and durably: after a crash either the old or the new
  // state is read.
  virtual Status Save(const Context& ctx, const State& state) const = 0;
};

// The stored releases.
class Slots {
 public:
  virtual ~Slots() = default;
  // Verifies the version's stored artifact and makes it the active slot.
  virtual Status Activate(const Context& ctx, const Version& v) const = 0;
  // Stores the artifact under the authorization, checking its size and digest.
  virtual Status Stage(const Context& ctx, const Authorization& a, Reader& artifact) const = 0;
  // The version's stored artifact still matches its authorization.
  virtual Status Verify(const Context& ctx, const Version& v) const = 0;
};

// The launchd side: the helper job and the independent recovery job.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Installs and loads the recovery job, so a worker runs now and after any crash or reboot.
  virtual Status Arm(const Context& ctx, const Journal& j) const = 0;
  // Removes the transaction's stored artifacts and the recovery job.
  virtual Status Disarm(const Context& ctx, std::string_view transaction) const = 0;
  // The helper now answering on the helper socket is exactly that version and healthy.
  virtual Status Health(const Context& ctx, const Version& v, std::string_view nonce) const = 0;
  // Installs the active version as the helper and starts its job.
  virtual Status Start(const Context& ctx) const = 0;
  // Stops the helper job; already stopped counts as success.
  virtual Status Stop(const Context& ctx) const = 0;
};

// Asks the helper on the socket to prove it is that version, for that nonce.
class HealthVerifier {
 public:
  virtual ~HealthVerifier() = default;
  virtual Status VerifyHelper(const Context& ctx, const Version& v, std::string_view nonce) const = 0;
};

}  // namespace quillmere::helperupdate
