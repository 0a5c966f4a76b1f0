// fuzz-deps: support
// Feeds arbitrary format strings and argument values to the "{}" formatter:
// the text must never overrun its window, the measured length must equal the
// filled length, and a cut window must hold a prefix of the full text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/DebugOutput.h"
#include "support/CvsFormatter.h"

using namespace corvash;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T Take() {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  debug_output::SetHook([](const std::string&) {});  // diagnostics are expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  // Argument values first, the format after them.
  const int32_t i32 = r.Take<int32_t>();
  const uint32_t u32 = r.Take<uint32_t>();
  const int64_t i64 = r.Take<int64_t>();
  const uint64_t u64 = r.Take<uint64_t>();
  const double dbl = r.Take<double>();
  const float flt = r.Take<float>();
  const CvsStatusArg status{r.Take<uint32_t>()};
  const GUID guid = r.Take<GUID>();
  const uint8_t sel = r.Take<uint8_t>();
  const uint16_t window = r.Take<uint16_t>();
  const bool flag = sel & 1;
  const char ch = static_cast<char>(sel);
  const uint16_t i16 = static_cast<uint16_t>(u32);
  const long double ld = dbl;
  const void* handle = reinterpret_cast<const void*>(static_cast<uintptr_t>(u64));
  const char* text = "text";
  const char* nullText = nullptr;
  const std::string stdText(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  const char16_t* wide = u"w\u00e9\u4e2d";
  const wchar_t* wideNull = nullptr;

  const std::string format(reinterpret_cast<const char*>(r.p), r.n);  // stops at the first NUL when used

  const CvsFormatArg args[] = {
      CvsFormatArg(i32),  CvsFormatArg(u32),     CvsFormatArg(i64),    CvsFormatArg(u64),     CvsFormatArg(dbl),
      CvsFormatArg(flt),  CvsFormatArg(status),  CvsFormatArg(guid),   CvsFormatArg(flag),    CvsFormatArg(ch),
      CvsFormatArg(i16),  CvsFormatArg(ld),      CvsFormatArg(handle), CvsFormatArg(text),    CvsFormatArg(nullText),
      CvsFormatArg(stdText), CvsFormatArg(wide), CvsFormatArg(wideNull),
  };
  const uint32_t count = sel % (sizeof args / sizeof args[0] + 1);

  const std::string full = CvsFormatArgsToString(format.c_str(), args, count);

  // A window of any size: exactly that many bytes plus the terminator's one.
  const size_t cap = window % 64;
  char* buffer = static_cast<char*>(malloc(cap + 1));
  CvsFormatterT<char> formatter(buffer, buffer + cap);
  formatter.SetReportProblems(false);
  const uint64_t n = formatter.FormatArgs(format.c_str(), args, count);
  if (n != full.size()) abort();
  const size_t stored = full.size() < cap ? full.size() : cap;
  if (memcmp(buffer, full.data(), stored) != 0 || buffer[stored] != '\0') abort();
  free(buffer);
  return 0;
}
