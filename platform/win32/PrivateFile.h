// Files that hold the user's voice (the mic check's recordings, the voices'
// samples, the speaker embedding, recording dumps) are readable and writable
// by their owner only (mode 0600), whatever the process's umask.
#pragma once

#include <cstdio>
#include <string>

// Opens `path` for binary writing from its start: a new file is created with
// mode 0600; an existing regular file is emptied and narrowed to 0600. Null
// on failure (errno tells why).
FILE* OpenPrivateFile(const std::string& path);

// Creates a new file with mode 0600 beside `path` (in its folder, named after
// it with a unique ending) for binary writing, to be renamed to `path` once
// complete; `temporaryPath` receives its name. Null on failure.
FILE* CreatePrivateTemporaryFile(const std::string& path, std::string& temporaryPath);
