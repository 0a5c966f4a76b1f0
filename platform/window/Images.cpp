// The program's embedded images and data, and its fonts.
#include <algorithm>
#include <cmath>
#include <iterator>

#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "platform/win32/Resources.h"
#include "platform/window/Window.h"

namespace window_standin {

namespace {

// An installed face standing in for a product face, and the size factor that
// gives it the product face's text widths.
struct StandinFace {
  const char* face;
  double scale;
};

// The product's text face is about nine tenths as wide as Liberation Sans at
// one size; the frames' fixed widths (a 330-pixel instruction, the script in
// its 382-pixel box, a title beside its switch) are laid out for it. DejaVu
// Sans, wider still, is the fallback where Liberation Sans is missing.
constexpr StandinFace kTextFaces[] = {{"Liberation Sans", 0.9}, {"DejaVu Sans", 0.8}};
// The icon glyphs (a dash and a cross) come from DejaVu Sans at full size.
constexpr StandinFace kGlyphFace = {"DejaVu Sans", 1.0};

const StandinFace& TextFace() {
  static const StandinFace& chosen = [] () -> const StandinFace& {
    for (const StandinFace& f : kTextFaces)
      if (wxFontEnumerator::IsValidFacename(f.face)) return f;
    return kTextFaces[std::size(kTextFaces) - 1];
  }();
  return chosen;
}

}  // namespace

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
  // Neither product face is installed here: each maps to an installed one.
  const StandinFace& standin = face == "Segoe MDL2 Assets" ? kGlyphFace : TextFace();
  // Whole points: a font copied and changed (bold or italic runs) keeps them.
  wxFontInfo info(std::max(1, static_cast<int>(std::lround(points * standin.scale))));
  info.Family(wxFONTFAMILY_DEFAULT).FaceName(standin.face).Style(italic ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL);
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
