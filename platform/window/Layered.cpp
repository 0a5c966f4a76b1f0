// Layered windows: the image's alpha becomes the window's shape, and the
// constant alpha its opacity (through the compositor when one runs; without
// one, alpha 0 empties the shape).
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/region.h>
#include <wx/toplevel.h>

#include <mutex>

#include "platform/win32/LastError.h"
#include "platform/window/Window.h"
#include "platform/window/WindowRegistry.h"

namespace window_standin {
namespace {

std::mutex gHookMutex;
std::function<void(HWND, int)> gAlphaHook;

wxRegion ShapeOf(const wxBitmap& bitmap) {
  wxImage image = bitmap.ConvertToImage();
  if (!image.HasAlpha()) return wxRegion(0, 0, image.GetWidth(), image.GetHeight());
  image.ConvertAlphaToMask(128);
  return wxRegion(wxBitmap(image));
}

}  // namespace

void SetLayeredAlphaHook(std::function<void(HWND, int)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gAlphaHook = std::move(hook);
}

}  // namespace window_standin

using namespace window_standin;

BOOL UpdateLayeredWindow(HWND handle, HDC, POINT*, SIZE*, HDC source, POINT*, COLORREF, BLENDFUNCTION* blend,
                         DWORD flags) {
  wxTopLevelWindow* window = WindowOf(handle);
  auto* dc = source ? dynamic_cast<wxMemoryDC*>(reinterpret_cast<wxDC*>(source)) : nullptr;
  bool layered = false;
  WithEntry(handle, [&](WindowEntry& e) { layered = (e.exStyle & WS_EX_LAYERED) != 0; });
  if (!window || !dc || !layered || !(flags & ULW_ALPHA)) {
    SetLastError(87);
    return FALSE;
  }
  const wxBitmap& bitmap = dc->GetSelectedBitmap();
  int alpha = blend ? blend->SourceConstantAlpha : 255;

  bool sameImage = false;
  bool shaped = false;
  WithEntry(handle, [&](WindowEntry& e) {
    sameImage = e.layeredImage.IsOk() && e.layeredImage.IsSameAs(bitmap);
    shaped = e.shapeApplied;
  });
  bool compositor = CompositorRunning();
  if (!compositor && alpha == 0) {
    // Nothing of the window shows: a shape that lies outside it.
    window->SetShape(wxRegion(-2, -2, 1, 1));
    WithEntry(handle, [](WindowEntry& e) { e.shapeApplied = false; });
  } else if (!sameImage || !shaped) {
    window->SetShape(ShapeOf(bitmap));
    WithEntry(handle, [&](WindowEntry& e) {
      e.layeredImage = bitmap;
      e.shapeApplied = true;
    });
  }
  if (compositor) window->SetTransparent(static_cast<wxByte>(alpha));

  std::function<void(HWND, int)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gAlphaHook;
  }
  if (hook) hook(handle, alpha);
  return TRUE;
}
