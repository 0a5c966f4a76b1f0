// The window-level stand-ins on real windows.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "UiHarness.h"
#include "platform/ipc/UserSocket.h"
#include "platform/window/Window.h"
#include "tests/platform/TricklingPeer.h"

// Exercises the window-handle functions on real wx frames: posted messages, titles served over
// Unix sockets, screen geometry, layered drawing and one record layout. The message tests share a
// path: a frame is bound to a handle, a lambda collects what arrives in a vector, a message is
// posted, and events are pumped until it shows up. Title serving, the work-area hook and the alpha
// hook are set for the whole process, so the tests that use them also undo them before they end.
// Paths and titles carry the process id to keep parallel runs apart.
extern char** environ;

namespace {

// Used in both directions: what a window procedure received, and what SendRecords writes to a
// socket.
struct Recorded {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

TEST(WindowHandles, MessagesReachTheProcedureInOrderAndNullIsDropped) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "handles");
  std::vector<Recorded> seen;
  // The lambda holds `seen` by reference, so the frame has to go before the vector does.
  HWND hwnd = window_standin::AttachWindow(frame, [&](UINT m, WPARAM w, LPARAM l) {
    seen.push_back({m, w, l});
    return LRESULT(0);
  });
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(window_standin::HandleOf(frame), hwnd);
  EXPECT_EQ(window_standin::WindowOf(hwnd), frame);

  EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 1, 1, WM_LBUTTONDOWN));
  // The post reports success although the message must not arrive: three posts here, two records
  // below.
  EXPECT_TRUE(PostMessageW(hwnd, WM_NULL, 0, 0));
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 2, 7, -3));
  EXPECT_TRUE(seen.empty()) << "posting queues; nothing runs inside the call";
  ASSERT_TRUE(uitest::PumpUntil([&] { return seen.size() >= 2; }));
  // The wait above ends at the second record; this extra time lets an unwanted third one show up
  // before the exact count is checked.
  uitest::PumpFor(30);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, WM_USER + 1);
  EXPECT_EQ(seen[0].lParam, LPARAM(WM_LBUTTONDOWN));
  EXPECT_EQ(seen[1].message, WM_USER + 2);
  EXPECT_EQ(seen[1].wParam, WPARAM(7));
  // A negative value shows that the sign survives the queue.
  EXPECT_EQ(seen[1].lParam, LPARAM(-3));

  // A message queued before the window goes is dropped with it.
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 3, 0, 0));
  // Plain delete ends the window at once, while Destroy() would put it off to idle time, so the
  // message posted above is still queued when its window goes.
  delete frame;
  EXPECT_EQ(window_standin::WindowOf(hwnd), nullptr);
  uitest::PumpFor(30);
  EXPECT_EQ(seen.size(), 2u);
  // The handle value outlives its window; using it must fail cleanly, for posting as well as for
  // the rectangle below.
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER + 1, 0, 0));
  RECT r;
  EXPECT_FALSE(GetWindowRect(hwnd, &r));
}

// Registered messages start at 0xC000, above the WM_USER and WM_APP ranges, so they cannot collide
// with the private messages used in these tests. An empty name yields 0, which is no valid
// registration.
TEST(WindowHandles, RegisteredMessagesAreStablePerName) {
  UINT a = RegisterWindowMessageW(L"TaskbarCreated");
  UINT b = RegisterWindowMessageW(L"SomethingElse");
  EXPECT_GE(a, 0xC000u);
  EXPECT_GE(b, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterWindowMessageW(L"TaskbarCreated"), a);
  EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
}

// Looked up from a worker thread, where only titles served over sockets count.
HWND FindServedWindow(const std::string& title) {
  HWND found = nullptr;
  // The join makes the write to `found` visible here without a lock. It also blocks the main
  // thread, so a served title must be answered without the main event loop running.
  std::thread([&] { found = FindWindowA(nullptr, title.c_str()); }).join();
  return found;
}

// A program on another display with the same title neither keeps this one
// from serving it nor answers lookups made here.
TEST(RemoteWindows, TitlesAreServedAndFoundPerDisplay) {
  const std::string title = "served title " + std::to_string(getpid());
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  // The socket path depends on DISPLAY at the time of the call, so switching it briefly yields the
  // path that a program on display :4711 would serve the same title on.
  setenv("DISPLAY", ":4711", 1);
  const std::string elsewherePath = window_standin::WindowTitleSocketPath(title);
  user_socket::Server elsewhere;
  ASSERT_TRUE(elsewhere.Start(elsewherePath, [](user_socket::Connection&) {}));
  // Has to be restored before the title is served and looked up, or both would work on the other
  // display's path.
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_NE(window_standin::WindowTitleSocketPath(title), elsewherePath);

  auto* frame = new wxFrame(nullptr, wxID_ANY, "served");
  std::vector<Recorded> seen;
  HWND hwnd = window_standin::AttachWindow(frame, [&](UINT m, WPARAM w, LPARAM l) {
    seen.push_back({m, w, l});
    return LRESULT(0);
  });
  // The list names the records that may come in from outside; the post below matches its one entry
  // in all three values.
  ASSERT_TRUE(window_standin::ServeWindowTitle(hwnd, title, {{WM_USER + 5, 3, WM_LBUTTONDOWN}}));
  const HWND remote = FindServedWindow(title);
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(PostMessageW(remote, WM_USER + 5, 3, WM_LBUTTONDOWN));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].message, WM_USER + 5);
  EXPECT_EQ(seen[0].wParam, WPARAM(3));
  EXPECT_EQ(seen[0].lParam, LPARAM(WM_LBUTTONDOWN));

  // With this display's server gone, the other display's is not found.
  window_standin::StopServingWindowTitle();
  // The other display's server is still running at this point and is stopped only afterwards;
  // otherwise a null result would prove nothing.
  EXPECT_EQ(FindServedWindow(title), nullptr);
  elsewhere.Stop();
  delete frame;
}

// Sends `records` {message, wParam, lParam} to `path` over one connection.
void SendRecords(const std::string& path, const std::vector<Recorded>& records) {
  const int fd = user_socket::Connect(path);
  ASSERT_GE(fd, 0);
  for (const Recorded& r : records) {
    // The layout on the wire is 4 + 4 + 8 + 8 = 24 bytes. The reserved field fills the gap before
    // the 64-bit values, so no padding with undefined content is sent.
    const struct {
      uint32_t message, reserved;
      uint64_t wParam;
      int64_t lParam;
    } wire{r.message, 0, r.wParam, r.lParam};
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the whole test program.
    ASSERT_EQ(send(fd, &wire, sizeof wire, MSG_NOSIGNAL), 24);
  }
  close(fd);
}

// The records another process may send are those the served window takes:
// here the second start's hand-over. A peer that trickles its bytes delays
// neither a hand-over behind it nor the end of serving.
TEST(RemoteWindows, OnlyAcceptedRecordsArePostedAndATricklingPeerHoldsNothing) {
  const std::string title = "hand-over title " + std::to_string(getpid());
  auto* frame = new wxFrame(nullptr, wxID_ANY, "hand-over");
  std::vector<Recorded> seen;
  HWND hwnd = window_standin::AttachWindow(frame, [&](UINT m, WPARAM w, LPARAM l) {
    seen.push_back({m, w, l});
    return LRESULT(0);
  });
  const window_standin::RemoteMessage handOver{WM_USER + 1, 0, WM_LBUTTONDOWN};
  ASSERT_TRUE(window_standin::ServeWindowTitle(hwnd, title, {handOver}));
  const std::string path = window_standin::WindowTitleSocketPath(title);

  // 160 shell broadcasts in ten connections, a right press on the icon (it
  // would pop up the tray menu) and the hand-over message with other values.
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  for (int i = 0; i < 10; ++i) SendRecords(path, std::vector<Recorded>(16, Recorded{taskbarCreated, 0, 0}));
  // The first record differs from the hand-over only in lParam, the second only in wParam, the
  // third in message and lParam, so a check of the message number alone would let two of them
  // through.
  SendRecords(path, {{WM_USER + 1, 0, WM_RBUTTONDOWN}, {WM_USER + 1, 1, WM_LBUTTONDOWN}, {WM_USER + 2, 0, 0}});
  const HWND remote = FindServedWindow(title);
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(PostMessageW(remote, handOver.message, handOver.wParam, handOver.lParam));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !seen.empty(); }));
  // Gives refused records that were wrongly posted time to arrive, so that the count of one below
  // means something.
  uitest::PumpFor(200);
  ASSERT_EQ(seen.size(), 1u) << "first seen: " << seen[0].message;
  EXPECT_EQ(seen[0].message, handOver.message);
  EXPECT_EQ(seen[0].lParam, handOver.lParam);

  {
    TricklingPeer trickling(path);
    // The peer must be sending before the hand-over is posted, or the hand-over would not be
    // behind it.
    ASSERT_TRUE(uitest::PumpUntil([&] { return trickling.Started(); }));
    // Drops the earlier hand-over, so the wait below can only end on the new one. Its limit of 8 s
    // is shorter than the peer's 12 s: serving the peers one after the other would fail.
    seen.clear();
    EXPECT_TRUE(PostMessageW(remote, handOver.message, handOver.wParam, handOver.lParam));
    // The trickling peer goes on for 12 s unless its connection is cut.
    EXPECT_TRUE(uitest::PumpUntil([&] { return !seen.empty(); }, 8000))
        << "the hand-over waited for the trickling peer";
  }
  TricklingPeer trickling(path);
  ASSERT_TRUE(uitest::PumpUntil([&] { return trickling.Started(); }));
  uitest::PumpFor(200);  // accepted and being served
  const auto start = std::chrono::steady_clock::now();
  window_standin::StopServingWindowTitle();
  // Far below the 12 s the peer would go on, so stopping must cut its connection and not wait for
  // it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(path));
  delete frame;
}

// A socket in the window-socket folder with a window socket's name on which
// nobody listens is removed when a title is served; live sockets, other
// files and other names stay.
TEST(RemoteWindows, ServingATitleRemovesStaleWindowSockets) {
  const std::string title = "sweeping title " + std::to_string(getpid());
  const std::string path = window_standin::WindowTitleSocketPath(title);
  // Derived from a real title's path, so the planted files lie in the folder that serving sweeps.
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string tag = std::to_string(getpid());
  const std::string stale = folder + "/qv-window-stale" + tag + ".sock";
  const std::string live = folder + "/qv-window-live" + tag + ".sock";
  const std::string file = folder + "/qv-window-file" + tag + ".sock";
  const std::string otherName = folder + "/qv-other-stale" + tag + ".sock";
  for (const std::string& at : {stale, otherName}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. Without a
    // listen, a connection to it is refused, just as after a crashed server.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  user_socket::Server liveServer;
  ASSERT_TRUE(liveServer.Start(live, [](user_socket::Connection&) {}));
  std::ofstream(file) << "not a socket";

  auto* frame = new wxFrame(nullptr, wxID_ANY, "sweeping");
  ASSERT_TRUE(window_standin::ServeWindowTitle(window_standin::AttachWindow(frame), title, {}));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(otherName));
  window_standin::StopServingWindowTitle();
  liveServer.Stop();
  // The stale socket is listed in case the sweep left it; removing a missing path is no error.
  for (const std::string& at : {stale, file, otherName}) std::filesystem::remove(at);
  delete frame;
}

// A process that ends through exit() while serving (as the toolkit does on
// losing its display) leaves no socket behind.
TEST(RemoteWindows, ExitWhileServingRemovesTheSocket) {
  const std::string title = "exiting title " + std::to_string(getpid());
  const std::string path = window_standin::WindowTitleSocketPath(title);
  int input[2];
  // Close-on-exec keeps the write end out of the child. If the child inherited it, its read would
  // never see the end of input and it would not exit.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so the child keeps it as
  // standard input.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  const std::string program = QV_WINDOW_TITLE_SERVER;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(title.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  const auto start = std::chrono::steady_clock::now();
  // The socket file is the only sign that the child is serving; closing its input earlier could
  // end it before there was anything to clean up.
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  close(input[1]);  // the server calls exit(0)
  int status = 0;
  // Once the child is reaped its exit handlers have run, so the check for the file below cannot
  // race with them.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

TEST(WindowPosition, WorkAreaHookRectAndTopmostMove) {
  RECT area{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  // The size of the Xvfb screen set up in main; a change there has to be made here too.
  EXPECT_EQ(area.right - area.left, 1280);
  EXPECT_EQ(area.bottom - area.top, 1024);
  // Larger than the real screen and with a top offset of 40, so these values can only come from
  // the hook.
  window_standin::SetWorkAreaHook([] { return RECT{0, 40, 1920, 1080}; });
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(area.top, 40);
  EXPECT_EQ(area.right, 1920);
  window_standin::SetWorkAreaHook({});

  auto* frame = new wxFrame(nullptr, wxID_ANY, "pos", wxPoint(10, 10), wxSize(200, 100), wxBORDER_NONE);
  HWND hwnd = window_standin::HandleOf(frame);
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 300, 250, 0, 0, SWP_NOSIZE));
  // The X server carries out the move asynchronously, so the position is waited for before the
  // rectangle is read.
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->GetPosition() == wxPoint(300, 250); }));
  RECT r{};
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.left, 300);
  EXPECT_EQ(r.top, 250);
  // The call passed 0 x 0. The frame has no border, so the outer rectangle equals the 200 x 100 it
  // was created with.
  EXPECT_EQ(r.right - r.left, 200) << "SWP_NOSIZE keeps the size";
  EXPECT_EQ(r.bottom - r.top, 100);
  EXPECT_TRUE(frame->HasFlag(wxSTAY_ON_TOP));
  frame->Destroy();
  // Destroy() only schedules the deletion; pumping lets it happen within this test.
  uitest::PumpFor(20);
}

TEST(LayeredWindow, NeedsTheLayeredStyleAndReportsEachAlpha) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "layered", wxPoint(50, 50), wxSize(40, 20),
                            wxBORDER_NONE | wxFRAME_SHAPED);
  HWND hwnd = window_standin::HandleOf(frame);
  std::vector<int> alphas;
  // Filters by handle and refers to locals of this test, so it has to be cleared before they go
  // out of scope.
  window_standin::SetLayeredAlphaHook([&](HWND h, int a) {
    if (h == hwnd) alphas.push_back(a);
  });
  wxImage image(40, 20);
  image.SetRGB(wxRect(0, 0, 40, 20), 255, 0, 0);
  image.InitAlpha();
  for (int x = 0; x < 40; ++x)
    for (int y = 0; y < 20; ++y) image.SetAlpha(x, y, x < 20 ? 255 : 0);
  wxBitmap bitmap(image, 32);
  wxMemoryDC dc(bitmap);
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA};
  POINT zero{0, 0};
  SIZE size{40, 20};
  // The refused call carries alpha 128 and must not reach the hook: if it did, the list compared
  // below would be 128, 0, 128, 255.
  EXPECT_FALSE(UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, window_standin::HdcOf(dc), &zero, 0, &blend,
                                   ULW_ALPHA))
      << "a window without WS_EX_LAYERED";
  // Adds the one bit to the current style, so the other extended bits stay as they are.
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_LAYERED);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED, WS_EX_LAYERED);
  for (int a : {0, 128, 255}) {
    blend.SourceConstantAlpha = static_cast<BYTE>(a);
    EXPECT_TRUE(UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, window_standin::HdcOf(dc), &zero, 0, &blend,
                                    ULW_ALPHA));
  }
  EXPECT_EQ(alphas, (std::vector<int>{0, 128, 255}));
  dc.SelectObject(wxNullBitmap);
  window_standin::SetLayeredAlphaHook({});
  frame->Destroy();
  uitest::PumpFor(20);
}

// The offsets are those of 64-bit Windows with two-byte characters. The tip's 128 characters take
// 256 bytes from 40 to 296, two 4-byte state fields lead to 304, and the info text's 256
// characters take 512 bytes up to uVersion at 816. Four-byte characters or 4-byte handles would
// shift these.
TEST(NotifyIconRecord, KeepsItsWindowsLayout) {
  EXPECT_EQ(sizeof(NOTIFYICONDATAW), 976u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAW, hIcon), 32u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAW, szTip), 40u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAW, uVersion), 816u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAW, guidItem), 952u);
}

}  // namespace
