// The choices the windows store at once under HKEY_CURRENT_USER
// "SOFTWARE\Quorvel.ai\QuorvelPcApp". A key that cannot be opened or created
// is skipped without a message: the calls then return false.
#pragma once

#include <cstdint>
#include <string>

namespace app_registry {

constexpr const char* kAppKey = "SOFTWARE\\Quorvel.ai\\QuorvelPcApp";

// One REG_SZ (written with its terminating zero) or REG_DWORD value; the key
// is opened or created for writing only and closed after the write.
bool WriteString(const char* name, const std::string& value);
bool WriteDword(const char* name, uint32_t value);
// "SelectedMode" and "SelectedVoice" in one opening of the key.
bool WriteModeAndVoice(const std::string& mode, const std::string& voice);
// The accent switch: opens the key with read, create-subkey and set-value
// access, reads "SelectedVoice" (empty when missing, too long or unreadable)
// and writes "SelectedMode" = "accent". Empty when the key cannot be opened.
std::string ReadVoiceAndSelectAccent();

}  // namespace app_registry
