/*
 * Stores and reads string and DWORD settings under one per-user registry key. Each call opens the
 * key through its own AppKey, which creates it when missing and closes it on return, so calls
 * share no handle.
 */
#include "ui/AppRegistry.h"

#include <cstring>

#include "platform/win32/Registry.h"
#include "platform/win32/WinError.h"

namespace app_registry {

namespace {

class AppKey {
 public:
  // A failure leaves the handle null, which callers test through get().
  explicit AppKey(REGSAM access) {
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kAppKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &mKey,
                        nullptr) != ERROR_SUCCESS)
      mKey = nullptr;
  }
  ~AppKey() {
    if (mKey) RegCloseKey(mKey);
  }
  AppKey(const AppKey&) = delete;
  AppKey& operator=(const AppKey&) = delete;
  HKEY get() const { return mKey; }

 private:
  HKEY mKey = nullptr;
};

bool SetString(HKEY key, const char* name, const std::string& value) {
  // REG_SZ data includes its terminating zero: "accent" is stored as 7 bytes.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

bool WriteString(const char* name, const std::string& value) {
  AppKey key(KEY_WRITE);
  return key.get() && SetString(key.get(), name, value);
}

bool WriteDword(const char* name, uint32_t value) {
  AppKey key(KEY_WRITE);
  const DWORD data = value;
  return key.get() &&
         RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
             ERROR_SUCCESS;
}

bool WriteModeAndVoice(const std::string& mode, const std::string& voice) {
  AppKey key(KEY_WRITE);
  if (!key.get()) return false;
  const bool modeWritten = SetString(key.get(), "SelectedMode", mode);
  // The voice is written even when the mode failed; the result is true only when both succeeded.
  return SetString(key.get(), "SelectedVoice", voice) && modeWritten;
}

std::string ReadVoiceAndSelectAccent() {
  AppKey key(KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  if (!key.get()) return {};
  char buffer[257] = {};  // 256 bytes for the value, one more that stays zero
  DWORD type = 0;
  DWORD size = 256;
  std::string voice;
  // A value over 256 bytes fails here and leaves `voice` empty. Stored data may lack its
  // terminating zero; the spare byte then ends it.
  if (RegQueryValueExA(key.get(), "SelectedVoice", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    voice = buffer;
  SetString(key.get(), "SelectedMode", "accent");
  return voice;
}

}  // namespace app_registry
