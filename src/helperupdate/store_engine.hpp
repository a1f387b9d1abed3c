// The protected store as the engine sees it: its update lock and state file (Repository) and its
// release slots (Slots). The store object must outlive the adapter.
#pragma once

#include "helperupdate/engine.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

class StoreEngineAdapter final : public Repository, public Slots {
 public:
  explicit StoreEngineAdapter(const ProtectedStore& store) : store_(store) {}

  Result<LockRelease> Lock(const Context& ctx) const override;
  Result<State> Read(const Context& ctx) const override { return store_.Read(ctx); }
  Status Save(const Context& ctx, const State& st) const override { return store_.Save(ctx, st); }

  Status Activate(const Context& ctx, const Version& v) const override { return store_.Activate(ctx, v); }
  Status Stage(const Context& ctx, const Authorization& a, Reader& artifact) const override {
    return store_.Stage(ctx, a, artifact);
  }
  Status Verify(const Context& ctx, const Version& v) const override { return store_.Verify(ctx, v); }

  const ProtectedStore& store() const { return store_; }

 private:
  const ProtectedStore& store_;
};

}  // namespace quillmere::helperupdate
