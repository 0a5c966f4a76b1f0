// Endpoint texts in narrow form, for the endpoint code of this folder.
#pragma once

#include <string>

#include "platform/win32/TextConv.h"

namespace endpoint_text {

// Wide text in a code page (CP_ACP for comparisons with narrow names, CP_UTF8
// for the log); "" for null, empty or unconvertible text.
inline std::string Narrow(UINT codePage, const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return {};
  const int n = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(codePage, 0, text, -1, out.data(), n, nullptr, nullptr) <= 0) return {};
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace endpoint_text
