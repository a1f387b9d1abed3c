#pragma once

#include <gtest/gtest.h>

#include "support/sim_sandbox.hpp"

namespace quillmere::testsupport {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = testsupport::SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string err;
    ASSERT_TRUE(box.Start({}, &err)) << err;
  }
  void TearDown() override { box.Stop(); }

  testsupport::SimResult sh(const std::string& script, const testsupport::SimRunOptions& o = {}) {
    return box.Sh(script, o);
  }

  // Waits (bounded) inside the sandbox until the shell condition holds; returns whether it did.
  bool eventually(const std::string& cond) {
    auto r = sh("i=0; while [ $i -lt 400 ]; do if " + cond + "; then exit 0; fi; sleep 0.05; i=$((i+1)); done; exit 1");
    return r.status == 0;
  }

  testsupport::SimSandbox box;
};

}  // namespace quillmere::testsupport
