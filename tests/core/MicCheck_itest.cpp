#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "core/Controller.h"
#include "core/ServiceSettings.h"
#include "tests/core/FakeApp.h"
#include "tests/core/FileSizeLimit.h"
#include "tests/core/RestServer.h"
#include "tests/core/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class MicCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gServiceSettings;
    gServiceSettings.apiBaseUrl = server.BaseUrl();
    gServiceSettings.uploadTimeouts = {2000, 3000};
    app.voiceList = {{0, "Voice A", "US", "accent_a"}, {1, "Voice B", "UK", "accent_b"}};
  }
  void TearDown() override { gServiceSettings = saved; }

  // The recording frame's start, a capture tick feeding both recorders every
  // 20 ms while the mic check captures, and the stop on a thread of its own.
  // Returns how long the recorders kept recording after the stop request.
  std::chrono::milliseconds RunMicCheck(Controller& c, int framesBeforeStop) {
    c.micCheckRawRecorder.Start();
    c.micCheckProcessedRecorder.Start();
    c.micCheckCapturing = true;
    std::atomic<bool> stopRequested{false};
    std::atomic<std::chrono::steady_clock::rep> lastAppendAfterStop{0};
    std::thread tick([&] {
      int n = 0;
      while (c.micCheckCapturing) {
        std::vector<float> frame(320, 0.1f * static_cast<float>((n++ % 9) - 4));
        c.micCheckRawRecorder.Append(frame);
        c.micCheckProcessedRecorder.Append(std::vector<float>(320, 0.05f));
        if (stopRequested && c.micCheckRawRecorder.recording)
          lastAppendAfterStop = std::chrono::steady_clock::now().time_since_epoch().count();
        if (n == framesBeforeStop) stopRequested = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stopAt = std::chrono::steady_clock::now();
    std::thread stop([&c] { c.processMicCheckRecording(c.beginMicCheck()); });
    stop.join();
    tick.join();
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAppendAfterStop.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(last - stopAt);
  }

  // A recording of 0.2 s in both recorders, as the capture leaves it at the
  // stop request; the tail after it is cut short.
  void Record(Controller& c, float value) {
    c.micCheckTailFirst = std::chrono::milliseconds(10);
    c.micCheckTailSecond = std::chrono::milliseconds(10);
    c.micCheckRawRecorder.Start();
    c.micCheckProcessedRecorder.Start();
    c.micCheckRawRecorder.Append(std::vector<float>(3200, value));
    c.micCheckProcessedRecorder.Append(std::vector<float>(3200, value / 2));
    c.micCheckCapturing = true;
  }

  // Collects the output paths of the voices that converted.
  void RecordResults(Controller& c) {
    c.setVoiceConversionResultCallback([this](const VoiceConversionResult& r) {
      std::lock_guard<std::mutex> lock(resultsMutex);
      if (r.converted()) results.push_back(r.file);
    });
  }
  std::vector<std::string> SortedResults() {
    std::lock_guard<std::mutex> lock(resultsMutex);
    std::vector<std::string> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  ScopedWorkDir dir;
  LogCapture log;
  RestServer server;
  FakeApp app;
  ServiceSettings saved;
  std::mutex resultsMutex;
  std::vector<std::string> results;
};

int ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST_F(MicCheckTest, TwoVoicesOneFailingEndToEnd) {
  server.Routes().SetKnobs("process/accent_b", {500, std::string("model unavailable"), 0, false});
  Controller c(&app, nullptr, false);
  std::mutex m;
  std::set<std::pair<std::string, long>> results;
  c.setVoiceConversionResultCallback([&](const VoiceConversionResult& r) {
    std::lock_guard<std::mutex> lock(m);
    results.emplace(r.file, r.code);
  });
  const auto recordedAfterStop = RunMicCheck(c, 10);

  // The recordings went on through the 1.6 s tail (the last 20 ms tick before
  // the end may fall up to a few ticks early on a busy machine).
  EXPECT_GE(recordedAfterStop.count(), 1500);
  EXPECT_EQ(results, (std::set<std::pair<std::string, long>>{{"Voice A.wav", 200}, {"Voice B.wav", 500}}));
  const std::string pre = ReadFileBytes("recording-pre.wav");
  ASSERT_GT(pre.size(), 44u);
  EXPECT_EQ(fs::file_size("recording-post.wav"), pre.size());
  EXPECT_EQ(ReadFileBytes("Voice A.wav"), pre);  // the stand-in returns the recording
  EXPECT_EQ(ReadFileBytes("Voice B.wav"), "model unavailable");
  EXPECT_EQ(ReadFileBytes("embedding.dat"), standin::RestRoutes::EmbeddingFor(pre));
  EXPECT_EQ(fs::file_size("embedding.dat"), 768u);
  std::vector<float> embedding;
  EXPECT_FALSE(Controller::loadSpeakerEmbedding(embedding));
  EXPECT_FALSE(c.micCheckCapturing.load());

  const auto emb = server.Routes().Requests("speaker_embedding");
  ASSERT_EQ(emb.size(), 1u);
  EXPECT_EQ(emb[0].path, "/speaker_embedding/wav2spk.speaker.titanet");
  EXPECT_EQ(emb[0].Header("Content-Type"), "audio/vnd.wave");
  EXPECT_FALSE(emb[0].HasHeader("Authorization"));
  EXPECT_EQ(emb[0].body, pre);
  const auto process = server.Routes().Requests("process");
  ASSERT_EQ(process.size(), 2u);
  std::set<std::string> paths;
  for (const auto& r : process) {
    paths.insert(r.path);
    EXPECT_EQ(r.Header("Content-Type"), "audio/vnd.wave");
    EXPECT_EQ(r.body, pre);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/process/accent_a", "/process/accent_b"}));
  EXPECT_TRUE(log.Has(1, "Voice conversion completed for model: accent_a. Output file: Voice A.wav. Code: 200"));
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: accent_b. Output file: Voice B.wav. Code: 500"));
  EXPECT_EQ(log.Count(3, "Request failed with HTTP return code: 500"), 1);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back(), std::make_pair(1u, std::string("Mic check recording stopped")));
}

TEST_F(MicCheckTest, FailedRecheckKeepsTheStoredEmbedding) {
  const std::string stored(768, '\x11');
  struct Case {
    const char* what;
    standin::RouteKnobs knobs;
    const char* logLine;
  };
  const Case cases[] = {
      {"500", {500, std::string("error body"), 0, false}, "Request failed with HTTP return code: 500"},
      {"404", {404, std::string(""), 0, false}, "Request failed with HTTP return code: 404"},
      {"short 200", {200, std::string(100, 'x'), 0, false}, "Speaker embedding reply does not contain 192 32-bit floats"},
      {"long 200", {200, std::string(772, 'x'), 0, false}, "Speaker embedding reply does not contain 192 32-bit floats"},
      {"silent", {0, std::nullopt, 0, true}, "Request failed with error: Networking error: Timeout was reached"},
  };
  Controller c(&app, nullptr, false);
  WriteFileBytes("rec.wav", ReadFileBytes("rec.wav") + std::string("RIFF\x10\0\0\0WAVE", 12));
  for (const auto& k : cases) {
    log.Clear();
    WriteFileBytes("embedding.dat", stored);
    server.Routes().SetKnobs("speaker_embedding", k.knobs);
    c.requestSpeakerEmbedding("rec.wav");
    EXPECT_EQ(ReadFileBytes("embedding.dat"), stored) << k.what;
    EXPECT_TRUE(log.Has(3, k.logLine)) << k.what;
    EXPECT_FALSE(fs::exists("embedding.dat.download")) << k.what;
  }
  // A good reply replaces it.
  server.Routes().ClearKnobs();
  c.requestSpeakerEmbedding("rec.wav");
  EXPECT_EQ(ReadFileBytes("embedding.dat"), standin::RestRoutes::EmbeddingFor(ReadFileBytes("rec.wav")));
  EXPECT_TRUE(log.Has(1, "Speaker embedding data request. Model: wav2spk.speaker.titanet"));
}

TEST_F(MicCheckTest, UnreachableServiceLogsEveryVoiceAndStillEnds) {
  gServiceSettings.apiBaseUrl = "http://127.0.0.1:" + std::to_string(RefusedPort());
  Controller c(&app, nullptr, false);
  std::mutex m;
  std::multiset<std::pair<std::string, long>> reports;
  c.setVoiceConversionResultCallback([&](const VoiceConversionResult& r) {
    std::lock_guard<std::mutex> lock(m);
    reports.emplace(r.file, r.code);
  });
  c.micCheckTailFirst = std::chrono::milliseconds(10);
  c.micCheckTailSecond = std::chrono::milliseconds(10);
  RunMicCheck(c, 3);
  // Every voice reports that it did not convert, and says why.
  EXPECT_EQ(reports, (std::multiset<std::pair<std::string, long>>{{"Voice A.wav", 0}, {"Voice B.wav", 0}}));
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: accent_a. Output file: Voice A.wav. Error: Networking "
                         "error: Couldn't connect to server"));
  // One line for the embedding, one per voice.
  EXPECT_EQ(log.Count(3, "Request failed with error: Networking error: Couldn't connect to server"), 3);
  EXPECT_TRUE(fs::exists("recording-pre.wav"));
  EXPECT_FALSE(fs::exists("embedding.dat"));
  EXPECT_EQ(log.Lines().back(), std::make_pair(1u, std::string("Mic check recording stopped")));
}

TEST_F(MicCheckTest, VoiceNamesMustBePlainFileNamesAndModelsAreEscaped) {
  app.voiceList = {{0, "../outside", "x", "accent_a"}, {1, "sub/dir", "x", "accent_a"}, {2, "", "x", "accent_a"},
                   {3, "Fine", "x", "accent b"}};
  Controller c(&app, nullptr, false);
  std::atomic<int> calls{0}, converted{0};
  c.setVoiceConversionResultCallback([&](const VoiceConversionResult& r) {
    ++calls;
    if (r.converted()) ++converted;
  });
  WriteFileBytes("rec.wav", std::string("RIFF\x10\0\0\0WAVE", 12));
  c.sendMicCheckRecording("rec.wav", 1);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(converted.load(), 1);
  EXPECT_EQ(log.Count(3, "Request failed with error: Voice name is not a plain file name"), 3);
  const auto process = server.Routes().Requests("process");
  ASSERT_EQ(process.size(), 1u);
  EXPECT_EQ(process[0].target, "/process/accent%20b");
  EXPECT_TRUE(fs::exists("Fine.wav"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.wav"));
}

TEST_F(MicCheckTest, ASecondProcessingWaitsForTheFirstsUploads) {
  // The first mic check's conversions are held by the service; a second one
  // stopped meanwhile must not overwrite the recordings or upload before the
  // first has ended.
  server.Routes().SetKnobs("process", {0, std::nullopt, 0, true});
  Controller c(&app, nullptr, false);
  c.micCheckTailFirst = std::chrono::milliseconds(10);
  c.micCheckTailSecond = std::chrono::milliseconds(10);
  auto record = [&c](float value) {
    c.micCheckRawRecorder.Start();
    c.micCheckProcessedRecorder.Start();
    c.micCheckRawRecorder.Append(std::vector<float>(3200, value));
    c.micCheckProcessedRecorder.Append(std::vector<float>(3200, value));
    c.micCheckCapturing = true;
  };
  auto waitFor = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
  };
  record(0.25f);
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread first([&] {
    c.processMicCheckRecording(c.beginMicCheck());
    firstDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return server.Routes().Requests("process").size() == 2; }));
  const std::string firstRecording = ReadFileBytes("recording-pre.wav");

  record(-0.5f);
  std::thread second([&] {
    c.processMicCheckRecording(c.beginMicCheck());
    secondDone = true;
  });
  // The second has stopped its recorders and now waits for the first.
  ASSERT_TRUE(waitFor([&] { return !c.micCheckCapturing.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondDone.load());
  EXPECT_EQ(ReadFileBytes("recording-pre.wav"), firstRecording);
  EXPECT_EQ(server.Routes().Requests("speaker_embedding").size(), 1u);

  server.Routes().ClearKnobs();
  server.Routes().ReleaseHeld();
  first.join();
  second.join();
  EXPECT_TRUE(firstDone && secondDone);
  const std::string secondRecording = ReadFileBytes("recording-pre.wav");
  EXPECT_NE(secondRecording, firstRecording);
  const auto emb = server.Routes().Requests("speaker_embedding");
  ASSERT_EQ(emb.size(), 2u);
  EXPECT_EQ(emb[0].body, firstRecording);
  EXPECT_EQ(emb[1].body, secondRecording);
  // The second run's conversions were answered normally.
  EXPECT_EQ(ReadFileBytes("Voice A.wav"), secondRecording);
  EXPECT_EQ(ReadFileBytes("Voice B.wav"), secondRecording);
}

// A voice whose sample would overwrite a file of the mic check (the
// recording being uploaded) or another voice's sample is refused; the others
// go on with the recording intact.
TEST_F(MicCheckTest, VoiceNamesCollidingWithOtherFilesAreRefused) {
  app.voiceList = {{0, "recording-pre", "x", "accent_a"}, {1, "Voice A", "x", "accent_a"},
                   {2, "RECORDING-POST", "x", "accent_a"}, {3, "voice a", "x", "accent_b"},
                   {4, "Voice A", "x", "accent_b"}, {5, "Voice B", "x", "accent_b"}};
  Controller c(&app, nullptr, false);
  RecordResults(c);
  const std::string recording = std::string("RIFF\x10\0\0\0WAVE", 12) + std::string(4000, 'r');
  WriteFileBytes("recording-pre.wav", recording);
  WriteFileBytes("recording-post.wav", "processed");
  c.sendMicCheckRecording("recording-pre.wav", 1);
  EXPECT_EQ(SortedResults(), (std::vector<std::string>{"Voice A.wav", "Voice B.wav"}));
  EXPECT_EQ(log.Count(3, "Request failed with error: Voice file name is already used by the mic check or another voice"),
            4);
  EXPECT_EQ(ReadFileBytes("recording-pre.wav"), recording);
  EXPECT_EQ(ReadFileBytes("recording-post.wav"), "processed");
  const auto process = server.Routes().Requests("process");
  ASSERT_EQ(process.size(), 2u);
  for (const auto& request : process) EXPECT_EQ(request.body, recording);
  EXPECT_EQ(ReadFileBytes("Voice A.wav"), recording);  // the stand-in's processing echoes the upload
}

// Replies that are far larger than a voice sample or an embedding fail
// their request and leave no file behind.
TEST_F(MicCheckTest, OversizedRepliesLeaveNoFiles) {
  app.voiceList = {{0, "Voice A", "US", "accent_a"}, {1, "Voice B", "UK", "accent_b"}};
  server.Routes().SetKnobs("process/accent_a", {200, std::string((16u << 20) + 1, 'w'), 0, false});
  server.Routes().SetKnobs("speaker_embedding", {200, std::string(4096, 'e'), 0, false});
  Controller c(&app, nullptr, false);
  RecordResults(c);
  WriteFileBytes("rec.wav", std::string("RIFF\x10\0\0\0WAVE", 12));
  c.requestSpeakerEmbedding("rec.wav");
  c.sendMicCheckRecording("rec.wav", 1);
  EXPECT_FALSE(fs::exists("embedding.dat"));
  EXPECT_FALSE(fs::exists("embedding.dat.download"));
  EXPECT_FALSE(fs::exists("Voice A.wav"));
  EXPECT_TRUE(fs::exists("Voice B.wav"));
  EXPECT_EQ(SortedResults(), std::vector<std::string>{"Voice B.wav"});
  EXPECT_EQ(log.Count(3, "Request failed with error: Networking error: reply too large"), 2);
}

TEST_F(MicCheckTest, EmptyVoiceListMakesNoConversion) {
  app.voiceList.clear();
  Controller c(&app, nullptr, false);
  c.micCheckTailFirst = std::chrono::milliseconds(10);
  c.micCheckTailSecond = std::chrono::milliseconds(10);
  RunMicCheck(c, 3);
  EXPECT_TRUE(fs::exists("recording-pre.wav"));
  EXPECT_TRUE(fs::exists("recording-post.wav"));
  EXPECT_EQ(server.Routes().Requests("speaker_embedding").size(), 1u);
  EXPECT_TRUE(server.Routes().Requests("process").empty());
}

// Every voice reports its end, converted or not, and the log says why a
// voice failed: a reply stalled past the upload time-out, a reply over the
// size cap, a name that would overwrite a file of the mic check.
TEST_F(MicCheckTest, EveryVoiceReportsItsEndConvertedOrNot) {
  app.voiceList = {{0, "Voice A", "US", "accent_a"},
                   {1, "Voice B", "UK", "accent_b"},
                   {2, "Voice C", "AU", "accent_c"},
                   {3, "recording-post", "x", "accent_d"}};
  gServiceSettings.uploadTimeouts = {2000, 1500};
  server.Routes().SetKnobs("process/accent_b", {0, std::nullopt, 0, true});
  server.Routes().SetKnobs("process/accent_c", {200, std::string((16u << 20) + 1, 'w'), 0, false});
  Controller c(&app, nullptr, false);
  std::mutex m;
  std::multiset<std::pair<std::string, long>> reports;
  std::multiset<std::pair<int, size_t>> checksAndVoices;
  c.setVoiceConversionResultCallback([&](const VoiceConversionResult& r) {
    std::lock_guard<std::mutex> lock(m);
    reports.emplace(r.file, r.code);
    checksAndVoices.emplace(r.check, r.voice);
  });
  Record(c, 0.25f);
  c.processMicCheckRecording(7);

  EXPECT_EQ(reports, (std::multiset<std::pair<std::string, long>>{
                         {"Voice A.wav", 200}, {"Voice B.wav", 0}, {"Voice C.wav", 0}, {"recording-post.wav", 0}}));
  // Each report names its mic check and its voice's place in the list.
  EXPECT_EQ(checksAndVoices, (std::multiset<std::pair<int, size_t>>{{7, 0}, {7, 1}, {7, 2}, {7, 3}}));
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: accent_b. Output file: Voice B.wav. Error: Networking "
                         "error: Timeout was reached"));
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: accent_c. Output file: Voice C.wav. Error: Networking "
                         "error: reply too large"));
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: accent_d. Output file: recording-post.wav. Error: Voice "
                         "file name is already used by the mic check or another voice"));
  EXPECT_EQ(ReadFileBytes("Voice A.wav"), ReadFileBytes("recording-pre.wav"));
  EXPECT_FALSE(fs::exists("Voice B.wav"));
  EXPECT_FALSE(fs::exists("Voice C.wav"));
  EXPECT_EQ(server.Routes().Requests("process").size(), 3u);
  EXPECT_EQ(log.Lines().back(), std::make_pair(1u, std::string("Mic check recording stopped")));
}

// A recording that cannot be saved (the disk is full before its header or
// half-way through its samples) ends the mic check: nothing is uploaded,
// every voice reports that it did not convert, and neither an earlier
// recording nor a cut-off one is left under the recording's name.
TEST_F(MicCheckTest, ARecordingThatFailsToSaveIsNotUploaded) {
  struct Case {
    const char* what;
    rlim_t limit;  // bytes a file may hold
  };
  for (const Case& k : {Case{"full before the header", 0}, Case{"full mid-samples", 6000}}) {
    SCOPED_TRACE(k.what);
    log.Clear();
    server.Routes().ClearRequests();
    WriteFileBytes("recording-pre.wav", "an earlier mic check's recording");
    WriteFileBytes("recording-post.wav", "an earlier mic check's processed recording");
    Controller c(&app, nullptr, false);
    std::mutex m;
    std::multiset<std::pair<std::string, long>> reports;
    c.setVoiceConversionResultCallback([&](const VoiceConversionResult& r) {
      std::lock_guard<std::mutex> lock(m);
      reports.emplace(r.file, r.check == 3 ? r.code : -1);
    });
    Record(c, 0.25f);  // 12.8 kB of samples each
    {
      FileSizeLimit full(k.limit);
      c.processMicCheckRecording(3);
    }
    EXPECT_TRUE(server.Routes().Requests().empty());
    EXPECT_EQ(reports, (std::multiset<std::pair<std::string, long>>{{"Voice A.wav", 0}, {"Voice B.wav", 0}}));
    EXPECT_FALSE(fs::exists("recording-pre.wav"));
    EXPECT_FALSE(fs::exists("recording-post.wav"));
    EXPECT_TRUE(log.Has(3, "Mic check failed: the recording could not be saved; nothing was uploaded"));
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back(), std::make_pair(1u, std::string("Mic check recording stopped")));
  }
}

// The recordings, the voices' samples and the embedding hold the user's
// voice: only the owner may read them, whatever the umask, also where an
// earlier file of that name was readable by others.
TEST_F(MicCheckTest, VoiceFilesAreForTheOwnerOnly) {
  WriteFileBytes("Voice A.wav", "an earlier sample");
  WriteFileBytes("recording-pre.wav", "an earlier recording");
  ASSERT_EQ(chmod("Voice A.wav", 0644), 0);
  ASSERT_EQ(chmod("recording-pre.wav", 0644), 0);
  Controller c(&app, nullptr, false);
  Record(c, 0.25f);
  const mode_t oldMask = umask(022);
  c.processMicCheckRecording(c.beginMicCheck());
  umask(oldMask);
  ASSERT_EQ(fs::file_size("embedding.dat"), 768u);
  for (const char* file : {"recording-pre.wav", "recording-post.wav", "Voice A.wav", "Voice B.wav", "embedding.dat"})
    EXPECT_EQ(ModeOf(file), 0600) << file;
}

}  // namespace
