/*
 * Downloads from a small HTTP server on the loopback address through URLDownloadToFileA and checks
 * that the return code, the files on disk and the callback reports tell the same story. The
 * fixture runs the server on its own thread with one good route, two failing ones and one that
 * stalls. RecordingCallback stores the progress and stop reports for comparison after the call
 * returns. A download that does not succeed may leave neither the target nor its ".part" file, and
 * its single stop report carries the returned code.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/UrlMon.h"

namespace fs = std::filesystem;

namespace {

// Records every callback; can abort at a chosen status.
class RecordingCallback final : public IBindStatusCallback {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The constant counts mean that releasing never deletes the object; it lives on the test's stack
  // and must outlast the download.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnStartBinding(DWORD, IBinding*) override {
    ++starts;
    return E_NOTIMPL;
  }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  // The event is stored before the abort decision, so the report that triggers an abort is in the
  // list too. The default `abortAt` of 0 is no BINDSTATUS value and aborts nothing.
  HRESULT OnProgress(ULONG progress, ULONG max, ULONG status, LPCWSTR) override {
    events.push_back({progress, max, status});
    return status == abortAt ? E_ABORT : S_OK;
  }
  HRESULT OnStopBinding(HRESULT result, LPCWSTR) override {
    stops.push_back(result);
    return S_OK;
  }
  HRESULT GetBindInfo(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
  HRESULT OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

  struct Event {
    ULONG progress, max, status;
  };
  std::vector<Event> events;
  std::vector<HRESULT> stops;
  int starts = 0;
  ULONG abortAt = 0;
};

class UrlDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("qv_dl_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    payload.assign(300000, 'x');
    // Byte i holds i x 7 modulo 256, for example 3 at index 37 (259 - 256). The pattern repeats
    // only after 256 bytes, so lost or shifted data shows in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    server.Get("/file.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Sends three bytes and then blocks a server thread, so the client has a working connection
      // that goes silent. Returning false ends the response once the fixture is stopping.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
    // Binding before the thread starts makes the port known to Url without any hand-over between
    // threads.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Short limits let the stalled download fail quickly. They are not tied to the fixture object,
    // so TearDown sets other values again.
    urlmon_standin::SetTimeouts(1000, 1);
  }
  void TearDown() override {
    // Has to come before the join: a handler still inside the stall loop leaves only when it sees
    // this flag, and the server thread waits for its handlers.
    stopping = true;
    server.stop();
    thread.join();
    fs::remove_all(dir);
    urlmon_standin::SetTimeouts(10000, 30);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  fs::path dir;
  std::string payload;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
};

TEST_F(UrlDownloadTest, CompleteDownloadReportsEndAtFullProgress) {
  RecordingCallback cb;
  const std::string file = (dir / "setup.exe").string();
  ASSERT_EQ(URLDownloadToFileA(nullptr, Url("/file.bin").c_str(), file.c_str(), 0, &cb), S_OK);
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, payload);
  EXPECT_FALSE(fs::exists(file + ".part"));
  EXPECT_EQ(cb.starts, 1);
  ASSERT_EQ(cb.stops, std::vector<HRESULT>{S_OK});
  ASSERT_GE(cb.events.size(), 3u);
  EXPECT_EQ(cb.events.front().status, BINDSTATUS_CONNECTING);
  EXPECT_EQ(cb.events.back().status, BINDSTATUS_ENDDOWNLOADDATA);
  EXPECT_EQ(cb.events.back().progress, payload.size());
  EXPECT_EQ(cb.events.back().max, payload.size());
  // Only the last report carries the end status.
  for (size_t i = 0; i + 1 < cb.events.size(); ++i) EXPECT_NE(cb.events[i].status, BINDSTATUS_ENDDOWNLOADDATA);
}

TEST_F(UrlDownloadTest, FailuresLeaveNoFileAndNeverReportTheEnd) {
  struct Case {
    std::string url;
    HRESULT expected;
  };
  // The cases fail at different stages: 404 and 500 are answers from a server, port 1 is expected
  // to refuse the connection, and the stalled route connects and delivers three bytes before the
  // time-out. Each has its own error code.
  for (const Case& c : {Case{Url("/missing"), INET_E_RESOURCE_NOT_FOUND}, Case{Url("/error"), INET_E_DOWNLOAD_FAILURE},
                        Case{"http://127.0.0.1:1/none", INET_E_CANNOT_CONNECT},
                        Case{Url("/stall"), INET_E_CONNECTION_TIMEOUT}}) {
    RecordingCallback cb;
    const std::string file = (dir / "fail.exe").string();
    EXPECT_EQ(URLDownloadToFileA(nullptr, c.url.c_str(), file.c_str(), 0, &cb), c.expected) << c.url;
    EXPECT_FALSE(fs::exists(file)) << c.url;
    EXPECT_FALSE(fs::exists(file + ".part")) << c.url;
    ASSERT_EQ(cb.stops, std::vector<HRESULT>{c.expected}) << c.url;
    for (const auto& e : cb.events) EXPECT_NE(e.status, BINDSTATUS_ENDDOWNLOADDATA) << c.url;
  }
}

// The whole body arrives but the file cannot take its name (a folder holds
// it): the caller must not be told the download ended.
TEST_F(UrlDownloadTest, FileThatCannotBePutInPlaceNeverReportsTheEnd) {
  RecordingCallback cb;
  const fs::path file = dir / "taken.exe";
  // The folder is given content because an empty one could be replaced or removed more easily; the
  // check below confirms that the content survived.
  fs::create_directories(file / "inside");
  EXPECT_EQ(URLDownloadToFileA(nullptr, Url("/file.bin").c_str(), file.string().c_str(), 0, &cb), E_ACCESSDENIED);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_EQ(cb.stops, std::vector<HRESULT>{E_ACCESSDENIED});
  for (const auto& e : cb.events) EXPECT_NE(e.status, BINDSTATUS_ENDDOWNLOADDATA);
}

TEST_F(UrlDownloadTest, CallbackCanAbort) {
  const std::string file = (dir / "aborted.exe").string();
  // Also at the very end, when the file is already complete.
  for (const ULONG at : {BINDSTATUS_DOWNLOADINGDATA, BINDSTATUS_ENDDOWNLOADDATA}) {
    RecordingCallback cb;
    cb.abortAt = at;
    EXPECT_EQ(URLDownloadToFileA(nullptr, Url("/file.bin").c_str(), file.c_str(), 0, &cb), E_ABORT) << at;
    // For the end status this means a fully received file is removed again, because the callback's
    // refusal counts as a failed download.
    EXPECT_FALSE(fs::exists(file)) << at;
    EXPECT_FALSE(fs::exists(file + ".part")) << at;
    EXPECT_EQ(cb.stops, std::vector<HRESULT>{E_ABORT}) << at;
  }
  // And without any callback at all the download still works.
  EXPECT_EQ(URLDownloadToFileA(nullptr, Url("/file.bin").c_str(), file.c_str(), 0, nullptr), S_OK);
  // The name is the one both aborted runs used, so nothing they left behind may block a later
  // download.
  EXPECT_EQ(fs::file_size(file), payload.size());
}

}  // namespace
