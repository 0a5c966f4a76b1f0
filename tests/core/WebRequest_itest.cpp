/*
 * Drives WebRequest over real connections to a REST server running inside the test process, and
 * checks both what the server received and what the caller got back. JSON and multipart calls go
 * mostly to an echo route that records the request and answers with a status and body set by the
 * test, while WAV uploads go mainly to the server's own routes, whose behaviour is changed through
 * knobs. Failures are expected as std::runtime_error with fixed texts or prefixes, and the output
 * file is then checked on disk. The global service settings are shared by these tests, so each
 * change to them is undone before the test ends.
 */
#include "core/WebRequest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/RestServer.h"
#include "tests/core/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both limits are 1000, which keeps the failing cases quick. The 1500 ms stall in the cut-off test
// works only while it stays longer than this.
constexpr HttpTimeouts kShort{1000, 1000};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here. Tests that care about the difference ask fs::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WebRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir = fs::temp_directory_path() / ("qv_web_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A route of this test that answers with the status and body the test asks for.
    server.Server().Get("/echo", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server.Server().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    wav = dir / "in.wav";
    // The explicit length 16 is needed because the literal contains NUL bytes, at which a plain
    // conversion would stop. With the 28 filler bytes the file has 44 bytes, and the size field
    // 0x24 = 36 is 44 - 8. The temporary stream closes at the end of the statement, so the bytes
    // are on disk before a test reads them.
    std::ofstream(wav, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16) << std::string(28, '\x01');
    saved = gServiceSettings;
  }
  void TearDown() override {
    gServiceSettings = saved;
    // The echo handlers capture this fixture, and server is declared first, so it would be
    // destroyed after the mutex and the vector they use. Stopping it here ends the handlers while
    // those members still exist.
    server.Stop();
    fs::remove_all(dir);
  }
  // Runs on a server thread. The lock keeps overlapping requests from changing the record at the
  // same time, and the request is recorded before the reply is filled in, so a test that has its
  // reply can count on finding the request in seen.
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(req);
    res.status = status;
    res.set_content(reply, "application/json");
  }
  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }

  RestServer server;
  fs::path dir, wav;
  std::mutex mutex;
  std::vector<httplib::Request> seen;
  int status = 200;
  std::string reply = R"({"ok":true})";
  ServiceSettings saved;
};

TEST_F(WebRequestTest, RequestsCarryTheirMethodHeadersAndBodies) {
  struct Case {
    int32_t mode;
    std::string token;
    json body;
    FileMap files;
    std::string method;
    std::string contentTypePrefix;
    std::string expectedBody;  // exact body, or "" for none; multipart checked separately
  };
  // The GET row passes a body to show that it is not sent. The second row lists b before a, but
  // nlohmann::json sorts object keys, hence the expected text starts with a. A null body is still
  // sent by a JSON POST, as the four characters null.
  const std::vector<Case> cases = {
      {WebRequest::Get, "", json{{"ignored", 1}}, {}, "GET", "application/json", ""},
      {WebRequest::PostJson, "", json{{"b", 2}, {"a", "x"}}, {}, "POST", "application/json", R"({"a":"x","b":2})"},
      {WebRequest::PostJson, "t0k", nullptr, {}, "POST", "application/json", "null"},
      {WebRequest::PostMultipart, "", json::object(), {{"b.bin", {1, 2}}, {"a.wav", {'R', 'I'}}}, "POST",
       "multipart/form-data", ""},
  };
  for (const auto& c : cases) {
    // Without this the size check below would count the requests of earlier rows, and seen[0]
    // would be the first row's request.
    seen.clear();
    WebRequest request(Url("/echo"), c.mode, kShort);
    request.setBearerToken(c.token);
    const WebResponse r = request.perform(c.body, c.files);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, json({{"ok", true}}));
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method, c.method);
    // rfind with position 0 matches only at the start, so this is a prefix test. Multipart needs
    // it because its header goes on with a boundary that changes between requests.
    EXPECT_EQ(req.get_header_value("Content-Type").rfind(c.contentTypePrefix, 0), 0u) << req.get_header_value("Content-Type");
    if (c.token.empty())
      EXPECT_FALSE(req.has_header("Authorization"));
    else
      EXPECT_EQ(req.get_header_value("Authorization"), "Bearer " + c.token);
    // The raw multipart text contains the boundary, so it cannot be compared with a fixed string;
    // the parsed parts are compared instead.
    if (c.files.empty()) {
      EXPECT_EQ(req.body, c.expectedBody);
    } else {
      ASSERT_EQ(req.files.size(), c.files.size());
      for (const auto& [name, bytes] : c.files) {
        // The part is looked up by its field name and then checked for its file name: the map key
        // serves as both.
        ASSERT_TRUE(req.has_file(name)) << name;
        const auto f = req.get_file_value(name);
        EXPECT_EQ(f.filename, name);
        EXPECT_EQ(f.content, std::string(bytes.begin(), bytes.end()));
      }
    }
  }
}

TEST_F(WebRequestTest, StatusesAndBodies) {
  struct Case {
    int status;
    std::string reply;
    json expectedBody;
    bool ok;
  };
  // Success follows the status alone: "not json" with 200 still counts as success but gives a null
  // body. The body is kept only on success, so the valid JSON sent with 404 and 500 comes back as
  // null too.
  for (const Case& c : {Case{200, R"({"a":[1,2]})", json{{"a", {1, 2}}}, true}, Case{200, "not json", nullptr, true},
                        Case{404, R"({"a":1})", nullptr, false}, Case{500, R"({"a":1})", nullptr, false}}) {
    status = c.status;
    reply = c.reply;
    WebRequest request(Url("/echo"), WebRequest::PostJson, kShort);
    const WebResponse r = request.performJson(json{{"x", 1}});
    EXPECT_EQ(r.code, c.status);
    EXPECT_EQ(r.body, c.expectedBody) << c.reply;
    // The three bool calls reuse the request object that has already performed one call, so this
    // also covers repeated use of one object.
    EXPECT_EQ(request.postJson(json::object()), c.ok);
    EXPECT_EQ(request.probe(), c.ok);
    EXPECT_EQ(request.postFiles(json::object(), {}), c.ok);
  }
}

// Nested(2) gives "[[]]": the text takes two bytes for each level, and the innermost array is
// empty.
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A reply from the network is held to a nesting depth and a size before it
// becomes a value; a refused reply fails the request instead of exhausting
// the stack or the memory.
TEST_F(WebRequestTest, DeepOrLargeJsonRepliesFailTheRequest) {
  struct Case {
    const char* what;
    std::string reply;
    size_t limit;  // 0: the default
    bool accepted;
  };
  const size_t limit = WebRequest::kDefaultMaxReplyBytes;
  // The text around the filler is 6 characters in front and 2 behind, so limit - 8 filler
  // characters make a reply of exactly limit bytes.
  const std::string padded = R"({"a":")" + std::string(limit - 8, 'x') + R"("})";
  // Each row is meant to hit one limit only. 150000 levels take 300000 bytes, well under the 1 <<
  // 20 set for that row, so depth alone refuses it. The appended space is legal after a JSON
  // value, so the reply one byte over stays valid JSON and fails by size alone, and passes once
  // the limit is raised by one.
  const std::vector<Case> cases = {
      {"150000 levels", Nested(150000), 1u << 20, false},
      {"64 levels", Nested(64), 0, true},
      {"65 levels", Nested(65), 0, false},
      {"deep inside an object", R"({"a":)" + Nested(100) + "}", 0, false},
      {"at the limit", padded, 0, true},
      {"one byte over the limit", padded + " ", 0, false},
      {"larger limit", padded + " ", limit + 1, true},
  };
  for (const auto& c : cases) {
    status = 200;
    reply = c.reply;
    WebRequest request(Url("/echo"), WebRequest::Get, kShort);
    if (c.limit) request.setMaxReplyBytes(c.limit);
    if (c.accepted) {
      EXPECT_FALSE(request.performJson(nullptr).body.is_null()) << c.what;
    } else {
      try {
        request.performJson(nullptr);
        // This records a failure without throwing, so it is not swallowed by the catch below.
        ADD_FAILURE() << "accepted: " << c.what;
      } catch (const std::runtime_error& e) {
        // Too deep and too large give the same text as a failed connection; the caller of
        // performJson cannot tell them apart.
        EXPECT_EQ(std::string(e.what()), "Networking error.") << c.what;
      }
    }
  }
}

TEST_F(WebRequestTest, WavUploadWritesTheReplyWhateverTheStatus) {
  struct Case {
    int status;
    std::string replyBody;
  };
  // The 200 row sets no knob, so the route answers by itself and is expected to return the
  // uploaded bytes. The other rows replace the reply with plain text, which must reach the output
  // file unchanged.
  for (const Case& c : {Case{200, ""}, Case{500, "service failed"}, Case{404, "no such model"}}) {
    server.Routes().ClearKnobs();
    if (c.status != 200) server.Routes().SetKnobs("process", {c.status, c.replyBody, 0, false});
    server.Routes().ClearRequests();
    WebRequest request(Url("/process/accent_a"), WebRequest::PostJson, kShort);
    const std::string out = (dir / "out.wav").string();
    std::vector<std::pair<std::string, long>> calls;
    // Starts with values that no row expects, so the checks below prove that both fields were
    // overwritten, the body with null.
    WebResponse response(-1, "x");
    request.postWavForProcessing(response, wav.string(), out,
                                 [&](const std::string& path, long code) { calls.emplace_back(path, code); });
    EXPECT_EQ(response.code, c.status);
    EXPECT_TRUE(response.body.is_null());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, static_cast<long>(c.status)));
    const std::string sent = ReadFile(wav.string());
    EXPECT_EQ(ReadFile(out), c.status == 200 ? sent : c.replyBody);
    const auto reqs = server.Routes().Requests("process");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The upload sets its own content type although the request was built in PostJson mode.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "audio/vnd.wave");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    EXPECT_EQ(reqs[0].body, sent);
  }
  // The embedding upload: same request, no callback, bearer when set.
  server.Routes().ClearKnobs();
  // Drops the uploads recorded above, so that at(0) below can only be this request.
  server.Routes().ClearRequests();
  WebRequest request(Url("/speaker_embedding/wav2spk.speaker.titanet"), WebRequest::PostJson, kShort);
  request.setBearerToken("abc");
  WebResponse response(0, nullptr);
  request.postWavForSpeakerEmbedding(response, wav.string(), (dir / "emb.dat").string());
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(fs::file_size(dir / "emb.dat"), 768u);
  EXPECT_EQ(server.Routes().Requests("speaker_embedding").at(0).Header("Authorization"), "Bearer abc");
}

TEST_F(WebRequestTest, WavReplyLargerThanTheLimitLeavesNoFile) {
  const std::string out = (dir / "out.wav").string();
  // The reply has 1000 bytes, so the first limit is met exactly and must pass. Its file is left in
  // place on purpose: the round with limit 100 then has to end with no file at all, not merely
  // without creating one.
  for (const size_t limit : {size_t{1000}, size_t{100}}) {
    server.Routes().SetKnobs("process", {200, std::string(1000, 'w'), 0, false});
    WebRequest request(Url("/process/accent_a"), WebRequest::PostJson, kShort);
    request.setMaxReplyBytes(limit);
    WebResponse response(0, nullptr);
    bool called = false;
    if (limit == 1000) {
      request.postWavForProcessing(response, wav.string(), out, [&](const std::string&, long) { called = true; });
      EXPECT_TRUE(called);
      EXPECT_EQ(fs::file_size(out), 1000u);
      continue;
    }
    try {
      request.postWavForProcessing(response, wav.string(), out, [&](const std::string&, long) { called = true; });
      ADD_FAILURE() << "a reply over the limit was accepted";
    } catch (const std::runtime_error& e) {
      // Unlike performJson, the upload names the cause after the prefix.
      EXPECT_EQ(std::string(e.what()), "Networking error: reply too large");
    }
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(out));
  }
}

// A reply whose body stops half-way, by a stall past the time-out or by a
// closed connection, fails the upload and leaves no partial output file.
TEST_F(WebRequestTest, WavReplyCutOffMidBodyLeavesNoFile) {
  struct Case {
    const char* name;
    int stallMs;  // before the connection is dropped
    bool embedding;
  };
  // The first row's stall of 1500 ms is longer than the limits in kShort, so the client gives up
  // while it waits for the second half.
  const Case cases[] = {{"times out", 1500, false}, {"is closed", 0, false}, {"embedding closed", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Server().Post("/cut", [stallMs = c.stallMs](const httplib::Request&, httplib::Response& res) {
      // The reply announces 4000 bytes. The provider is first called with offset 0 and sends 2000,
      // then called again with offset 2000, where it returns false. The client can therefore tell
      // from the announced length that the body is incomplete.
      res.set_content_provider(4000, "audio/vnd.wave", [stallMs](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string half(2000, 'v');
          sink.write(half.data(), half.size());
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        return false;  // drops the connection with half of the body sent
      });
    });
    const std::string out = (dir / (c.embedding ? "embedding.dat" : "voice.wav")).string();
    // An older file is already there, so the final check shows that a failed upload removes it as
    // well, and a stale reply cannot be taken for a new one.
    std::ofstream(out) << "an earlier reply";
    WebRequest request(Url("/cut"), WebRequest::PostJson, kShort);
    WebResponse response(0, nullptr);
    bool called = false;
    try {
      if (c.embedding)
        request.postWavForSpeakerEmbedding(response, wav.string(), out);
      else
        request.postWavForProcessing(response, wav.string(), out, [&](const std::string&, long) { called = true; });
      ADD_FAILURE() << "a reply cut off mid-body was accepted";
    } catch (const std::runtime_error& e) {
      // Only the prefix is compared, because the rest depends on how the transfer broke off.
      EXPECT_THAT(e.what(), ::testing::StartsWith("Networking error: "));
    }
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(WebRequestTest, WavUploadFileFailures) {
  const std::string empty = (dir / "empty.wav").string();
  std::ofstream(empty).close();
  struct Case {
    std::string input;
    std::string output;
    bool embedding;
    std::string message;
  };
  // Each row breaks one file only. The directory "no" is never created, so opening an output
  // inside it fails, and the two upload methods report that with different texts.
  const std::vector<Case> cases = {
      {(dir / "missing.wav").string(), (dir / "o.wav").string(), false, "Failed to open input WAV file"},
      {empty, (dir / "o.wav").string(), false, "Input WAV file is empty"},
      {wav.string(), (dir / "no" / "o.wav").string(), false, "Failed to open output WAV file"},
      {wav.string(), (dir / "no" / "e.dat").string(), true, "Failed to open speaker embedding file for writing"},
  };
  for (const auto& c : cases) {
    WebRequest request(Url("/process/m"), WebRequest::PostJson, kShort);
    WebResponse response(0, nullptr);
    bool called = false;
    try {
      if (c.embedding)
        request.postWavForSpeakerEmbedding(response, c.input, c.output);
      else
        request.postWavForProcessing(response, c.input, c.output, [&](const std::string&, long) { called = true; });
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(called);
  }
  // Both files are checked before anything is sent: even the rows with a good input and a bad
  // output leave no request at the server.
  EXPECT_TRUE(server.Routes().Requests().empty());
}

TEST_F(WebRequestTest, RefusedAndSilentServersFailWithTheirTexts) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusedPort());
  // These knobs make the routes take a request and leave it unanswered, which the client sees as a
  // time-out.
  server.Routes().SetKnobs("process", {0, std::nullopt, 0, true});
  server.Routes().SetKnobs("geolocation", {0, std::nullopt, 0, true});
  server.Routes().SetKnobs("update", {0, std::nullopt, 0, true});
  struct Case {
    std::string base;
    bool silent;
  };
  // The same three calls run against a port that refuses connections and then against the silent
  // server, so only the reported reason should change.
  for (const Case& c : {Case{refused, false}, Case{server.BaseUrl(), true}}) {
    const auto start = std::chrono::steady_clock::now();
    {
      WebRequest request(c.base + "/v1/app-version", WebRequest::Get, kShort);
      try {
        request.performJson(nullptr);
        ADD_FAILURE();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Networking error.");
      }
    }
    {
      WebRequest request(c.base + "/process/m", WebRequest::PostJson, kShort);
      WebResponse response(0, nullptr);
      bool called = false;
      try {
        request.postWavForProcessing(response, wav.string(), (dir / "o.wav").string(),
                                     [&](const std::string&, long) { called = true; });
        ADD_FAILURE();
      } catch (const std::runtime_error& e) {
        // The reason after the prefix is libcurl's own error text, so these strings depend on the
        // library's wording.
        EXPECT_EQ(std::string(e.what()), c.silent ? "Networking error: Timeout was reached"
                                                  : "Networking error: Couldn't connect to server");
      }
      EXPECT_FALSE(called);
    }
    {
      // getCountry takes its address from the global settings, which is why the request can be
      // built with an empty URL.
      gServiceSettings.geolocationBaseUrl = c.base;
      WebRequest request("", WebRequest::Get, kShort);
      try {
        request.getCountry();
        ADD_FAILURE();
      } catch (const std::runtime_error& e) {
        const std::string reason = c.silent ? "Timeout was reached" : "Couldn't connect to server";
        EXPECT_EQ(std::string(e.what()), "Networking error during country code lookup: " + reason);
      }
    }
    // A silent server costs each call about its one-second limit, never more.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Three calls with limits of about a second each need some three seconds at worst; the rest is
    // slack for slow machines.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
  // The refused round never reached this server, so the one request comes from the silent round.
  // It also shows that a timed-out upload is not sent a second time.
  EXPECT_EQ(server.Routes().Requests("process").size(), 1u);
}

TEST_F(WebRequestTest, GetCountryUsesTheGeolocationServiceOnly) {
  gServiceSettings.geolocationBaseUrl = server.BaseUrl();
  // The URL, the POST mode and the token are all set to things the lookup must not use: the checks
  // below expect a GET to the geolocation address, no bearer token, and no call to the echo route.
  WebRequest request(Url("/echo"), WebRequest::PostJson, kShort);
  request.setBearerToken("secret");
  const WebResponse r = request.getCountry();
  EXPECT_EQ(r.code, 200);
  // The empty default turns a missing key into a failed comparison instead of an exception.
  EXPECT_EQ(r.body.value("countryCode", ""), "DE");
  const auto reqs = server.Routes().Requests("geolocation");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/json/");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_TRUE(seen.empty());
}

}  // namespace

namespace {

TEST(WebRequestTlsTest, CertificatesAreVerifiedAgainstTheConfiguredBundle) {
  RestServer tls(true);
  // This test has no fixture to restore the global settings, so it keeps its own copy and puts it
  // back at the end.
  const ServiceSettings saved = gServiceSettings;
  const auto dir = fs::temp_directory_path() / ("qv_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string wav = (dir / "in.wav").string();
  WriteFileBytes(wav, std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\x02'));
  const std::string url = tls.BaseUrl() + "/speaker_embedding/wav2spk.speaker.titanet";

  // Without the test CA the server's certificate is not trusted.
  gServiceSettings.caFile.clear();
  {
    WebRequest request(url, WebRequest::PostJson, kShort);
    WebResponse response(0, nullptr);
    try {
      request.postWavForSpeakerEmbedding(response, wav, (dir / "e.dat").string());
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Networking error: "));
    }
  }
  // The handshake fails before the request is sent, so the audio never reaches a server that could
  // not prove its identity.
  EXPECT_TRUE(tls.Routes().Requests().empty());

  // Only the CA file changes between the two attempts. The same URL and input now succeed, so the
  // earlier refusal came from the certificate check and not from the route or the file.
  gServiceSettings.caFile = TestCaFile();
  {
    WebRequest request(url, WebRequest::PostJson, kShort);
    WebResponse response(0, nullptr);
    request.postWavForSpeakerEmbedding(response, wav, (dir / "e.dat").string());
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(fs::file_size(dir / "e.dat"), 768u);
  }
  gServiceSettings = saved;
  fs::remove_all(dir);
}

}  // namespace
