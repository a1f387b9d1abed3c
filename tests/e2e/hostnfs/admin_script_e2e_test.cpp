// The system-service script, preceded by the host-names script as the apply operation runs
// them, run for real inside the simulated macOS host with prepared files whose paths try to
// break out of their quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostnfs/client_names.hpp"
#include "hostnfs/render.hpp"
#include "support/sim_sandbox.hpp"

namespace quillmere::hostnfs {
namespace {

using namespace std::string_literals;
using quillmere::testsupport::SimResult;
using quillmere::testsupport::SimSandbox;

const std::string kSettings =
    "# Quillmere managed NFS settings begin\n"
    "nfs.server.mount.require_resv_port = 0\n"
    "nfs.server.materialize_dataless_files = 1\n"
    "# Quillmere managed NFS settings end\n";

TEST(AdminScript, HostileTemporaryPathsInstallExactlyThePreparedFiles) {
  std::string why = SimSandbox::UnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  SimSandbox sim;
  std::string err;
  ASSERT_TRUE(sim.Start({}, &err)) << err;

  const std::vector<DarwinNFSExportSpec> specs = {{"/Users/quill", "192.168.5.2", "", ""}};
  const std::string exports =
      ReplaceManagedBlock("/usr/share -ro -network 192.168.5.0 -mask 255.255.255.0\n", DarwinNFSExportsBeginMarker,
                          DarwinNFSExportsEndMarker, RenderDarwinNFSManagedBlock(specs, 501, 20));
  const std::string conf = "nfs.server.verbose = 1\n\n" + kSettings;

  // A folder and file names made of quotes, substitutions, a line feed and invalid UTF-8.
  const std::string dir = "/tmp/q'\"$(touch /tmp/pwned-subst)`touch /tmp/pwned-tick`\n;touch /tmp/pwned-nl;\xff";
  ASSERT_EQ(sim.Run({"/bin/mkdir", "-p", dir}).status, 0);
  const std::string exportsPath = dir + "/quillmere-exports-'$(id)";
  const std::string confPath = dir + "/quillmere-nfs-conf-\"`id`\"";
  ASSERT_EQ(sim.Run({"/usr/bin/tee", exportsPath}, {.input = exports}).status, 0);
  ASSERT_EQ(sim.Run({"/usr/bin/tee", confPath}, {.input = conf}).status, 0);

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "update");
    SimResult r =
        sim.Sh(RenderDarwinNFSClientNameScript(specs) + RenderDarwinNFSAdminScript(exportsPath, confPath, restart));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim.Run({"/bin/cat", "/etc/exports"}).out, exports);
    EXPECT_EQ(sim.Run({"/bin/cat", "/etc/nfs.conf"}).out, conf);
    EXPECT_NE(sim.Run({"/bin/cat", "/etc/hosts"}).out.find("192.168.5.2\tquillmere-nfs-192-168-5-2.invalid\n"),
              std::string::npos);
    EXPECT_EQ(sim.Run({"/sbin/nfsd", "status"}).status, 0) << "the system NFS server runs";
    EXPECT_EQ(sim.Sh("ls /tmp | grep pwned; true").out, "");
  }

  // A prepared exports file that the server refuses is never installed, and the failure ends the
  // script with a failing status.
  const std::string bad = dir + "/bad-exports";
  ASSERT_EQ(sim.Run({"/usr/bin/tee", bad}, {.input = "not an exports line\n"}).status, 0);
  SimResult r = sim.Sh(RenderDarwinNFSClientNameScript(specs) + RenderDarwinNFSAdminScript(bad, confPath, false));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(bad + ":"), std::string::npos) << "the server names the whole path it checked";
  EXPECT_EQ(sim.Run({"/bin/cat", "/etc/exports"}).out, exports);
}

}  // namespace
}  // namespace quillmere::hostnfs
