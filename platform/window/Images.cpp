// The program's embedded images and data, and its fonts.
#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "platform/win32/Resources.h"
#include "platform/window/Window.h"

namespace window_standin {

namespace {
constexpr const char* kSansFace = "DejaVu Sans";
}

ResourceBytes LoadRcData(const std::string& name) {
  HRSRC found = FindResourceA(nullptr, name.c_str(), MAKEINTRESOURCEA(10));
  if (!found) return {};
  ResourceBytes bytes;
  bytes.data = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
  bytes.size = SizeofResource(nullptr, found);
  return bytes;
}

wxBitmap LoadPngResource(const std::string& name) {
  ResourceBytes bytes = LoadRcData(name);
  if (!bytes.data) return wxBitmap();
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxMemoryInputStream stream(bytes.data, bytes.size);
  wxImage image;
  if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG)) return wxBitmap();
  return wxBitmap(image, 32);
}

wxFont MakeFont(const std::string& face, int points, bool italic, int weight) {
  // Neither product face is installed here; both map to the sans face.
  (void)face;
  wxFontInfo info(points);
  info.Family(wxFONTFAMILY_DEFAULT).FaceName(kSansFace).Style(italic ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL);
  info.Weight(weight);
  return wxFont(info);
}

wxString GlyphText(wchar_t glyph) {
  switch (glyph) {
    case 0xEF2D: return wxString(wchar_t(0x2013));  // minimise: a dash
    case 0xEF2C: return wxString(wchar_t(0x2715));  // close: a cross
    default: return wxString(glyph);
  }
}

}  // namespace window_standin
