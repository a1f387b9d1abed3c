// The simulated NFS server, mount tool, code signing and BSD file tools.
#include "sim_fixture.hpp"

namespace quillmere::testsupport {
namespace {

struct ExportsCase {
  const char* name;
  const char* line;  // one exports line, written as is
  bool valid;
  const char* error;  // expected part of the message when invalid
};

TEST_F(SimTest, CheckexportsParsesMacSyntax) {
  ASSERT_EQ(sh("mkdir -p '/Users/quill/Documents/a b' '/Users/quill/Documents/q\"x' "
               "/Users/quill/Documents/tabt /Users/quill/Documents/é /Users/quill/Documents/s/sub && "
               "ln -s /Users/quill/Documents/s /Users/quill/Documents/link")
                .status,
            0);
  const ExportsCase cases[] = {
      {"client form", "\"/Users/quill/Documents/a b\" -alldirs -mapall=501:20 192.168.5.2", true, ""},
      {"network form", "\"/Users/quill/Documents\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0",
       true, ""},
      {"escaped quote", "\"/Users/quill/Documents/q\\\"x\" -alldirs 127.0.0.1", true, ""},
      // Inside quotes only \" and \\ are escapes: any other backslash just drops out.
      {"backslash t is a t", "\"/Users/quill/Documents/tab\\t\" -alldirs 127.0.0.1", true, ""},
      {"backslash u is a u", "\"/Users/quill/Documents/\\u00e9\" -mapall=quill:staff", false,
       "/Users/quill/Documents/u00e9: No such file"},
      {"unescaped accent", "\"/Users/quill/Documents/é\" -mapall=quill:staff", true, ""},
      {"names resolve", "/Users/quill/Documents -mapall=quill localhost", true, ""},
      {"comment only", "# Quillmere managed exports begin", true, ""},
      {"indented comment", "  \t# a comment", true, ""},
      {"hash after the first field", "/Users/quill/Documents #c", false, "unknown host \"#c\""},
      {"carriage return stays in the field", "\"/Users/quill/Documents\"\r", false,
       "can't export /Users/quill/Documents\r: No such file"},
      {"missing folder", "\"/Users/quill/nope\" -alldirs 127.0.0.1", false, "No such file"},
      {"file, not folder", "\"/etc/hosts\" 127.0.0.1", false, "Not a directory"},
      {"unterminated quote", "\"/Users/quill/Documents -alldirs", false, "unterminated"},
      {"other escape outside a folder name", "\"/Users/quill/Documents\\q\" 127.0.0.1", false,
       "/Users/quill/Documentsq: No such file"},
      {"symbolic link as the folder", "/Users/quill/Documents/link 127.0.0.1", false, "symbolic link in export path"},
      {"symbolic link above the folder", "/Users/quill/Documents/link/sub 127.0.0.1", false,
       "symbolic link in export path"},
      {"folder twice on a line", "/Users/quill/Documents/s /Users/quill/Documents/s/ 127.0.0.1", false,
       "duplicate directory"},
      // Unknown options are reported and the line is still exported; the status counts them.
      {"unknown option", "/Users/quill/Documents -bogus", false, "unknown option"},
      {"network without a value", "/Users/quill/Documents -alldirs -network", true, ""},
      {"mask without a value", "/Users/quill/Documents -alldirs -mask", true, ""},
      {"unknown user", "/Users/quill/Documents -mapall=nobody-here:20", false, "unknown user"},
      {"mask without network", "/Users/quill/Documents -mask 255.255.255.0", false, "without -network"},
      {"network and host", "/Users/quill/Documents -network 10.0.0.0 10.0.0.1", false, "together with"},
      {"bad address", "/Users/quill/Documents -network 192.168.5.300", false, "bad network"},
      {"network with prefix length", "/Users/quill/Documents -network 192.168.5.0/24", false, "Bad net"},
      {"network twice", "/Users/quill/Documents -network 10.0.0.0 -network 10.0.0.0", false, "conflicting -network"},
      {"mask twice", "/Users/quill/Documents -network 10.0.0.0 -mask 255.0.0.0 -mask 255.0.0.0", false,
       "conflicting -mask"},
      {"host bits set", "/Users/quill/Documents -network 192.168.5.1 -mask 255.255.255.0", false, "outside the mask"},
      {"unresolvable host", "/Users/quill/Documents no-such-host.invalid", false, "unknown host"},
      {"relative path", "\"Documents\" 127.0.0.1", false, "not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh(std::string("printf '%s\\n' '") + c.line + "' > /var/tmp/ex; cat /var/tmp/ex >&2; " +
                "/sbin/nfsd -F /var/tmp/ex checkexports");
    if (c.valid) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(std::string("/var/tmp/ex:1: ")), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
}

// A folder of exactly `bytes` bytes beneath the user's Documents.
std::string folderOfLength(size_t bytes) {
  std::string p = "/Users/quill/Documents/long";
  while (p.size() < bytes) p += "/" + std::string(std::min<size_t>(200, bytes - p.size() - 1), 'x');
  return p;
}

TEST_F(SimTest, CheckexportsRefusesPathsOver1024Bytes) {
  for (size_t n : {1024, 1025}) {
    SCOPED_TRACE(n);
    std::string p = folderOfLength(n);
    ASSERT_EQ(p.size(), n);
    auto r = sh("mkdir -p '" + p + "' && echo '\"" + p + "\" 127.0.0.1' > /var/tmp/ex && " +
                "/sbin/nfsd -F /var/tmp/ex checkexports");
    EXPECT_EQ(r.status, n <= 1024 ? 0 : 1) << r.err;
    if (n > 1024) {
      EXPECT_NE(r.err.find("/var/tmp/ex:1: export path longer than 1024 bytes"), std::string::npos) << r.err;
    }
  }
}

// Lines that are fine alone but not together.
TEST_F(SimTest, CheckexportsChecksLinesAgainstEachOther) {
  ASSERT_EQ(sh("mkdir -p /Users/quill/Documents/P/sub /Users/quill/Documents/Q /var/tmp/share").status, 0);
  struct Case {
    const char* name;
    const char* text;
    int status;  // the number of errors and warnings
    const char* error;
  } cases[] = {
      {"folder inside an exported one",
       "/Users/quill/Documents/P 127.0.0.1\n/Users/quill/Documents/P/sub 192.168.5.2\n", 1,
       "ex:2: /Users/quill/Documents/P/sub conflicts with existing export /Users/quill/Documents/P"},
      {"exported folder around an earlier one",
       "/Users/quill/Documents/P/sub 127.0.0.1\n/Users/quill/Documents/P -alldirs 127.0.0.1\n", 1,
       "ex:2: /Users/quill/Documents/P conflicts with existing export /Users/quill/Documents/P/sub"},
      {"nested across file systems", "/var 127.0.0.1\n/var/tmp/share 127.0.0.1\n", 0, ""},
      {"same folder and host, other options",
       "/Users/quill/Documents/P -alldirs 127.0.0.1\n/Users/quill/Documents/P -ro 127.0.0.1\n", 1,
       "ex:2: conflicting exports for /Users/quill/Documents/P"},
      {"same folder and network, other options",
       "/Users/quill/Documents/P -network 10.0.0.0\n/Users/quill/Documents/P -ro -network 10.0.0.0 -mask 255.0.0.0\n",
       1, "ex:2: conflicting exports for /Users/quill/Documents/P"},
      {"same folder and host, same options",
       "/Users/quill/Documents/P -ro 127.0.0.1\n/Users/quill/Documents/P -ro 127.0.0.1\n", 0, ""},
      {"same folder, other hosts", "/Users/quill/Documents/P -ro 127.0.0.1\n/Users/quill/Documents/P 192.168.5.2\n", 0,
       ""},
      {"two default exports", "/Users/quill/Documents/P -ro\n/Users/quill/Documents/P -ro\n", 1,
       "ex:2: conflicting exports for /Users/quill/Documents/P"},
      {"a default and a host export", "/Users/quill/Documents/P -ro\n/Users/quill/Documents/P 127.0.0.1\n", 0, ""},
      {"errors and warnings are counted",
       "/Users/quill/Documents/P -bogus 127.0.0.1\n/Users/quill/Documents/P/sub 127.0.0.1\n/nope\n"
       "/Users/quill/Documents/Q -network 10.0.0.0/8\n",
       4, "ex:4: Bad net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh(std::string("printf '%s' '") + c.text + "' > /var/tmp/ex && /sbin/nfsd -F /var/tmp/ex checkexports");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// Starts the managed-style server for /var/tmp/ex and prints the mount service port.
const char* kStartServer =
    "/sbin/nfsd -F /var/tmp/ex -t && /usr/sbin/rpcinfo -p 127.0.0.1 | /usr/bin/awk "
    "'$1 == 100005 && $2 == 3 && $3 == \"tcp\" { print $4 }'";

std::string mount(const std::string& port, const std::string& folder) {
  return "mkdir -p /var/tmp/m && /sbin/mount_nfs -o vers=3,tcp,soft,timeo=10,retrans=2,port=2049,"
         "mountport=" +
         port + ",nolocks '127.0.0.1:" + folder + "' /var/tmp/m";
}

TEST_F(SimTest, ServerIdentityStatusAndRpcListing) {
  auto before = sh("/sbin/nfsd status");
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.out.find("\nnfsd is not running\n"), std::string::npos) << before.out;
  EXPECT_EQ(sh("/usr/sbin/rpcinfo -p 127.0.0.1 | grep -c mountd").out, "0\n");
  ASSERT_EQ(sh("echo '/Users/quill/Documents 127.0.0.1' > /var/tmp/ex").status, 0);
  auto port = sh(kStartServer);
  ASSERT_EQ(port.status, 0) << port.err;
  EXPECT_FALSE(port.out.empty());
  // The pid file names a process whose command line is exactly the one it was started with.
  auto cmd = sh("/bin/ps -p \"$(cat /var/run/nfsd.pid)\" -o command=");
  EXPECT_EQ(cmd.out, "/sbin/nfsd -F /var/tmp/ex -t\n");
  EXPECT_NE(sh("/sbin/nfsd status").out.find("nfsd is running"), std::string::npos);
  // A second server is refused; the system service sees the running one.
  EXPECT_EQ(sh("/sbin/nfsd -F /var/tmp/ex -t").status, 1);
  // Killing the server ends the listing.
  ASSERT_EQ(sh("kill -9 $(cat /var/run/nfsd.pid)").status, 0);
  EXPECT_TRUE(eventually("! /sbin/nfsd status >/dev/null"));
  EXPECT_EQ(sh("/usr/sbin/rpcinfo -p 127.0.0.1 | grep -c mountd").out, "0\n");
}

TEST_F(SimTest, MountNfsGrantsOnlyExportedFolders) {
  ASSERT_EQ(sh("mkdir -p /Users/quill/Documents/s/sub /Users/quill/Documents/other && "
               "echo token > /Users/quill/Documents/s/f && "
               "printf '%s\\n' '\"/Users/quill/Documents/s\" -alldirs -mapall=501:20 127.0.0.1' "
               "'\"/Users/quill/Documents/other\" 192.168.5.2' > /var/tmp/ex")
                .status,
            0);
  auto port = sh(kStartServer);
  ASSERT_EQ(port.status, 0) << port.err;
  std::string p = port.out.substr(0, port.out.size() - 1);
  // Exported to the loopback client: a mount that reads and writes through to the folder.
  auto m = sh(mount(p, "/Users/quill/Documents/s") +
              " && cat /var/tmp/m/f && echo back > /var/tmp/m/g && /sbin/umount -f /var/tmp/m");
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "token\n");
  EXPECT_EQ(sh("cat /Users/quill/Documents/s/g; ls /var/tmp/m | wc -l").out, "back\n0\n");
  // -alldirs lets a folder beneath be mounted.
  EXPECT_EQ(sh(mount(p, "/Users/quill/Documents/s/sub") + " && /sbin/umount -f /var/tmp/m").status, 0);
  struct Refused {
    const char* folder;
    const char* port;
  } refused[] = {
      {"/Users/quill/Documents/other", nullptr},  // exported to another client
      {"/Users/quill/Documents", nullptr},        // not exported at all
      {"/Users/quill/Documents/s", "1"},          // wrong mount service port
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.folder);
    auto res = sh(mount(r.port ? r.port : p, r.folder));
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("mount_nfs: can't mount"), std::string::npos) << res.err;
    EXPECT_NE(sh("mountpoint -q /var/tmp/m").status, 0);
  }
  // The server serves what it read; SIGHUP makes it read the file again.
  ASSERT_EQ(sh("echo '\"/Users/quill/Documents/other\" 127.0.0.1' > /var/tmp/ex").status, 0);
  EXPECT_NE(sh(mount(p, "/Users/quill/Documents/other")).status, 0);
  ASSERT_EQ(sh("kill -HUP $(cat /var/run/nfsd.pid)").status, 0);
  EXPECT_TRUE(eventually(mount(p, "/Users/quill/Documents/other") + " 2>/dev/null"));
  EXPECT_NE(sh(mount(p, "/Users/quill/Documents/s/sub")).status, 0);
}

TEST_F(SimTest, SystemServiceAndRefusalSwitches) {
  EXPECT_NE(sh("/sbin/nfsd start").status, 0) << "start needs the service enabled";
  ASSERT_EQ(sh("/sbin/nfsd enable && /sbin/nfsd start").status, 0);
  EXPECT_EQ(sh("/bin/ps -p \"$(cat /var/run/nfsd.pid)\" -o command=").out, "/sbin/nfsd\n");
  EXPECT_EQ(sh("/sbin/nfsd update").status, 0);
  // The system service refuses /etc/exports: the commands that open it fail with the words the
  // helper looks for on stderr, while update only signals the running server.
  ASSERT_EQ(sh("qm-sim-switch nfsd-refuse-exports on").status, 0);
  auto refusedBy = [&](const char* cmd) {
    SCOPED_TRACE(cmd);
    auto r = sh(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't open /etc/exports, Operation not permitted"), std::string::npos) << r.err;
  };
  for (const char* cmd : {"/sbin/nfsd enable", "/sbin/nfsd checkexports", "/sbin/nfsd restart"}) refusedBy(cmd);
  auto update = sh("/sbin/nfsd update");
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(
      eventually("grep -q \"Can't open /etc/exports, Operation not permitted\" "
                 "/var/run/qm-sim/nfsd/server.log"));
  EXPECT_EQ(sh("/sbin/nfsd status").status, 0) << "the server keeps running";
  ASSERT_EQ(sh("/sbin/nfsd stop").status, 0);
  refusedBy("/sbin/nfsd start");
  ASSERT_EQ(sh("qm-sim-switch nfsd-refuse-exports off").status, 0);
  // /etc/exports made immutable refuses even root, with the kernel's own words.
  ASSERT_EQ(sh("qm-sim-switch exports-immutable on").status, 0);
  for (const char* cmd : {"echo x > /etc/exports", "/usr/bin/install -m 0644 /etc/hosts /etc/exports",
                          "/usr/bin/touch /etc/exports", "mv /etc/hosts /etc/exports", "rm -f /etc/exports"}) {
    SCOPED_TRACE(cmd);
    auto r = sh(cmd);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/etc/exports"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
  }
  EXPECT_EQ(sh("/usr/bin/stat -f '%f' /etc/exports").out, "131072\n");
  ASSERT_EQ(sh("qm-sim-switch exports-immutable off").status, 0);
  EXPECT_EQ(sh("echo x > /etc/exports").status, 0);
}

// A mount from the loopback client writes through only when the line chosen for it allows that.
TEST_F(SimTest, MountPrefersTheClientsOwnLine) {
  ASSERT_EQ(sh("mkdir -p /Users/quill/Documents/s/sub").status, 0);
  struct Case {
    const char* name;
    const char* text;
    const char* folder;
    bool writable;
  } cases[] = {
      {"default export alone", "/Users/quill/Documents/s -ro\n", "/Users/quill/Documents/s", false},
      {"host line after the default", "/Users/quill/Documents/s -ro\n/Users/quill/Documents/s -alldirs 127.0.0.1\n",
       "/Users/quill/Documents/s/sub", true},
      {"host line before the default", "/Users/quill/Documents/s -alldirs 127.0.0.1\n/Users/quill/Documents/s -ro\n",
       "/Users/quill/Documents/s/sub", true},
      {"network line over the default",
       "/Users/quill/Documents/s -ro\n/Users/quill/Documents/s -network 127.0.0.0 -mask 255.0.0.0\n",
       "/Users/quill/Documents/s", true},
      {"unknown option ignored", "/Users/quill/Documents/s -bogus 127.0.0.1\n", "/Users/quill/Documents/s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = sh(std::string("printf '%s' '") + c.text + "' > /var/tmp/ex && " + kStartServer);
    ASSERT_EQ(port.status, 0) << port.err;
    std::string p = port.out.substr(0, port.out.size() - 1);
    auto m = sh(mount(p, c.folder));
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(sh("touch /var/tmp/m/w").status == 0, c.writable);
    ASSERT_EQ(sh("/sbin/umount -f /var/tmp/m; rm -f " + std::string(c.folder) +
                 "/w; kill $(cat /var/run/nfsd.pid) && while /sbin/nfsd status >/dev/null; do sleep 0.05; done")
                  .status,
              0);
  }
}

// The privacy setting keeps the server out of the user's Documents, wherever the export starts.
TEST_F(SimTest, ServerWithoutDocumentsAccess) {
  ASSERT_EQ(
      sh("mkdir -p /Users/quill/Documents/s /Users/quill/Public && qm-sim-switch nfsd-no-documents-access on").status,
      0);
  auto check =
      sh("printf '%s\\n' '/Users/quill/Documents/s 127.0.0.1' > /var/tmp/ex && /sbin/nfsd -F /var/tmp/ex checkexports");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("/var/tmp/ex:1: sandbox_check failed. nfsd has no read access"), std::string::npos)
      << check.err;
  auto port = sh("echo '/Users/quill -alldirs 127.0.0.1' > /var/tmp/ex && " + std::string(kStartServer));
  ASSERT_EQ(port.status, 0) << port.err;
  std::string p = port.out.substr(0, port.out.size() - 1);
  EXPECT_EQ(sh(mount(p, "/Users/quill/Public") + " && /sbin/umount -f /var/tmp/m").status, 0);
  auto refused = sh(mount(p, "/Users/quill/Documents/s"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("can't mount /Users/quill/Documents/s from 127.0.0.1 onto /var/tmp/m: Permission denied"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(sh("grep -c 'sandbox_check failed. nfsd has no read access to /Users/quill/Documents/s' "
               "/var/run/qm-sim/nfsd/server.log")
                .out,
            "1\n");
  ASSERT_EQ(sh("qm-sim-switch nfsd-no-documents-access off").status, 0);
  EXPECT_EQ(sh(mount(p, "/Users/quill/Documents/s") + " && /sbin/umount -f /var/tmp/m").status, 0);
}

const char* kMakeBundle =
    "b=/var/tmp/Q.app; mkdir -p $b/Contents/MacOS $b/Contents/Resources && "
    "printf '<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.quillmere.privilegedhelper</string>"
    "<key>CFBundleExecutable</key><string>quillmere</string>"
    "<key>CFBundleVersion</key><integer>54</integer><key>Flag</key><true/>"
    "</dict></plist>' > $b/Contents/Info.plist && "
    "printf 'binary' > $b/Contents/MacOS/quillmere && chmod 755 $b/Contents/MacOS/quillmere && "
    "echo r > $b/Contents/Resources/r && ln -s quillmere $b/Contents/MacOS/link";

TEST_F(SimTest, CodesignManifestDetectsTampering) {
  ASSERT_EQ(sh(kMakeBundle).status, 0);
  ASSERT_EQ(sh("/usr/bin/codesign --verify --deep --strict /var/tmp/Q.app").status, 1) << "an unsigned bundle verifies";
  ASSERT_EQ(sh("/usr/bin/codesign -s - /var/tmp/Q.app").status, 0);
  EXPECT_EQ(sh("cat /var/tmp/Q.app/Contents/_CodeSignature/qm-manifest").out,
            "file " + sh("sha256sum < /var/tmp/Q.app/Contents/Info.plist").out.substr(0, 64) +
                " Contents/Info.plist\n"
                "dir Contents/MacOS\n"
                "link quillmere Contents/MacOS/link\n"
                // SHA-256 of the six bytes "binary"
                "file 9a3a45d01531a20e89ac6ae10b0b0beb0492acd7216a368aa062d1a5fecaf9cd Contents/MacOS/quillmere\n"
                "dir Contents/Resources\n"
                "file " +
                sh("sha256sum < /var/tmp/Q.app/Contents/Resources/r | cut -c1-64").out.substr(0, 64) +
                " Contents/Resources/r\n"
                "dir Contents/_CodeSignature\n");
  EXPECT_EQ(sh("/usr/bin/codesign --verify --deep --strict /var/tmp/Q.app").status, 0);
  struct Tamper {
    const char* name;
    const char* change;
    const char* detail;
  } tampers[] = {
      {"content changed", "echo x >> $b/Contents/Resources/r", "file modified: Contents/Resources/r"},
      {"file added", "touch $b/Contents/Resources/new", "file added: Contents/Resources/new"},
      {"file removed", "rm $b/Contents/Resources/r", "file missing: Contents/Resources/r"},
      {"link retargeted", "ln -sfn other $b/Contents/MacOS/link", "file modified: Contents/MacOS/link"},
      {"file in bundle root", "touch $b/extra", "file added: extra"},
      {"manifest removed", "rm $b/Contents/_CodeSignature/qm-manifest", "not signed at all"},
  };
  for (auto& t : tampers) {
    SCOPED_TRACE(t.name);
    auto r = sh(std::string("rm -rf /var/tmp/T.app && cp -a /var/tmp/Q.app /var/tmp/T.app && "
                            "b=/var/tmp/T.app && ") +
                t.change + " && /usr/bin/codesign --verify --deep --strict /var/tmp/T.app");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(t.detail), std::string::npos) << r.err;
  }
}

TEST_F(SimTest, CodesignDisplayPrintsCDHashOfTheExecutable) {
  ASSERT_EQ(sh(kMakeBundle).status, 0);
  auto expected = sh("sha256sum < /var/tmp/Q.app/Contents/MacOS/quillmere | cut -c1-40").out;
  auto file = sh("/usr/bin/codesign --display --verbose=4 /var/tmp/Q.app/Contents/MacOS/quillmere");
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, "");
  EXPECT_NE(file.err.find("\nCDHash=" + expected), std::string::npos) << file.err;
  ASSERT_EQ(sh("/usr/bin/codesign -s - /var/tmp/Q.app").status, 0);
  auto bundle = sh("/usr/bin/codesign --display --verbose=4 /var/tmp/Q.app");
  EXPECT_NE(bundle.err.find("\nCDHash=" + expected), std::string::npos) << bundle.err;
  EXPECT_NE(sh("/usr/bin/codesign --display --verbose=4 /var/tmp/none").status, 0);
}

TEST_F(SimTest, PlutilExtractAndDittoCopy) {
  ASSERT_EQ(sh(kMakeBundle).status, 0);
  auto pl = [&](const char* key) {
    return sh(std::string("/usr/bin/plutil -extract ") + key + " raw -o - /var/tmp/Q.app/Contents/Info.plist");
  };
  EXPECT_EQ(pl("CFBundleIdentifier").out, "com.quillmere.privilegedhelper\n");
  EXPECT_EQ(pl("CFBundleVersion").out, "54\n");
  EXPECT_EQ(pl("Flag").out, "true\n");
  auto missing = pl("NoSuchKey");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No value at that key path"), std::string::npos);
  ASSERT_EQ(sh("/usr/bin/codesign -s - /var/tmp/Q.app && "
               "/usr/bin/ditto --noextattr --noqtn /var/tmp/Q.app /Library/PrivilegedHelperTools/C.app")
                .status,
            0);
  EXPECT_EQ(sh("stat -c '%a' /Library/PrivilegedHelperTools/C.app/Contents/MacOS/quillmere; "
               "readlink /Library/PrivilegedHelperTools/C.app/Contents/MacOS/link")
                .out,
            "755\nquillmere\n");
  EXPECT_EQ(sh("/usr/bin/codesign --verify --deep --strict /Library/PrivilegedHelperTools/C.app").status, 0);
  EXPECT_NE(sh("/usr/bin/ditto --noextattr --noqtn /var/tmp/none /var/tmp/x").status, 0);
}

TEST_F(SimTest, BsdStatLsAndXattrReadWhatTheHostsCheckReads) {
  auto id = sh("/usr/bin/stat -f '%u:%g:%l:%Lp:%f:%z' /etc/hosts");
  EXPECT_EQ(id.out, "0:0:1:644:0:" + sh("wc -c < /etc/hosts").out);
  EXPECT_EQ(sh("/bin/ls -lde /etc/hosts | wc -l").out, "1\n");
  EXPECT_EQ(sh("/usr/bin/xattr /etc/hosts").out, "");
  ASSERT_EQ(sh("setfacl -m u:quill:rw /etc/hosts && /usr/bin/xattr -w com.apple.provenance p /etc/hosts && "
               "setfattr -n user.other -v 1 /etc/hosts")
                .status,
            0);
  auto ls = sh("/bin/ls -lde /etc/hosts");
  EXPECT_NE(ls.out.find("\n 0: user:quill allow read,write\n"), std::string::npos) << ls.out;
  EXPECT_EQ(sh("/bin/ls -lde /etc/hosts | wc -l").out, "2\n");
  EXPECT_EQ(sh("/usr/bin/xattr /etc/hosts | sort").out, "com.apple.provenance\nother\n");
  // Other invocations keep the GNU tools.
  EXPECT_EQ(sh("stat -c %u /etc/hosts").out, "0\n");
  EXPECT_EQ(sh("ls /Users").out, "quill\n");
  EXPECT_NE(sh("/usr/bin/stat -f '%u' /nonexistent").status, 0);
  EXPECT_EQ(sh("/usr/bin/awk 'BEGIN { print \"bsd\" }'; readlink -f /usr/bin/awk").out, "bsd\n/usr/bin/original-awk\n");
}

}  // namespace
}  // namespace quillmere::testsupport
