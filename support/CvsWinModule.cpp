/*
 * Loads a library and looks up its exports, and separately splits the path of the running program
 * into drive, directory, name and extension. A CvsWinModule holds one library at a time, and
 * pointers from ResolveSymbol are usable only while it stays loaded.
 */
#include "support/CvsWinModule.h"

#include <cerrno>

#include "support/CvsDebug.h"
#include "support/CvsLog.h"
#include "support/CvsString.h"
#include "support/CvsWinSync.h"

namespace corvash {

void CvsWinFreeLibraryFunction(CvsWinModule* module) {
  if (module == nullptr || !module->IsLoaded()) return;
  HMODULE h = module->mModule;
  // Marked as unloaded before the call, so a failing FreeLibrary is not tried again with the same
  // handle.
  module->mModule = module->mInvalidValue;
  if (::FreeLibrary(h)) return;
  const CVSSTATUS st = CvsWinLastErrorStatus();
  if (CvsLogIsEnabled(CVS_LOG_ERROR))
    CvsLog(CVS_LOG_ERROR, "corvash::CvsWinFreeLibraryFunction", "FreeLibrary failed, err={}", CvsStatusArg(st));
}

CVSSTATUS CvsWinModule::LoadLibraryW(const wchar_t* name) {
  // The held library is released even if the new one then fails to load, so function pointers
  // taken from it must be dropped before calling this.
  CvsWinFreeLibraryFunction(this);
  HMODULE h = ::LoadLibraryW(name);
  if (h == nullptr) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    if (CvsLogIsEnabled(CVS_LOG_ERROR))
      CvsLog(CVS_LOG_ERROR, "corvash::CvsWinModule::LoadLibraryW", "LoadLibrary({}) failed, st={}",
             std::wstring(name != nullptr ? name : L""), CvsStatusArg(st));
    return st;
  }
  mModule = h;
  return CVSSTATUS_SUCCESS;
}

// Null means either that no library is loaded, which is logged, or that the export is missing,
// which is not.
void* CvsWinModule::ResolveSymbol(const char* name) const {
  if (!IsLoaded()) {
    if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsWinModule::ResolveSymbol", "No library loaded.");
    return nullptr;
  }
  return reinterpret_cast<void*>(::GetProcAddress(mModule, name));
}

void CvsWinModuleFileName::Clear() {
  mFullPath.clear();
  mDrive.clear();
  mDirectory.clear();
  mFileName.clear();
  mExtension.clear();
}

CVSSTATUS CvsWinModuleFileName::InitWithModuleHandle() {
  Clear();
  wchar_t buffer[2048] = {};
  // A null module handle asks for the executable of the process, not for the library this code may
  // be part of.
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, 2047);
  if (n == 0) {
    const CVSSTATUS st = CvsWinLastErrorStatus();
    CvsDebugPrint("ERROR: %s: GetModuleFileName failed, err=0x%08x\n", "corvash::CvsWinModuleFileName::InitWithModuleHandle",
                  static_cast<unsigned>(st));
    return st;
  }
  buffer[2047] = L'\0';
  return InitPathComponents(buffer);
}

// Splits C:\app\tool.cfg.exe into C:, \app\, tool.cfg and .exe. Joined in that order, the parts
// give the path again.
CVSSTATUS CvsWinModuleFileName::InitPathComponents(const std::wstring& path) {
  Clear();
  // Drive (a letter and a colon, only on a Windows-style path), directory up
  // to and including the last separator, name, extension from the last dot of
  // the last component.
  size_t pos = 0;
  std::wstring drive;
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    drive = path.substr(0, 2);
    pos = 2;
  }
  const size_t lastSep = path.find_last_of(L"/\\");
  std::wstring directory;
  size_t nameStart = pos;
  if (lastSep != std::wstring::npos && lastSep >= pos) {
    directory = path.substr(pos, lastSep + 1 - pos);
    nameStart = lastSep + 1;
  }
  const std::wstring last = path.substr(nameStart);
  // Searching the last component alone keeps a dot in a directory name from counting. A name like
  // .cfg gives an empty name and the extension .cfg.
  const size_t dot = last.find_last_of(L'.');
  std::wstring name = dot == std::wstring::npos ? last : last.substr(0, dot);
  std::wstring extension = dot == std::wstring::npos ? std::wstring() : last.substr(dot);
  // Checked on the local copies before any field is set, so a part over 255 characters leaves all
  // fields empty.
  if (drive.size() > 2 || directory.size() > 255 || name.size() > 255 || extension.size() > 255) {
    const int err = ERANGE;
    CvsDebugPrint("ERROR: %s: _wsplitpath_s(%ls) failed, err=%d\n", "corvash::CvsWinModuleFileName::InitPathComponents",
                  path.c_str(), err);
    return CvsStatusFromErrno(err);
  }
  mFullPath = path;
  mDrive = std::move(drive);
  mDirectory = std::move(directory);
  mFileName = std::move(name);
  mExtension = std::move(extension);
  return CVSSTATUS_SUCCESS;
}

}  // namespace corvash
