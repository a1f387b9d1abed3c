#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/sim_sandbox.hpp"

namespace quillmere::testsupport {

// Waits (bounded) inside the sandbox until the shell condition holds; returns whether it did.
inline bool Eventually(const SimSandbox& box, const std::string& cond) {
  auto r =
      box.Sh("i=0; while [ $i -lt 400 ]; do if " + cond + "; then exit 0; fi; sleep 0.05; i=$((i+1)); done; exit 1");
  return r.status == 0;
}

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

  bool eventually(const std::string& cond) { return Eventually(box, cond); }

  testsupport::SimSandbox box;
};

// A shell command that writes /Library/LaunchDaemons/LABEL.plist for a job running `script`
// under /bin/sh; `extra` is more keys of the job's dictionary.
inline std::string JobPlist(const std::string& label, const std::string& script, const std::string& extra) {
  std::string escaped;
  for (char c : script) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return "cat > /Library/LaunchDaemons/" + label +
         ".plist <<'EOF'\n"
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>" +
         label +
         "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
         "<string>" +
         escaped + "</string></array>" + extra + "</dict></plist>\nEOF\n";
}

// A shell command that bootstraps the job written by JobPlist.
inline std::string Bootstrap(const std::string& label) {
  return "/bin/launchctl bootstrap system /Library/LaunchDaemons/" + label + ".plist";
}

}  // namespace quillmere::testsupport
