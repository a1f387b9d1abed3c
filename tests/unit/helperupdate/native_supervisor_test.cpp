// The launchd jobs of an update: property lists, their atomic replacement, and the launchctl calls
// that arm, disarm, start and stop, recorded instead of run.
#include "helperupdate/native_supervisor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "helperupdate/enrollment.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::helperupdate {
// Builds a supervisor without the app-bundle layout check, so that the jobs can be driven over an
// executable release on a machine without the system's bundle tools.
struct NativeSupervisorTestAccess {
  static NativeSupervisor make(const ProtectedStore* store, const HealthVerifier* health, NativeJobs jobs) {
    return NativeSupervisor(store, health, std::move(jobs));
  }
};
}  // namespace quillmere::helperupdate

namespace quillmere::testsupport {
namespace {

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

// Records every launchctl call and answers with the exit status given for its verb.
struct RecordingLaunchctl {
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, int> exitFor;  // by verb; 0 when absent
  std::map<std::string, int> signalFor;

  LaunchctlRunner runner() {
    return [this](const Context&, const std::vector<std::string>& args) -> Result<CommandResult> {
      calls.push_back(args);
      CommandResult r;
      const std::string verb = args.empty() ? "" : args[0];
      if (auto s = signalFor.find(verb); s != signalFor.end()) {
        r.exitCode = -1;
        r.termSignal = s->second;
      } else {
        r.exitCode = exitFor.contains(verb) ? exitFor[verb] : 0;
      }
      return r;
    };
  }
};

struct NoHealth : HealthVerifier {
  Status VerifyHelper(const Context&, const Version&, std::string_view) const override { return fail("unused"); }
};

TEST(HelperPlist, ExactDocumentWithTheProgramEscaped) {
  EXPECT_EQ(helperPlist(recoveryJobLabel, "/s/recovery", recoveryJobArgument),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
            "<string>com.quillmere.privilegedhelper.recovery</string><key>ProgramArguments</key><array>"
            "<string>/s/recovery</string><string>--quillmere-helper-recovery</string></array><key>RunAtLoad</key>"
            "<true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict><key>ThrottleInterval</key>"
            "<integer>60</integer><key>UserName</key><string>root</string></dict></plist>");
  struct Case {
    std::string program, inDocument;
  } cases[] = {
      {"/a&b", "<string>/a&amp;b</string>"},
      {"/a<b>", "<string>/a&lt;b&gt;</string>"},
      {"/a\"b'c", "<string>/a&#34;b&#39;c</string>"},
      {"/a\tb\nc\rd", "<string>/a&#x9;b&#xA;c&#xD;d</string>"},
  };
  for (const auto& c : cases) {
    std::string doc = helperPlist(helperJobLabel, c.program, helperJobArgument);
    EXPECT_NE(doc.find(c.inDocument), std::string::npos) << doc;
  }
}

class NativeJobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    daemons_ = outer_.path() + "/LaunchDaemons";
    ASSERT_EQ(::mkdir(daemons_.c_str(), 0755), 0);
  }

  // An enrolled store whose recovery copy is a bare executable.
  void enroll() {
    release_ = signer_.make(4, LayoutExecutable, outer_.path());
    StringReader reader(release_.bytes);
    auto s = Enroll(background(), store_, release_.version.Envelope.Authorization.data,
                    release_.version.Envelope.Signature.data, reader, signer_.policy());
    ASSERT_TRUE(s) << s.error().message();
  }

  NativeSupervisor supervisor() {
    NativeJobs jobs;
    jobs.launchDaemons = daemons_;
    jobs.stableBundle = outer_.path() + "/Helper.app";
    jobs.launchctl = launchctl_.runner();
    return NativeSupervisorTestAccess::make(&store_, &health_, std::move(jobs));
  }

  std::string recoveryPlist() const { return daemons_ + "/com.quillmere.privilegedhelper.recovery.plist"; }

  ReleaseSigner signer_;
  SignedRelease release_;
  RecordingLaunchctl launchctl_;
  NoHealth health_;
  std::string daemons_;
};

using Calls = std::vector<std::vector<std::string>>;

TEST_F(NativeJobsTest, ArmLoadsTheRecoveryJobOnlyWhenItIsNotLoaded) {
  enroll();
  auto sup = supervisor();
  const std::string expected = helperPlist(recoveryJobLabel, store_.RecoveryPath(), recoveryJobArgument);

  launchctl_.exitFor["print"] = 113;
  ASSERT_TRUE(sup.Arm(background(), Journal{})) << errText(sup.Arm(background(), Journal{}));
  EXPECT_EQ(launchctl_.calls, (Calls{{"print", "system/com.quillmere.privilegedhelper.recovery"},
                                     {"bootstrap", "system", recoveryPlist()}}));
  EXPECT_EQ(readFile(recoveryPlist()).value_or(""), expected);
  struct stat st {};
  ASSERT_EQ(::stat(recoveryPlist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Already loaded: the list is rewritten, the job is not loaded twice.
  ASSERT_TRUE(atomicWriteFile(recoveryPlist(), "stale", 0644));
  launchctl_.calls.clear();
  launchctl_.exitFor["print"] = 0;
  ASSERT_TRUE(sup.Arm(background(), Journal{}));
  EXPECT_EQ(launchctl_.calls, (Calls{{"print", "system/com.quillmere.privilegedhelper.recovery"}}));
  EXPECT_EQ(readFile(recoveryPlist()).value_or(""), expected);

  // A failed load is Arm's failure.
  launchctl_.exitFor = {{"print", 113}, {"bootstrap", 5}};
  auto failed = sup.Arm(background(), Journal{});
  EXPECT_NE(errText(failed).find("exit status 5"), std::string::npos) << errText(failed);
}

TEST_F(NativeJobsTest, ArmRefusesAChangedRecoveryExecutable) {
  enroll();
  // The store keeps the copy private, so one changed byte is written through its own path.
  std::string bytes = readFile(store_.RecoveryPath()).value_or("");
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() - 2] ^= 1;
  {
    auto fd = openFile(store_.RecoveryPath(), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), bytes));
  }
  auto sup = supervisor();
  EXPECT_EQ(errText(sup.Arm(background(), Journal{})), "independent helper recovery executable changed");
  EXPECT_TRUE(launchctl_.calls.empty());
  EXPECT_FALSE(lstatPath(recoveryPlist()));
}

TEST_F(NativeJobsTest, RecoveryRecordWithSequenceZeroIsRefused) {
  enroll();
  auto rec = store_.RecoveryVersion();
  ASSERT_TRUE(rec);
  rec->Authorization.Sequence = 0;
  ASSERT_TRUE(store_.atomicWrite(RecoveryFileName, json::encode(*rec), 0600));
  EXPECT_EQ(errText(supervisor().verifyRecovery(background())), "recovery version invalid");
}

TEST_F(NativeJobsTest, StopCountsANotLoadedJobAsStopped) {
  struct Case {
    int exit, signal;
    bool succeeds;
  } cases[] = {{0, 0, true}, {113, 0, true}, {5, 0, false}, {-1, 9, false}};
  for (const auto& c : cases) {
    launchctl_.calls.clear();
    launchctl_.exitFor = {{"bootout", c.exit}};
    launchctl_.signalFor.clear();
    if (c.signal) launchctl_.signalFor["bootout"] = c.signal;
    auto s = supervisor().Stop(background());
    EXPECT_EQ(static_cast<bool>(s), c.succeeds) << c.exit << "/" << c.signal;
    EXPECT_EQ(launchctl_.calls, (Calls{{"bootout", "system/com.quillmere.privilegedhelper"}}));
  }
}

TEST_F(NativeJobsTest, DisarmRemovesTheJobAndBootsItOutEvenWhenItsListIsGone) {
  enroll();
  saveJournal(store_, "t-1", 'a', PhaseCommitted, release_.version, release_.version);
  auto sup = supervisor();

  EXPECT_EQ(errText(sup.Disarm(background(), "bad id!")), "invalid recovery transaction");
  EXPECT_TRUE(launchctl_.calls.empty());

  ASSERT_TRUE(atomicWriteFile(recoveryPlist(), "job", 0644));
  ASSERT_TRUE(sup.Disarm(background(), "t-1"));
  EXPECT_FALSE(lstatPath(recoveryPlist()));
  ASSERT_TRUE(sup.Disarm(background(), "t-1"));
  EXPECT_EQ(launchctl_.calls, (Calls{{"bootout", "system/com.quillmere.privilegedhelper.recovery"},
                                     {"bootout", "system/com.quillmere.privilegedhelper.recovery"}}));

  // Another transaction's leftovers are not this one's to clean.
  EXPECT_EQ(errText(sup.Disarm(background(), "t-2")), "helper cleanup requires its completed transaction");
}

TEST_F(NativeJobsTest, FailedPlistWriteLeavesNoTemporaryAndTheDestinationUntouched) {
  // A non-empty directory at the destination makes the final rename fail.
  const std::string dest = daemons_ + "/job.plist";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  ASSERT_TRUE(atomicWriteFile(dest + "/keep", "x", 0644));
  EXPECT_FALSE(writeNativePlist(dest, "<plist/>"));
  EXPECT_EQ(namesIn(daemons_), std::vector<std::string>{"job.plist"});
  EXPECT_EQ(readFile(dest + "/keep").value_or(""), "x");

  ASSERT_TRUE(writeNativePlist(daemons_ + "/other.plist", "<plist/>"));
  EXPECT_EQ(readFile(daemons_ + "/other.plist").value_or(""), "<plist/>");
  EXPECT_EQ(namesIn(daemons_), (std::vector<std::string>{"job.plist", "other.plist"}));
}

TEST(NativeSupervisorNew, RequiresBothAdapters) {
  NoHealth health;
  EXPECT_EQ(errText(NewNativeSupervisor(nullptr, &health)), "native helper recovery adapters missing");
  ProtectedStore store;
  EXPECT_EQ(errText(NewNativeSupervisor(&store, nullptr)), "native helper recovery adapters missing");
}

}  // namespace
}  // namespace quillmere::testsupport
