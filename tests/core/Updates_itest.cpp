/*
 * Drives the update check from the version query through download, signature check and question to
 * the start of the installer, against a REST server on the local machine. One fixture points the
 * global service settings at that server; the other adds a registry, clock, pinned key,
 * application and launch hook, which are also global and are undone in TearDown. An installer
 * already in place is offered before checkForUpdates returns. After a download the question is
 * queued instead, so those tests go through RunCheck, which waits for the download thread and then
 * runs the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/AppInterface.h"
#include "core/RemoteOps.h"
#include "core/Updater.h"
#include "platform/system/Shell.h"
#include "platform/system/Trust.h"
#include "platform/win32/Registry.h"
#include "tests/core/FakeApp.h"
#include "tests/core/RestServer.h"
#include "tests/core/TestSupport.h"
#include "tests/platform/TestSigningKey.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint64_t kNow = 133500000000000000ull;

// Points the service settings at a REST server of the test's own.
class RemoteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global. This copy is what TearDown puts back, so a test may change them
    // freely, as the ones with a refused port do.
    saved = gServiceSettings;
    gServiceSettings.updateServiceUrl = server.BaseUrl() + "/v1/app-version";
    gServiceSettings.releaseStorageUrl = server.BaseUrl() + "/releases";
    gServiceSettings.requestTimeouts = {1000, 1000};
  }
  void TearDown() override { gServiceSettings = saved; }
  LogCapture log;
  RestServer server;
  ServiceSettings saved;
};

TEST_F(RemoteOpsTest, UpdateQueryTable) {
  // Status 0 stands for the normal answer of the server. An empty logLine skips the log check, and
  // the url is compared just for rows that expect a newer build.
  struct Case {
    const char* what;
    int status;
    json reply;
    bool newer;
    std::string logLine;  // level 0
  };
  // latest is passed as json and not as a number, because its type is under test: rows hand in
  // strings, booleans and floats as well as integers.
  auto version = [](json latest, json file) {
    return json{{"data", {{"checkAppVersion", {{"status", "success"}, {"latestNum", latest}, {"fileName", file}}}}}};
  };
  // The comparison with our build 156 is made on unsigned 32-bit values. That is why -1 counts as
  // 4294967295 and the lowest signed value, -2147483648, as 2147483648, both newer.
  const std::vector<Case> cases = {
      {"same build", 0, version(156, "s.exe"), false, ""},
      {"newer", 0, version(157, "QuorvelSetup-157.exe"), true, ""},
      {"negative counts as huge", 0, version(-1, "s.exe"), true, ""},
      {"no checkAppVersion", 0, json{{"data", json::object()}}, false,
       "Invalid response format for the update-check request: [json.exception.out_of_range.403] key 'checkAppVersion' "
       "not found"},
      {"wrong type", 0, version("157", "s.exe"), false,
       "Invalid response format for the update-check request: [json.exception.type_error.302] type must be number, but "
       "is string"},
      {"500", 500, version(157, "s.exe"), false, "Web request failure, code: 500 for update-check."},
      // Values the 32-bit comparison cannot read are malformed, not a build:
      // cut to their low 32 bits they would read as our own build
      // (4294967452) or as a newer one (-2147483649 as 2147483647); 1e30 has
      // no 32-bit value at all, and a boolean would read as build 1.
      {"boolean", 0, version(true, "s.exe"), false,
       "Invalid response format for the update-check request: [json.exception.type_error.302] type must be number, but "
       "is boolean"},
      {"beyond 32 bits", 0, version(uint64_t{4294967296} + 156, "s.exe"), false,
       "Invalid response format for the update-check request: [json.exception.out_of_range.406] number overflow: "
       "latestNum is 4294967452"},
      {"below 32 bits", 0, version(int64_t{-2147483649}, "s.exe"), false,
       "Invalid response format for the update-check request: [json.exception.out_of_range.406] number overflow: "
       "latestNum is -2147483649"},
      {"huge float", 0, version(1e30, "s.exe"), false,
       "Invalid response format for the update-check request: [json.exception.out_of_range.406] number overflow: "
       "latestNum is 1e+30"},
      // The edges of the range, and a whole number written as a float, still count.
      {"largest unsigned 32-bit", 0, version(uint64_t{4294967295}, "s.exe"), true, ""},
      {"lowest signed 32-bit", 0, version(int64_t{-2147483648}, "s.exe"), true, ""},
      {"whole float", 0, version(157.0, "s.exe"), true, ""},
      {"float at our build", 0, version(156.0, "s.exe"), false, ""},
  };
  for (const auto& c : cases) {
    // The rows share one server and one log capture. Without clearing, the start line could come
    // from an earlier row and the request count below would grow with each pass.
    log.Clear();
    server.Routes().ClearRequests();
    server.Routes().SetUpdateReply(c.reply);
    standin::RouteKnobs knobs;
    knobs.status = c.status;
    server.Routes().SetKnobs("update", knobs);
    RemoteOps ops("Production", RemoteOps::kBuildNumber, "BFEB-AMI 1");
    std::string url;
    EXPECT_EQ(ops.checkForUpdates(url), c.newer) << c.what;
    if (c.newer) {
      // The download address is releaseStorageUrl plus the fileName of the reply, for example
      // /releases/QuorvelSetup-157.exe.
      EXPECT_EQ(url, server.BaseUrl() + "/releases/" + c.reply["data"]["checkAppVersion"]["fileName"].get<std::string>());
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.Has(0, c.logLine)) << c.what;
    }
    EXPECT_TRUE(log.Has(0, "Start checking for updates."));
    const auto reqs = server.Routes().Requests("update");
    // Exactly one request, also in the row with status 500: a failed query is not repeated. The
    // assertion also guards the access to reqs[0].
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The space in the machine id has to arrive percent-encoded, so "BFEB-AMI 1" becomes
    // BFEB-AMI%201.
    EXPECT_EQ(reqs[0].target, "/v1/app-version?environment=Production&machine_id=BFEB-AMI%201");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_TRUE(reqs[0].body.empty());
  }
  // An empty machine id is still sent; a transfer failure reaches the caller.
  server.Routes().ClearRequests();
  server.Routes().ClearKnobs();
  RemoteOps anonymous("Production", 156, "");
  std::string url;
  anonymous.checkForUpdates(url);
  EXPECT_EQ(server.Routes().Requests("update").at(0).target, "/v1/app-version?environment=Production&machine_id=");
  gServiceSettings.updateServiceUrl = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/v1/app-version";
  // A connection that fails throws, unlike an error status such as 500, which is logged and
  // returns false.
  EXPECT_THROW(anonymous.checkForUpdates(url), std::runtime_error);
}

class UpdateFlowTest : public RemoteOpsTest {
 protected:
  void SetUp() override {
    RemoteOpsTest::SetUp();
    win32_standin::SetRegistryFolder((dir.path() / "registry").string());
    update_testing::SetNow(kNow);
    trust_standin::SetPinnedPublicKey(pinned.PublicPem());
    // This raw pointer refers to a member of the fixture, so TearDown has to clear it before the
    // fixture goes away.
    gApplication = &app;
    gProgramFolder = dir.path().wstring();
    // Records the launch without starting anything. The file is read at this moment because a
    // later look could find other content than what would have been run.
    shell_standin::SetLaunchHook([this](const shell_standin::Launch& l) {
      launches.push_back(l);
      launchedContent.push_back(ReadFileBytes(l.file));  // what would start
      // In the ShellExecute convention values above 32 mean success, so 42 counts as a started
      // program.
      return intptr_t{42};
    });
    installer = std::string(5000, 'M') + "installer";
    // Build 157 is one above the 156 that the tests pass as their own, so an update is on offer
    // unless a test changes this.
    server.Routes().SetLatestBuild(157, "Setup-157.exe");
    server.Routes().SetReleaseFile("Setup-157.exe", installer);
    // The signature covers these exact bytes. A test that serves another installer and wants it
    // accepted has to publish a new signature along with it.
    server.Routes().SetReleaseFile("Setup-157.exe.sig", pinned.Sign(installer));
  }
  void TearDown() override {
    // Waits first, because a download still running could use the application, the key and the
    // settings that the following lines take away.
    update_testing::WaitForDownloadThread(5000);
    shell_standin::SetLaunchHook(nullptr);
    gApplication = nullptr;
    trust_standin::SetPinnedPublicKey("");
    update_testing::SetNow(std::nullopt);
    win32_standin::SetRegistryFolder("");
    RemoteOpsTest::TearDown();
  }
  // Gives nullopt when the key or the value is missing, and also when the value is not a
  // REG_QWORD, since the flag restricts the type.
  std::optional<uint64_t> LastUpdateCheck() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kAppRegistryKey, 0, KEY_READ, &key) != 0) return std::nullopt;
    uint64_t v = 0;
    DWORD size = sizeof v;
    const bool ok = RegGetValueA(key, nullptr, "LastUpdateCheck", RRF_RT_REG_QWORD, nullptr, &v, &size) == 0;
    RegCloseKey(key);
    return ok ? std::optional<uint64_t>(v) : std::nullopt;
  }
  // The paths are relative, so the files land in the working directory. That is the program folder
  // too, except in the test that sets gProgramFolder to another one.
  void PlaceInstaller(const std::string& content, const std::string& signature) {
    fs::create_directories("install");
    WriteFileBytes(kInstallerPath, content);
    WriteFileBytes(std::string(kInstallerPath) + ".sig", signature);
  }
  // Runs the start-up check, lets the download finish and the main thread
  // run what it queued.
  void RunCheck() {
    checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
    // The wait has to come before RunPending: the download thread queues the question, and running
    // the queue too early would find it empty.
    ASSERT_TRUE(update_testing::WaitForDownloadThread(5000));
    app.RunPending();
  }

  ScopedWorkDir dir;
  FakeApp app;
  // The application accepts signatures made with pinned; other makes genuine signatures with a key
  // that it does not accept.
  TestSigningKey pinned, other;
  std::string installer;
  std::vector<shell_standin::Launch> launches;
  std::vector<std::string> launchedContent;
};

TEST_F(UpdateFlowTest, UpToDateDeletesALeftoverInstaller) {
  // The server now reports the same build as ours. The leftover is correctly signed and still has
  // to go, so it is the version and not the signature that decides here.
  server.Routes().SetLatestBuild(156, "Setup-156.exe");
  PlaceInstaller("old", pinned.Sign("old"));
  RunCheck();
  EXPECT_TRUE(log.Has(1, "The app is up to date."));
  EXPECT_FALSE(fs::exists(kInstallerPath));
  EXPECT_TRUE(app.questions.empty());
  EXPECT_TRUE(server.Routes().Requests("releases").empty());
}

TEST_F(UpdateFlowTest, PresentInstallerIsOfferedWithoutADownload) {
  PlaceInstaller(installer, pinned.Sign(installer));
  checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
  // Asked at once, on the calling (main) thread.
  ASSERT_EQ(app.questions.size(), 1u);
  EXPECT_EQ(app.questions[0].first, "Update");
  EXPECT_EQ(app.questions[0].second,
            "A new version of Quorvel.ai PC App is available. It is recommended for the latest enhancements. Do you "
            "want to update now?\n\n(If admin privileges are needed to reinstall, contact your IT department.)");
  EXPECT_TRUE(server.Routes().Requests("releases").empty());
  // The answer was no, so the current time is stored in microseconds: 133500000000000000 units of
  // 100 ns divided by 10 is 13350000000000000.
  EXPECT_EQ(LastUpdateCheck(), kNow / 10);  // declined
}

TEST_F(UpdateFlowTest, BadSignatureDeletesTheDownloadWithoutAPrompt) {
  struct Case {
    const char* what;
    std::string signature;  // empty: an unsigned installer
  };
  // The first signature fits the content but comes from the wrong key, the second comes from the
  // right key but fits other content, and the third is empty. They must all end the same way.
  for (const Case& c : {Case{"foreign key", other.Sign(installer)}, Case{"other content", pinned.Sign("x")},
                        Case{"unsigned", ""}}) {
    log.Clear();
    server.Routes().SetReleaseFile("Setup-157.exe.sig", c.signature);
    RunCheck();
    EXPECT_TRUE(log.Has(1, "A new update has been released and will be downloaded.")) << c.what;
    EXPECT_TRUE(log.Has(3, "An update has been downloaded but its signature couldn't be verified, deleting it."))
        << c.what;
    EXPECT_FALSE(fs::exists(kInstallerPath)) << c.what;
    // RunCheck has already run the queue, so an empty list means that no question was queued at
    // all.
    EXPECT_TRUE(app.questions.empty()) << c.what;
    EXPECT_TRUE(launches.empty()) << c.what;
  }
}

// An installer or a signature larger than the limit stops its download:
// nothing is kept and nothing is offered.
TEST_F(UpdateFlowTest, OversizedDownloadsAreStopped) {
  struct Case {
    const char* what;
    uint64_t installerLimit;  // 0: the real limits
    std::string installer, signature;
  };
  const std::string big(300000, 'B');
  // 300000 bytes exceed the limit of 100000 set for the first row. In the second row the 16384
  // added spaces alone fill 16 KiB, so the signature in front of them takes the file over the
  // limit.
  for (const Case& c : {Case{"installer over its limit", 100000, big, pinned.Sign(big)},
                        Case{"signature over 16 KiB", 0, installer, pinned.Sign(installer) + std::string(16384, ' ')}}) {
    log.Clear();
    update_testing::SetDownloadLimits(c.installerLimit, 0);
    server.Routes().SetReleaseFile("Setup-157.exe", c.installer);
    server.Routes().SetReleaseFile("Setup-157.exe.sig", c.signature);
    RunCheck();
    // The limits outlast the pass, so they are set back before any assertion.
    update_testing::SetDownloadLimits(0, 0);
    EXPECT_TRUE(app.questions.empty()) << c.what;
    EXPECT_TRUE(launches.empty()) << c.what;
    // The rows fail at different points. An oversized installer must not end up under its final
    // name, while an oversized signature leads to the failed signature check and its log line.
    if (c.installerLimit) {
      EXPECT_FALSE(fs::exists(kInstallerPath)) << c.what;
    } else {
      EXPECT_TRUE(log.Has(3, "An update has been downloaded but its signature couldn't be verified, deleting it."));
    }
    EXPECT_FALSE(fs::exists(std::string(kInstallerPath) + ".part")) << c.what;
    EXPECT_FALSE(fs::exists(std::string(kInstallerPath) + ".sig.part")) << c.what;
  }
}

TEST_F(UpdateFlowTest, DeclineRecordsTheTimeAndAcceptStartsTheInstaller) {
  // Declined: the question is queued to the main thread; the answer is stored.
  RunCheck();
  ASSERT_EQ(app.questions.size(), 1u);
  // Declining keeps the downloaded installer, so a later start can offer it again.
  EXPECT_EQ(ReadFileBytes(kInstallerPath), installer);
  EXPECT_EQ(LastUpdateCheck(), kNow / 10);
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(app.exitCodes.empty());
  const auto downloads = server.Routes().Requests("releases");
  ASSERT_EQ(downloads.size(), 2u);
  // The signature is fetched first, so it has already been downloaded by the time the installer
  // arrives.
  EXPECT_EQ(downloads[0].path, "/releases/Setup-157.exe.sig");
  EXPECT_EQ(downloads[1].path, "/releases/Setup-157.exe");

  // Next start, accepted: the installer is started and the application ends.
  fs::remove_all(dir.path() / "registry");
  app.answerYes = true;
  // The installer from the declined round is still in place with its signature, so this run can
  // offer it without another download.
  RunCheck();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "open");
  // The copy that was verified is started; only it is executable.
  EXPECT_TRUE(std::regex_match(launches[0].file,
                               std::regex(dir.path().string() + "/install/start-[A-Za-z0-9]{6}/setup_update\\.exe")))
      << launches[0].file;
  EXPECT_EQ(launchedContent.at(0), installer);
  // Exactly read, write and execute for the owner and nothing for group or others. The mask drops
  // bits outside the ordinary permissions before the comparison.
  EXPECT_EQ(fs::status(launches[0].file).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kInstallerPath).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The installer is started in the program's folder, not in the start- folder that holds its
  // copy.
  EXPECT_EQ(launches[0].directory, dir.path().string());
  EXPECT_EQ(launches[0].parameters, "");
  EXPECT_EQ(launches[0].show, SW_RESTORE);
  EXPECT_EQ(app.exitCodes, std::vector<int>{0});
  EXPECT_TRUE(log.Has(1, "Application exiting intentionally."));
  // The registry was emptied before this run, so a value here would mean that accepting had stored
  // a time, which only declining should do.
  EXPECT_FALSE(LastUpdateCheck().has_value());
}

TEST_F(UpdateFlowTest, InstallerChangedWhileThePromptIsOpenIsNotStarted) {
  PlaceInstaller(installer, pinned.Sign(installer));
  app.answerYes = true;
  // The answer comes after the file was swapped.
  struct SwappingApp : FakeApp {
    bool askYesNo(const std::string& title, const std::string& text) override {
      // The first check has passed by now and the yes has not been returned yet, so only another
      // check after the answer can notice the change. The .sig file still belongs to the old
      // content.
      WriteFileBytes(kInstallerPath, "tampered");
      return FakeApp::askYesNo(title, text);
    }
  } swapping;
  swapping.answerYes = true;
  gApplication = &swapping;
  checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
  EXPECT_EQ(swapping.questions.size(), 1u);
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(swapping.exitCodes.empty());
  EXPECT_FALSE(fs::exists(kInstallerPath));
  EXPECT_TRUE(log.Has(3, "An update has been downloaded but its signature couldn't be verified, deleting it."));
}

// Another program renames an unsigned file over the installer again and
// again while the update is accepted: the file started is always the one
// whose signature was checked.
TEST_F(UpdateFlowTest, InstallerSwappedDuringTheStartNeverStartsUnsignedCode) {
  // 2 << 20 is 2 MiB. The server still offers the installer from SetUp, which does not matter
  // because the rounds below place the file themselves.
  installer = std::string(2 << 20, 'M');  // a check that takes a while, as a real installer's does
  std::atomic<bool> stop{false};
  std::thread swapper;
  // The swapping starts once the update is offered: it races the start, not
  // the check made before the question.
  struct SwappingApp : FakeApp {
    std::function<void()> onAsk;
    bool askYesNo(const std::string& title, const std::string& text) override {
      onAsk();
      return FakeApp::askYesNo(title, text);
    }
  } swapping;
  swapping.answerYes = true;
  swapping.onAsk = [&] {
    // Both versions are written once and linked into place, so that each
    // stays in place about as long as the other whatever their sizes.
    WriteFileBytes("install/evil.src", "unsigned code");
    WriteFileBytes("install/good.src", installer);
    swapper = std::thread([&] {
      // The loop races code that may move or delete the same files, so single steps can fail and
      // are passed over. An exception leaving this thread would end the whole test process.
      std::error_code ec;
      for (int i = 0; !stop; ++i) {
        // Creating a link fails if the name exists. The name can be left over because POSIX rename
        // does nothing when both names already refer to the same file.
        fs::remove("install/next", ec);
        fs::create_hard_link(i % 2 == 0 ? "install/evil.src" : "install/good.src", "install/next", ec);
        // rename replaces the name in one step, so whoever opens the installer gets one complete
        // version or the other and not a half-written file. Even passes put the unsigned file in
        // place, odd ones the signed file.
        fs::rename("install/next", kInstallerPath, ec);
      }
    });
  };
  gApplication = &swapping;
  int started = 0;
  for (int round = 0; round < 40; ++round) {
    // No swapper is running at this point, so the check before the question finds the signed file.
    // This is what makes 40 questions in 40 rounds possible.
    PlaceInstaller(installer, pinned.Sign(installer));
    stop = false;
    checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
    stop = true;
    // The thread has to be joined before the next round, since assigning to a std::thread that is
    // still joinable terminates the process.
    if (swapper.joinable()) swapper.join();
    // A round may start nothing when the check met the unsigned file, so the list can be empty;
    // whatever was started must be the signed content.
    for (const std::string& content : launchedContent) EXPECT_EQ(content, installer) << "round " << round;
    started += static_cast<int>(launchedContent.size());
    launchedContent.clear();
  }
  EXPECT_EQ(swapping.questions.size(), 40u);
  EXPECT_GT(started, 0);  // the race was run through to the start
}

// The working directory is not the program's folder: the installer of the
// program's folder is checked and started, never the other one.
TEST_F(UpdateFlowTest, InstallerOfTheProgramFolderIsCheckedAndStarted) {
  app.answerYes = true;
  const fs::path program = dir.path() / "program";
  fs::create_directories(program / "install");
  gProgramFolder = program.wstring();
  struct Case {
    const char* what;
    std::string programFolderContent, workingDirContent;
    bool started;
  };
  for (const Case& c : {Case{"unsigned in the program folder", "unsigned code", installer, false},
                        Case{"signed in the program folder", installer, "unsigned code", true}}) {
    launches.clear();
    launchedContent.clear();
    // Both folders get the signature of the genuine installer and differ only in content, and the
    // second row swaps the contents. Code that looked in the working directory would therefore
    // fail both rows.
    PlaceInstaller(c.workingDirContent, pinned.Sign(installer));
    WriteFileBytes((program / kInstallerPath).string(), c.programFolderContent);
    WriteFileBytes((program / kInstallerPath).string() + ".sig", pinned.Sign(installer));
    checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
    ASSERT_EQ(launches.size(), c.started ? 1u : 0u) << c.what;
    if (c.started) {
      // rfind with position 0 tests for a prefix: it returns 0 just when the path begins with the
      // start- folder under the program folder.
      EXPECT_EQ(launches[0].file.rfind((program / "install/start-").string(), 0), 0u) << launches[0].file;
      EXPECT_EQ(launches[0].directory, program.string());
      EXPECT_EQ(launchedContent[0], installer);
    } else {
      EXPECT_FALSE(fs::exists(program / kInstallerPath)) << c.what;
      EXPECT_TRUE(log.Has(3, "An update has been downloaded but its signature couldn't be verified, deleting it."));
    }
  }
}

// The whole flow with a real start: the downloaded installer (a script
// here) runs in the program's folder and the application exits.
TEST_F(UpdateFlowTest, AcceptedDownloadStartsTheInstaller) {
  shell_standin::SetLaunchHook(nullptr);
  // The script writes to a relative path, so finding its output in the working directory, which is
  // also the program folder here, shows where it was run.
  installer = "#!/bin/sh\necho started > installer-ran\n";
  server.Routes().SetReleaseFile("Setup-157.exe", installer);
  server.Routes().SetReleaseFile("Setup-157.exe.sig", pinned.Sign(installer));
  app.answerYes = true;
  RunCheck();
  ASSERT_EQ(app.questions.size(), 1u);
  EXPECT_FALSE(log.Has(3, "Run installer command failed."));
  EXPECT_EQ(app.exitCodes, std::vector<int>{0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The script runs on its own after the start call returns, so the result is polled for up to 20
  // seconds. A missing file reads as empty, and comparing the full text avoids stopping between
  // the creation of the file and the write.
  while (ReadFileBytes("installer-ran") != "started\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFileBytes("installer-ran"), "started\n");
}

TEST_F(UpdateFlowTest, FailedRunOfTheInstallerStillExits) {
  PlaceInstaller(installer, pinned.Sign(installer));
  app.answerYes = true;
  // SE_ERR_FNF is the ShellExecute code for a file that was not found, one of the values up to 32
  // that mean failure. The application is still expected to exit, with code 0.
  shell_standin::SetLaunchHook([](const shell_standin::Launch&) { return intptr_t{SE_ERR_FNF}; });
  checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
  EXPECT_TRUE(log.Has(3, "Run installer command failed."));
  EXPECT_EQ(app.exitCodes, std::vector<int>{0});
}

TEST_F(UpdateFlowTest, UnreachableServiceIsLoggedAndStartUpGoesOn) {
  gServiceSettings.updateServiceUrl = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/v1/app-version";
  // The query throws on a refused connection, as the query table test shows. checkForUpdates has
  // to turn that into a log line, since an exception leaving it would fail this test.
  checkForUpdates(std::make_shared<RemoteOps>("Production", 156, "id"));
  EXPECT_TRUE(log.Has(3, "Update check failed: Networking error."));
  EXPECT_TRUE(app.questions.empty());
}

}  // namespace
