/*
 * Keeps registry keys and values in two JSON hive files. The exported calls turn names into UTF-8
 * and pass them to shared functions, with a flag for narrow or wide text where data is involved.
 * An open key is just a number mapped to a hive, a path and an access mask; no hive is cached, so
 * a read or edit loads the file afresh and walks to the key's node. One mutex guards the process's
 * state, and the functions ending in "Locked" expect it to be held. Writers also hold a file lock
 * from before the load until after the save.
 */
#include "platform/win32/Registry.h"

#include "platform/win32/detail/Text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/LimitedJson.h"
#include "platform/win32/DebugOutput.h"

using nlohmann::json;
using win32_standin::detail::Utf8ToWide;
using win32_standin::detail::WideToUtf8;
namespace fs = std::filesystem;

namespace {

// The values index kHiveFile, so the two must stay in the same order.
enum Hive { kCurrentUser = 0, kLocalMachine = 1 };
const char* const kHiveFile[] = {"HKCU.json", "HKLM.json"};

// What an open key stands for. It holds names, not a pointer into a hive, so it is looked up again
// at each use and may by then lead nowhere (ERROR_KEY_DELETED).
struct KeyRef {
  Hive hive;
  std::vector<std::string> path;  // names as stored
  // Recorded when the key is opened and tested by the later calls that read, set or create.
  REGSAM access;
};

struct State {
  std::mutex mutex;  // guards everything below and serialises hive access in the process
  std::unordered_map<uintptr_t, KeyRef> keys;
  // Handles run 0x10000, 0x10004 and so on. The counter only rises, so the number of a closed key
  // is not handed out again and stays invalid.
  uintptr_t next = 0x10000;
  std::string folderOverride;
  // Forced results for opens, by hive and lower-case path as JoinLower spells it.
  std::map<std::pair<int, std::string>, LSTATUS> openFailures;
};

State& S() {
  static auto* state = new State;  // never destroyed: keys may be closed during exit
  return *state;
}

// Folds ASCII letters only, whatever the locale. The bytes of other UTF-8 characters pass
// unchanged, and the length stays the same.
std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower keeps the length, so names of different sizes are told apart without making two copies.
bool SameName(const std::string& a, const std::string& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Gives one spelling for all cases of a path: {"Software", "App"} becomes "software\app", and an
// empty path becomes "".
std::string JoinLower(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '\\';
    out += Lower(path[i]);
  }
  return out;
}

// Splits "A\B\C" into components; a trailing backslash is allowed, empty
// components elsewhere are not.
bool SplitPath(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  // No components: the path means the base key itself.
  if (text.empty()) return true;
  std::string part;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // A leading or doubled backslash ends up here, as in "\A" or "A\\B".
      if (part.empty()) return false;
      out.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  // The last component has no backslash after it. For "A\" the part is already empty, so the
  // result is just {"A"}.
  if (!part.empty()) out.push_back(part);
  return true;
}

// Picks the folder in order: the override, XDG_CONFIG_HOME, HOME, then the password database.
// Relative paths from the environment are passed over, since they would make the place depend on
// the working directory. Nothing is created or checked here.
std::string FolderLocked() {
  State& s = S();
  if (!s.folderOverride.empty()) return s.folderOverride;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
      home = env;
    } else {
      // No usable HOME: the password database's home of this user; never a
      // shared folder.
      passwd entry{};
      passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/')
        home = found->pw_dir;
    }
    // HiveFolderLocked takes the empty string as "no folder" and reports ERROR_PATH_NOT_FOUND.
    if (home.empty()) return "";
    base = home + "/.config";
  }
  return base + "/win32-registry";
}

// The hive folder, which decides what the program does: it must be this
// user's and nobody else may write to it. `create` makes it (0700) when it
// is missing; `exists` tells whether it is there. A folder that fails the
// check is refused (ERROR_ACCESS_DENIED) and left alone.
LSTATUS HiveFolderLocked(bool create, std::string& folder, bool* exists = nullptr) {
  folder = FolderLocked();
  if (exists) *exists = false;
  if (folder.empty()) {
    OutputDebugStringA("Registry: no folder for the hives (no home folder).\n");
    return ERROR_PATH_NOT_FOUND;
  }
  if (create) {
    // Neither result is tested here: mkdir also fails when the folder already exists, which is
    // fine. The lstat below decides what is really there.
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test
  // instead of leading elsewhere.
  if (::lstat(folder.c_str(), &st) != 0) {
    // When only reading, a missing folder is no error: `exists` stays false and the hive loads as
    // empty.
    if (errno == ENOENT && !create) return ERROR_SUCCESS;
    return create ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
  // 022 are the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    OutputDebugStringA(("Registry: refusing the hive folder " + folder +
                        ": it is not a folder of this user that only this user can write to.\n")
                           .c_str());
    return ERROR_ACCESS_DENIED;
  }
  if (exists) *exists = true;
  return ERROR_SUCCESS;
}

// Resolves a key handle (predefined or opened) under the state lock.
bool ResolveLocked(HKEY key, KeyRef& out) {
  auto value = reinterpret_cast<uintptr_t>(key);
  if (key == HKEY_CURRENT_USER) {
    out = {kCurrentUser, {}, KEY_ALL_ACCESS};
    return true;
  }
  if (key == HKEY_LOCAL_MACHINE) {
    out = {kLocalMachine, {}, KEY_ALL_ACCESS};
    return true;
  }
  auto it = S().keys.find(value);
  if (it == S().keys.end()) return false;
  out = it->second;
  return true;
}

// Reads a whole hive into `root`. On ERROR_BADDB the caller must stop before saving, or the
// unreadable file would be replaced by an empty hive.
LSTATUS LoadHiveLocked(Hive hive, json& root) {
  std::string folder;
  bool exists = false;
  if (LSTATUS st = HiveFolderLocked(false, folder, &exists); st != ERROR_SUCCESS) return st;
  const fs::path path = fs::path(folder) / kHiveFile[hive];
  std::ifstream in;
  if (exists) in.open(path, std::ios::binary);
  // A hive that has not been written yet reads as one without keys or values.
  if (!in.is_open()) {
    root = json::object();
    return ERROR_SUCCESS;
  }
  // One byte past the limit is enough to know a hive is too large.
  std::string text(kMaxJsonTextBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes really read, so that no padding zeros reach the parser.
  text.resize(static_cast<size_t>(in.gcount()));
  // Held to the limits of JSON from outside the program: a hive is a file
  // anyone with this user's rights may have edited, and every write of it
  // recurses once per level.
  const char* refused = nullptr;
  switch (parseJsonWithLimits(text, kMaxJsonTextBytes, root)) {
    case JsonTextStatus::Parsed:
      if (!root.is_object()) refused = "not a JSON object";
      break;
    case JsonTextStatus::NotJson:
      refused = "not JSON";
      break;
    case JsonTextStatus::TooDeep:
      refused = "nested too deeply";
      break;
    case JsonTextStatus::TooLarge:
      refused = "too large";
      break;
  }
  if (refused == nullptr) return ERROR_SUCCESS;
  // Callers get an empty object, not the rejected content.
  root = json::object();
  OutputDebugStringA(("Registry: the hive " + path.string() + " is " + refused + "; it is left as it is.\n").c_str());
  return ERROR_BADDB;
}

// Holds an advisory lock on the folder's lock file so that writers in other
// processes do not interleave their read-modify-write cycles.
class FolderLock {
 public:
  // `folder` has passed HiveFolderLocked.
  explicit FolderLock(const std::string& folder) {
    // The lock has a file of its own because saving renames a new file over the hive: a lock on
    // the hive would stay with the replaced file. O_NOFOLLOW refuses a link under this name, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes the hive to a new temporary file beside it and renames it into place.
LSTATUS SaveHiveLocked(Hive hive, const json& root) {
  std::string folder;
  if (LSTATUS st = HiveFolderLocked(true, folder); st != ERROR_SUCCESS) return st;
  const std::string target = folder + "/" + kHiveFile[hive];
  // mkstemp fills in the X's in place, so `temp` then holds the real name for the rename or
  // unlink.
  std::string temp = target + ".tmp.XXXXXX";
  // With `replace`, bytes that are not valid UTF-8 are written as the replacement character; the
  // default handler would throw.
  const std::string text = root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // A hive the next load would refuse is not written.
  if (text.size() > kMaxJsonTextBytes) return ERROR_CANTWRITE;
  int fd = ::mkstemp(temp.data());  // a new file (0600), never an existing name or link
  if (fd < 0) return ERROR_CANTWRITE;
  size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so each round goes on from `done`. A call interrupted by
  // a signal is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the hive's name on a file
  // whose content never arrived.
  if (ok && ::fsync(fd) != 0) ok = false;
  // close can still report a write error, so it counts before the old hive is replaced.
  if (::close(fd) != 0) ok = false;
  // rename swaps the file in one step: readers, who take no file lock, see either the old hive or
  // the new one. On failure the old hive stays.
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// Finds a member case-insensitively; returns the stored name or empty.
json* FindMember(json& object, const std::string& name, std::string* storedName = nullptr) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameName(it.key(), name)) {
      if (storedName) *storedName = it.key();
      return &it.value();
    }
  }
  return nullptr;
}

// A key node is an object with up to two members: "keys" maps names to further key nodes, "values"
// maps names to values. The hive's root is such a node too. Without `create`, null means the node
// has no subkeys.
json* SubKeys(json& node, bool create) {
  auto it = node.find("keys");
  if (it != node.end() && it->is_object()) return &*it;
  if (!create) return nullptr;
  node["keys"] = json::object();
  return &node["keys"];
}

// An entry looks like "Volume": {"type": "REG_DWORD", "data": 5}; SetValue writes this form and
// ReadValue expects it.
json* Values(json& node, bool create) {
  auto it = node.find("values");
  if (it != node.end() && it->is_object()) return &*it;
  if (!create) return nullptr;
  node["values"] = json::object();
  return &node["values"];
}

// Walks to a key node; null when a component is missing.
json* Walk(json& root, const std::vector<std::string>& path) {
  json* node = &root;
  for (const auto& part : path) {
    json* keys = SubKeys(*node, false);
    if (!keys) return nullptr;
    node = FindMember(*keys, part);
    if (!node || !node->is_object()) return nullptr;
  }
  return node;
}

// Opens `subKey` below `key`, adding missing components when `create` is set, and registers a
// handle for the result. It takes the state mutex itself, so callers must not hold it.
LSTATUS OpenOrCreate(HKEY key, const std::string& subKey, REGSAM desired, bool create, PHKEY result,
                     LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  KeyRef base;
  if (!ResolveLocked(key, base)) return ERROR_INVALID_HANDLE;
  std::vector<std::string> parts;
  if (!SplitPath(subKey, parts)) return ERROR_BAD_PATHNAME;

  std::vector<std::string> full = base.path;
  full.insert(full.end(), parts.begin(), parts.end());
  // Forced failures are matched on the full path from the hive's root, before any file is touched.
  // With "Software" open, opening "App" looks for "software\app".
  auto failure = s.openFailures.find({base.hive, JoinLower(full)});
  if (failure != s.openFailures.end()) return failure->second;

  // Only a create may write, so only it takes the file lock. It must come before the load:
  // otherwise another process could save in between and its change would be lost.
  std::unique_ptr<FolderLock> folderLock;
  if (create) {
    std::string folder;
    if (LSTATUS st = HiveFolderLocked(true, folder); st != ERROR_SUCCESS) return st;
    folderLock = std::make_unique<FolderLock>(folder);
  }
  json root;
  LSTATUS st = LoadHiveLocked(base.hive, root);
  if (st != ERROR_SUCCESS) return st;
  json* node = Walk(root, base.path);
  // The base key was there when it was opened, so a missing node means it was removed since. A
  // missing subkey gives ERROR_FILE_NOT_FOUND instead.
  if (!node) return ERROR_KEY_DELETED;

  bool created = false;
  std::vector<std::string> stored = base.path;
  for (const auto& part : parts) {
    json* keys = SubKeys(*node, create);
    std::string name;
    json* child = keys ? FindMember(*keys, part, &name) : nullptr;
    if (child && !child->is_object()) return ERROR_BADDB;  // a hive edited out of shape
    if (!child) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // Tested only when something must be added: a create that finds the whole path in place
      // needs no such right on the base key.
      if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      (*keys)[part] = json::object();
      child = &(*keys)[part];
      name = part;
      created = true;
    }
    // Keeps the hive's spelling, not the caller's, when the component already existed.
    stored.push_back(name);
    node = child;
  }
  // One save covers all new components: creating "A\B\C" where only A exists adds two nodes and
  // writes once. If nothing was added, the file is left alone.
  if (created) {
    st = SaveHiveLocked(base.hive, root);
    if (st != ERROR_SUCCESS) return st;
  }
  uintptr_t handle = s.next;
  s.next += 4;
  // The WOW64 flags choose a registry view, not a right, and there is one view here. 0x20119 is
  // stored as 0x20019, which is KEY_READ.
  s.keys[handle] = KeyRef{base.hive, stored, desired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY)};
  *result = reinterpret_cast<HKEY>(handle);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// A value in the caller's representation (narrow or wide text).
struct ValueBytes {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// Finds the value and converts it to the bytes the caller expects. The state mutex must be held.
LSTATUS ReadValue(const KeyRef& ref, const std::string& name, bool wide, ValueBytes& out) {
  json root;
  LSTATUS st = LoadHiveLocked(ref.hive, root);
  if (st != ERROR_SUCCESS) return st;
  json* node = Walk(root, ref.path);
  if (!node) return ERROR_KEY_DELETED;
  json* values = Values(*node, false);
  json* value = values ? FindMember(*values, name) : nullptr;
  if (!value || !value->is_object()) return ERROR_FILE_NOT_FOUND;
  // Read without conversions: a member of an unexpected kind makes the value
  // bad, not the call throw.
  const auto typeIt = value->find("type");
  const std::string type = typeIt != value->end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
  // If "data" is missing, this adds a null to the loaded copy only. Null fits none of the types
  // below, so the result is ERROR_BADDB.
  const json& data = (*value)["data"];
  if (type == "REG_SZ" && data.is_string()) {
    out.type = REG_SZ;
    std::string text = data.get<std::string>();
    if (wide) {
      // The terminator is counted: "Hi" gives three wchar_t here, but three bytes in the narrow
      // branch.
      std::wstring w = Utf8ToWide(text);
      w.push_back(L'\0');
      out.bytes.resize(w.size() * sizeof(wchar_t));
      std::memcpy(out.bytes.data(), w.data(), out.bytes.size());
    } else {
      out.bytes.assign(text.begin(), text.end());
      out.bytes.push_back(0);
    }
    return ERROR_SUCCESS;
  }
  // A negative or fractional number is not unsigned and falls through to ERROR_BADDB.
  if (type == "REG_DWORD" && data.is_number_unsigned()) {
    out.type = REG_DWORD;
    DWORD v = data.get<DWORD>();
    out.bytes.resize(4);
    std::memcpy(out.bytes.data(), &v, 4);
    return ERROR_SUCCESS;
  }
  if (type == "REG_QWORD" && data.is_number_unsigned()) {
    out.type = REG_QWORD;
    uint64_t v = data.get<uint64_t>();
    out.bytes.resize(8);
    std::memcpy(out.bytes.data(), &v, 8);
    return ERROR_SUCCESS;
  }
  return ERROR_BADDB;
}

// Hands a read value to the caller: its type, its size in *dataBytes and, when
// `data` is given and *dataBytes bytes hold it, its bytes (else ERROR_MORE_DATA).
LSTATUS CopyValueOut(const ValueBytes& v, LPDWORD type, void* data, LPDWORD dataBytes) {
  // The type is handed over even when the buffer turns out too small.
  if (type) *type = v.type;
  const DWORD size = static_cast<DWORD>(v.bytes.size());
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *dataBytes = size;
    return ERROR_SUCCESS;
  }
  // Saved first, because the next line replaces it with the needed size. With an 8-byte buffer for
  // a 12-byte value, the caller gets ERROR_MORE_DATA, 12 in *dataBytes and no data.
  const DWORD capacity = *dataBytes;
  *dataBytes = size;
  if (capacity < size) return ERROR_MORE_DATA;
  std::memcpy(data, v.bytes.data(), size);
  return ERROR_SUCCESS;
}

LSTATUS QueryValue(HKEY key, const std::string& name, bool wide, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  if (data != nullptr && dataBytes == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  KeyRef ref;
  if (!ResolveLocked(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  ValueBytes v;
  LSTATUS st = ReadValue(ref, name, wide, v);
  if (st != ERROR_SUCCESS) return st;
  return CopyValueOut(v, type, data, dataBytes);
}

// Turns a value's type into its bit in the caller's filter. RRF_RT_DWORD (0x18) contains the
// REG_DWORD bit 0x10, so it admits such a value.
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return RRF_RT_REG_NONE;
  }
}

LSTATUS GetValue(HKEY key, const std::string& subKey, const std::string& name, bool wide, DWORD flags, LPDWORD type,
                 PVOID data, LPDWORD dataBytes) {
  if ((flags & RRF_RT_ANY) == 0 || (data != nullptr && dataBytes == nullptr)) return ERROR_INVALID_PARAMETER;
  // Taken before CopyValueOut overwrites *dataBytes, so that `fail` clears the buffer's real size
  // and not the value's.
  const DWORD capacity = dataBytes ? *dataBytes : 0;
  auto fail = [&](LSTATUS st) {
    if ((flags & RRF_ZEROONFAILURE) && data != nullptr && capacity > 0) std::memset(data, 0, capacity);
    return st;
  };
  HKEY target = key;
  HKEY opened = nullptr;
  // A subkey is opened just for this call. OpenOrCreate locks the mutex, so this has to happen
  // before the block below locks it.
  if (!subKey.empty()) {
    LSTATUS st = OpenOrCreate(key, subKey, KEY_QUERY_VALUE, false, &opened, nullptr);
    if (st != ERROR_SUCCESS) return fail(st);
    target = opened;
  }
  ValueBytes v;
  LSTATUS st;
  {
    // The block ends the lock before RegCloseKey, which takes the same non-recursive mutex and
    // would otherwise block.
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    KeyRef ref;
    if (!ResolveLocked(target, ref))
      st = ERROR_INVALID_HANDLE;
    else if (!(ref.access & KEY_QUERY_VALUE))
      st = ERROR_ACCESS_DENIED;
    else
      st = ReadValue(ref, name, wide, v);
  }
  // Closed before any result is looked at, so that a failed read leaves no handle behind.
  if (opened) RegCloseKey(opened);
  if (st != ERROR_SUCCESS) return fail(st);
  // The type is known only once the value is read. A refused type leaves *type and *dataBytes
  // unchanged.
  if (!(flags & TypeFlag(v.type))) return fail(ERROR_UNSUPPORTED_TYPE);
  st = CopyValueOut(v, type, data, dataBytes);
  // A short buffer is zeroed too if asked for, while *dataBytes keeps the needed size.
  return st == ERROR_MORE_DATA ? fail(st) : st;
}

// Changes the values of an open key: under the registry and folder locks,
// loads its hive, hands `edit` the key's values (created when `create`, else
// possibly null) and saves the hive when `edit` succeeds. The key must have
// been opened with KEY_SET_VALUE.
template <class Edit>
LSTATUS EditValues(HKEY key, bool create, Edit edit) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  KeyRef ref;
  if (!ResolveLocked(key, ref)) return ERROR_INVALID_HANDLE;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string folder;
  if (LSTATUS st = HiveFolderLocked(true, folder); st != ERROR_SUCCESS) return st;
  // Held until the function returns, so load, edit and save form one unit for writers in other
  // processes.
  FolderLock folderLock(folder);
  json root;
  LSTATUS st = LoadHiveLocked(ref.hive, root);
  if (st != ERROR_SUCCESS) return st;
  json* node = Walk(root, ref.path);
  if (!node) return ERROR_KEY_DELETED;
  // When `edit` fails, its error is passed on and the file is not rewritten.
  st = edit(Values(*node, create));
  if (st != ERROR_SUCCESS) return st;
  return SaveHiveLocked(ref.hive, root);
}

// Builds the JSON entry first, so unfit data is refused before any lock is taken or the hive is
// read.
LSTATUS SetValue(HKEY key, const std::string& name, bool wide, DWORD type, const BYTE* data, DWORD dataBytes) {
  json value = json::object();
  switch (type) {
    case REG_SZ: {
      if (data == nullptr && dataBytes > 0) return ERROR_NOACCESS;
      std::string text;
      if (wide) {
        const auto* w = reinterpret_cast<const wchar_t*>(data);
        // Bytes that do not fill a whole wchar_t at the end are dropped.
        size_t n = dataBytes / sizeof(wchar_t);
        std::wstring ws;
        for (size_t i = 0; i < n && w[i] != L'\0'; ++i) ws.push_back(w[i]);
        text = WideToUtf8(ws);
      } else {
        const auto* c = reinterpret_cast<const char*>(data);
        // Text ends at the first null or at `dataBytes`, so the terminator is optional: the bytes
        // "Hi", null, "x" store "Hi". No data at all stores an empty string.
        for (size_t i = 0; i < dataBytes && c[i] != '\0'; ++i) text.push_back(c[i]);
      }
      value = {{"type", "REG_SZ"}, {"data", text}};
      break;
    }
    case REG_DWORD: {
      if (dataBytes != 4 || data == nullptr) return ERROR_INVALID_PARAMETER;
      DWORD v;
      // Copied bytewise because the caller's pointer need not be aligned for a DWORD.
      std::memcpy(&v, data, 4);
      value = {{"type", "REG_DWORD"}, {"data", v}};
      break;
    }
    case REG_QWORD: {
      if (dataBytes != 8 || data == nullptr) return ERROR_INVALID_PARAMETER;
      uint64_t v;
      std::memcpy(&v, data, 8);
      value = {{"type", "REG_QWORD"}, {"data", v}};
      break;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
  return EditValues(key, true, [&](json* values) -> LSTATUS {
    std::string stored;
    // Writes under the stored spelling: setting "volume" where "Volume" exists updates that entry
    // instead of adding a second one that differs only in case. `values` is not null here, as
    // EditValues was told to create it.
    if (FindMember(*values, name, &stored))
      (*values)[stored] = value;
    else
      (*values)[name] = value;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteValue(HKEY key, const std::string& name) {
  return EditValues(key, false, [&](json* values) -> LSTATUS {
    std::string stored;
    // A key that never had values gives null, which counts as a missing value. The error also
    // keeps EditValues from saving.
    if (!values || !FindMember(*values, name, &stored)) return ERROR_FILE_NOT_FOUND;
    // erase compares names exactly, so it needs the stored spelling.
    values->erase(stored);
    return ERROR_SUCCESS;
  });
}

// A null name becomes the empty one: as a subkey the key itself, as a value name the value stored
// under "".
std::string N(LPCSTR s) { return s ? std::string(s) : std::string(); }
std::string N(LPCWSTR s) { return s ? WideToUtf8(s) : std::string(); }

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return OpenOrCreate(key, N(subKey), desired, false, result, nullptr);
}
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return OpenOrCreate(key, N(subKey), desired, false, result, nullptr);
}
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired, const SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
  // Creating needs a name, whereas RegOpenKeyExA takes null as the key itself. An empty string is
  // accepted here.
  if (subKey == nullptr) return ERROR_BAD_PATHNAME;
  return OpenOrCreate(key, N(subKey), desired, true, result, disposition);
}
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, const SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
  if (subKey == nullptr) return ERROR_BAD_PATHNAME;
  return OpenOrCreate(key, N(subKey), desired, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  // The predefined keys have no entry in the map, so closing them does nothing and they stay
  // usable.
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.keys.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  return QueryValue(key, N(valueName), false, type, data, dataBytes);
}
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  return QueryValue(key, N(valueName), true, type, data, dataBytes);
}
LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataBytes) {
  return GetValue(key, N(subKey), N(valueName), false, flags, type, data, dataBytes);
}
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataBytes) {
  return GetValue(key, N(subKey), N(valueName), true, flags, type, data, dataBytes);
}
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return SetValue(key, N(valueName), false, type, data, dataBytes);
}
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return SetValue(key, N(valueName), true, type, data, dataBytes);
}
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) { return DeleteValue(key, N(valueName)); }
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) { return DeleteValue(key, N(valueName)); }

namespace win32_standin {
// Takes effect at once, also for keys already open, because the folder is worked out anew at each
// hive access.
void SetRegistryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().folderOverride = folder;
}
std::string RegistryFolder() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return FolderLocked();
}
void SetRegistryOpenFailure(HKEY root, const std::string& subKey, LSTATUS error) {
  std::vector<std::string> parts;
  SplitPath(subKey, parts);
  // Any root other than HKEY_LOCAL_MACHINE is counted as the current user's hive.
  int hive = root == HKEY_LOCAL_MACHINE ? kLocalMachine : kCurrentUser;
  std::lock_guard<std::mutex> lock(S().mutex);
  // Setting the same path again replaces its error. Keys already open keep working, since only
  // OpenOrCreate looks here.
  S().openFailures[{hive, JoinLower(parts)}] = error;
}
void ClearRegistryFailures() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().openFailures.clear();
}
}  // namespace win32_standin
