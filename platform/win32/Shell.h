// Special folders and environment expansion, mapped to the XDG folders:
//   CSIDL_APPDATA          $XDG_CONFIG_HOME or ~/.config
//   CSIDL_LOCAL_APPDATA    $XDG_DATA_HOME or ~/.local/share
//   CSIDL_COMMON_APPDATA   the first of $XDG_DATA_DIRS, or /usr/local/share
//   CSIDL_PROFILE          $HOME
//   CSIDL_PERSONAL         ~/Documents
//   CSIDL_DESKTOPDIRECTORY ~/Desktop
//   CSIDL_MYMUSIC          ~/Music
// %TEMP% and %TMP% expand to $TMPDIR or /tmp; %USERPROFILE%, %APPDATA% and
// %LOCALAPPDATA% to the folders above; other %NAME% to the environment
// variable of that name (also tried in upper case); unknown names stay as
// written.
#pragma once

#include "platform/win32/WinTypes.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROFILE 0x0028
#define CSIDL_FLAG_CREATE 0x8000

// `path` holds MAX_PATH characters. Creates the folder when `create` is set.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

// Returns the characters needed, terminator included (when larger than
// `size`, nothing useful is written); 0 on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
