/*
 * Drives real windows: it simulates the mouse, pumps events, reads pixels back from the screen and
 * runs helper programs. Waiting goes through PumpOnce, by PumpUntil for a condition and PumpFor
 * for a time, so timers and queued calls keep working meanwhile. Presses share gLastPress, which
 * keeps them far enough apart to count as single clicks. Grabs are taken from the root window, so
 * they show what is on screen, overlapping windows included. Helper programs count as started only
 * once the window layer sees them, and the caller ends them with StopProcess.
 */
#include "UiHarness.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/window/Window.h"

extern char** environ;

namespace uitest {
void PumpFor(int ms);

namespace {

using Clock = std::chrono::steady_clock;

void PumpOnce() {
  // Null when no event loop is active; then only queued calls and idle work run.
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop) {
    while (loop->Pending()) loop->Dispatch();
  }
  wxTheApp->ProcessPendingEvents();
  // Idle processing is also what deletes windows queued by Destroy().
  wxTheApp->ProcessIdle();
  // Waits up to 5 ms for an event, so a waiting test does not spin at full speed.
  if (loop) loop->DispatchTimeout(5);
}

class LaterTimer : public wxTimer {
 public:
  explicit LaterTimer(std::function<void()> work) : work_(std::move(work)) {}
  // The work may pump events itself, and that can run the queued deletion before it returns. The
  // function is therefore moved into a local first, and no member is touched after the call.
  void Notify() override {
    auto work = std::move(work_);
    wxTheApp->CallAfter([this] { delete this; });
    if (work) work();
  }

 private:
  std::function<void()> work_;
};

// A press soon after the last one would make a double click, which GTK
// reports instead of the second press: wait until it cannot.
Clock::time_point gLastPress;
// Call directly before the press, as it also records the press time. With a setting of 400 ms and
// a press 100 ms ago it pumps for about 360 ms; the extra 1 makes up for the truncated cast.
void WaitPastDoubleClick() {
  gint ms = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
  auto ready = gLastPress + std::chrono::milliseconds(ms + 60);
  auto now = Clock::now();
  if (now < ready) PumpFor(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ready - now).count()) + 1);
  gLastPress = Clock::now();
}

}  // namespace

// The condition is checked before any pumping, so one that already holds returns without handling
// events.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    PumpOnce();
  }
  return true;
}

void PumpFor(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) PumpOnce();
}

// Calls Notify() directly, which works on a stopped timer too. A one-shot timer is stopped first,
// as if it had expired, so it does not fire again later; a repeating one keeps running.
void FireTimer(wxTimer& timer) {
  if (timer.IsOneShot()) timer.Stop();
  timer.Notify();
}

void RunLater(int ms, std::function<void()> work) {
  auto* timer = new LaterTimer(std::move(work));
  timer->StartOnce(ms);
}

void MoveMouse(wxPoint screen) {
  wxUIActionSimulator sim;
  sim.MouseMove(screen);
  // The pointer moves asynchronously. After 5 s the code carries on without reporting a failure.
  PumpUntil([&] { return wxGetMousePosition() == screen; }, 5000);
  PumpFor(20);
}

void Press(wxPoint screen) {
  MoveMouse(screen);
  WaitPastDoubleClick();
  wxUIActionSimulator().MouseDown();
  PumpFor(30);
}

void Release(wxPoint screen) {
  MoveMouse(screen);
  wxUIActionSimulator().MouseUp();
  PumpFor(30);
}

void Click(wxPoint screen, bool right) {
  MoveMouse(screen);
  wxUIActionSimulator sim;
  int button = right ? wxMOUSE_BTN_RIGHT : wxMOUSE_BTN_LEFT;
  WaitPastDoubleClick();
  // Both events are sent before any pumping, so a menu opened by the press cannot hold back the
  // release.
  sim.MouseDown(button);
  sim.MouseUp(button);
  PumpFor(30);
}

void Drag(wxPoint from, wxPoint to, int steps) {
  Press(from);
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing keeps the last step exactly on the target: 0 to 100 in 4 steps
    // gives 25, 50, 75, 100.
    wxPoint p(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    MoveMouse(p);
  }
  Release(to);
}

wxPoint ScreenPoint(wxWindow* window, wxPoint client) { return window->ClientToScreen(client); }

wxImage Grab(wxWindow* window) { return GrabScreen(wxRect(window->GetScreenPosition(), window->GetSize())); }

wxImage GrabScreen(wxRect area) {
  wxPoint origin = area.GetPosition();
  wxSize size = area.GetSize();
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, origin.x, origin.y, size.x, size.y);
  if (!pixbuf) return wxImage();
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  wxImage image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows may be padded and pixels may have a fourth channel, so the address uses the stride
      // and the channel count.
      const guchar* p = px + y * stride + x * channels;
      image.SetRGB(x, y, p[0], p[1], p[2]);
    }
  }
  g_object_unref(pixbuf);
  return image;
}

std::string ArtifactPath(const std::string& name) {
  std::filesystem::path dir(QV_UI_ARTIFACTS);
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

wxImage Screenshot(wxWindow* window, const std::string& name) {
  PumpFor(50);
  wxImage image = Grab(window);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  if (image.IsOk()) image.SaveFile(ArtifactPath(name), wxBITMAP_TYPE_PNG);
  return image;
}

wxColour Pixel(const wxImage& image, int x, int y) {
  // An invalid colour differs from any real one, so a failed grab shows up as a failed comparison.
  if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return wxColour();
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

bool ShowAndWait(wxWindow* window) {
  window->Show();
  window->Raise();
  bool mapped = PumpUntil([&] {
    GtkWidget* w = window->GetHandle();
    return w && gtk_widget_get_mapped(w);
  });
  window->Refresh();
  window->Update();
  PumpFor(80);
  return mapped;
}

pid_t StartProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before the fork: if the parent dies before prctl takes effect, no signal comes, and the
  // changed parent id reveals it.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // Ends with the test process and keeps none of its output streams.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Says only that the fork worked. A program that cannot be run exits with 127 and is noticed
  // when the caller's wait runs out.
  return pid;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    // Pumping lets the windows react to the helper's end while it shuts down.
    PumpFor(10);
  }
}

pid_t StartTrayHost() {
  pid_t pid = StartProcess({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                            "120", "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                            "--SetPartialStrut", "false", "--expand", "false", "--transparent", "false"});
  // A host that runs but is not seen within 15 s is stopped, so 0 means that nothing is left
  // behind.
  if (pid && !PumpUntil([] { return window_standin::TrayHostRunning(); }, 15000)) {
    StopProcess(pid);
    return 0;
  }
  return pid;
}

pid_t StartCompositor() {
  pid_t pid = StartProcess({"xcompmgr"});
  if (pid && !PumpUntil([] { return window_standin::CompositorRunning(); }, 15000)) {
    StopProcess(pid);
    return 0;
  }
  return pid;
}

}  // namespace uitest
