// Layered windows. With a compositor the window gets an RGBA visual before
// its first show and draws the image with its own alpha, the constant alpha
// being its opacity; the pointer passes through its fully transparent
// pixels. Without one (or for a window shown before a compositor started)
// the image's alpha becomes the window's shape, and alpha 0 empties the
// shape.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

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

// Where the window takes the pointer: every pixel of the image that is not
// fully transparent, as a layered window does; clicks on the rest reach
// the windows below.
wxRegion InputShapeOf(const wxBitmap& bitmap) {
  wxImage image = bitmap.ConvertToImage();
  if (!image.HasAlpha()) return wxRegion(0, 0, image.GetWidth(), image.GetHeight());
  image.ConvertAlphaToMask(1);
  return wxRegion(wxBitmap(image));
}

// Draws the layered image with its own alpha in place of the window's
// contents (the toolkit's children are not drawn).
gboolean DrawLayered(GtkWidget*, cairo_t* cr, gpointer data) {
  wxBitmap image;
  WithEntry(reinterpret_cast<HWND>(data), [&](WindowEntry& e) { image = e.layeredImage; });
  if (!image.IsOk()) return FALSE;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  gdk_cairo_set_source_pixbuf(cr, image.GetPixbuf(), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

// Before the first show and with a compositor: an RGBA visual and a drawing
// of our own. False when the window is already realized (or no RGBA visual).
bool SetUpAlphaVisual(HWND handle, wxTopLevelWindow* window) {
  GtkWidget* widget = window->GetHandle();
  if (!widget || gtk_widget_get_realized(widget)) return false;
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
  if (!rgba) return false;
  gtk_widget_set_visual(widget, rgba);
  gtk_widget_set_app_paintable(widget, TRUE);
  g_signal_connect(widget, "draw", G_CALLBACK(DrawLayered), handle);
  return true;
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
  bool alphaVisual = false;
  WithEntry(handle, [&](WindowEntry& e) {
    sameImage = e.layeredImage.IsOk() && e.layeredImage.IsSameAs(bitmap);
    shaped = e.shapeApplied;
    alphaVisual = e.alphaVisual;
  });
  bool compositor = CompositorRunning();
  if (compositor && !alphaVisual && SetUpAlphaVisual(handle, window)) {
    alphaVisual = true;
    WithEntry(handle, [](WindowEntry& e) { e.alphaVisual = true; });
  }
  if (alphaVisual) {
    // The image's own alpha shapes the look; the constant alpha is the
    // window's opacity.
    if (!sameImage) {
      WithEntry(handle, [&](WindowEntry& e) {
        e.layeredImage = bitmap;
        e.shapeApplied = false;
      });
      gtk_widget_queue_draw(window->GetHandle());
    }
    // The pointer passes through the clear pixels; the input shape is set
    // on the native window once it exists.
    GdkWindow* native = window->GetHandle() ? gtk_widget_get_window(window->GetHandle()) : nullptr;
    if (native && (!sameImage || !shaped)) {
      gdk_window_input_shape_combine_region(native, InputShapeOf(bitmap).GetRegion(), 0, 0);
      WithEntry(handle, [](WindowEntry& e) { e.shapeApplied = true; });
    }
  } else if (!compositor && alpha == 0) {
    // Nothing of the window shows: an empty shape.
    GdkWindow* native = window->GetHandle() ? gtk_widget_get_window(window->GetHandle()) : nullptr;
    if (native && GDK_IS_X11_WINDOW(native)) {
      Display* display = GDK_WINDOW_XDISPLAY(native);
      XShapeCombineRectangles(display, GDK_WINDOW_XID(native), ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      XFlush(display);
    } else {
      window->SetShape(wxRegion(-2, -2, 1, 1));
    }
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
