// Loaded modules and the running module's file name.
#pragma once

#include <string>

#include "support/CvsStatus.h"
#include "support/CvsWinApi.h"

namespace corvash {

class CvsWinModule;
// Frees a held module; the holder is empty afterwards. A failure is traced.
void CvsWinFreeLibraryFunction(CvsWinModule* module);

class CvsWinModule {
 public:
  CvsWinModule() = default;
  ~CvsWinModule() { CvsWinFreeLibraryFunction(this); }
  CvsWinModule(const CvsWinModule&) = delete;
  CvsWinModule& operator=(const CvsWinModule&) = delete;

  // Frees a held module, then loads name and keeps the new handle.
  CVSSTATUS LoadLibraryW(const wchar_t* name);
  // The symbol's address, or null (traced when no module is held).
  void* ResolveSymbol(const char* name) const;
  void FreeLibrary() { CvsWinFreeLibraryFunction(this); }

  HMODULE GetHandle() const { return mModule; }
  bool IsLoaded() const { return mModule != mInvalidValue; }

 private:
  friend void CvsWinFreeLibraryFunction(CvsWinModule* module);
  HMODULE mInvalidValue = nullptr;
  HMODULE mModule = nullptr;
};

// The running program's file name and its parts.
class CvsWinModuleFileName {
 public:
  // Reads the running program's file name and splits it.
  CVSSTATUS InitWithModuleHandle();
  // Splits path into drive, directory, name and extension. Each part must fit
  // in its field (3 characters for the drive, 255 for the others); otherwise
  // 0xE0010000 + ERANGE is returned.
  CVSSTATUS InitPathComponents(const std::wstring& path);

  const std::wstring& GetFullPath() const { return mFullPath; }
  const std::wstring& GetDrive() const { return mDrive; }
  const std::wstring& GetDirectory() const { return mDirectory; }
  const std::wstring& GetFileName() const { return mFileName; }
  const std::wstring& GetExtension() const { return mExtension; }

 private:
  void Clear();

  std::wstring mFullPath;
  std::wstring mDrive;
  std::wstring mDirectory;
  std::wstring mFileName;
  std::wstring mExtension;
};

}  // namespace corvash
