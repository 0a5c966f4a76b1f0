#include "platform/crashreport/LoadedModules.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crashreport/SignalSafeWriter.h"

namespace crashreport::detail {

namespace {

constexpr size_t kMaxBuildIdBytes = 64;
// Bounds the walk of the dynamic linker's list, should it be caught half-changed.
constexpr int kMaxListedObjects = 4096;

struct Module {
  uintptr_t base = 0;
  uintptr_t size = 0;
  unsigned char buildId[kMaxBuildIdBytes] = {};
  size_t buildIdBytes = 0;
};

// The extent and the build id of a module from its program headers, reading
// only the module's mapped memory (async-signal-safe).
void Describe(uintptr_t base, const ElfW(Phdr) * headers, size_t count, Module& m) {
  m.base = base;
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& h = headers[i];
    if (h.p_type == PT_LOAD && h.p_vaddr + h.p_memsz > m.size) m.size = h.p_vaddr + h.p_memsz;
    if (h.p_type != PT_NOTE || m.buildIdBytes != 0) continue;
    // Note names and contents are padded to the segment's alignment (4 or 8).
    const size_t align = h.p_align == 8 ? 8 : 4;
    const auto pad = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
    const auto* at = reinterpret_cast<const unsigned char*>(base + h.p_vaddr);
    const auto* end = at + h.p_memsz;
    while (end - at >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      if (static_cast<size_t>(end - name) < pad(note.n_namesz)) break;
      const unsigned char* desc = name + pad(note.n_namesz);
      if (static_cast<size_t>(end - desc) < note.n_descsz) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          note.n_descsz <= kMaxBuildIdBytes) {
        std::memcpy(m.buildId, desc, note.n_descsz);
        m.buildIdBytes = note.n_descsz;
        break;
      }
      if (static_cast<size_t>(end - desc) < pad(note.n_descsz)) break;
      at = desc + pad(note.n_descsz);
    }
  }
}

template <class Writer>
void WriteEntry(Writer& w, const char* path, const Module& m) {
  w.Str("{\"path\":\"").JsonText(path).Str("\",\"base\":\"").Hex(m.base).Str("\",\"size\":\"").Hex(m.size).Str("\"");
  if (m.buildIdBytes != 0) w.Str(",\"build_id\":\"").HexBytes(m.buildId, m.buildIdBytes).Str("\"");
  w.Str("}");
}

// One entry's text: a path of up to PATH_MAX bytes, escaped (at most six
// bytes a character), and the numbers; built on the heap.
using SnapshotEntryWriter = SignalSafeWriter<6 * 4096 + 512>;
// In the handler, on the signal stack: room for a path of PATH_MAX plain
// characters (an entry that does not fit makes the write fail).
using HandlerEntryWriter = SignalSafeWriter<4096 + 512>;

// Read by the handler; changed only by SnapshotModules, while no handler is installed.
struct Snapshot {
  std::string text;
  std::vector<uintptr_t> bases;
  std::vector<std::string> paths;  // as the dynamic linker names them ("" for the program)
};
Snapshot gSnapshot;

std::string ProgramPath() {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
}

int AddModule(dl_phdr_info* info, size_t, void* data) {
  auto& snapshot = *static_cast<Snapshot*>(data);
  Module m;
  Describe(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, m);
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The program itself has no name in the dynamic linker's list.
  const std::string path = name.empty() ? ProgramPath() : name;
  auto entry = std::make_unique<SnapshotEntryWriter>();
  WriteEntry(*entry, path.c_str(), m);
  if (!snapshot.text.empty()) snapshot.text += ',';
  snapshot.text += entry->c_str();
  snapshot.bases.push_back(m.base);
  snapshot.paths.push_back(name);
  return 0;
}

// Whether the snapshot lists the object the dynamic linker has at `base` as `name`.
bool Listed(uintptr_t base, const char* name) {
  for (size_t i = 0; i < gSnapshot.bases.size(); ++i)
    if (gSnapshot.bases[i] == base && (name == nullptr || std::strcmp(gSnapshot.paths[i].c_str(), name) == 0))
      return true;
  return false;
}

// Calls `f` for every object of the dynamic linker's list that the snapshot
// does not have; stops when `f` returns false.
template <class F>
void ForEachUnlisted(F f) {
  int seen = 0;
  for (const link_map* object = _r_debug.r_map; object != nullptr && seen < kMaxListedObjects;
       object = object->l_next, ++seen) {
    if (Listed(object->l_addr, object->l_name)) continue;
    if (!f(*object)) return;
  }
}

}  // namespace

void SnapshotModules() {
  Snapshot snapshot;
  dl_iterate_phdr(&AddModule, &snapshot);
  gSnapshot = std::move(snapshot);
}

std::string_view SnapshotText() { return gSnapshot.text; }

bool HasUnlistedModules() {
  bool found = false;
  ForEachUnlisted([&](const link_map&) {
    found = true;
    return false;
  });
  return found;
}

bool WriteUnlistedModules(int fd, bool comma) {
  bool ok = true;
  ForEachUnlisted([&](const link_map& object) {
    Module m;
    m.base = object.l_addr;
    // A library loaded later starts with its ELF header at its base.
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(object.l_addr);
    if (object.l_addr != 0 && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
        header->e_phentsize == sizeof(ElfW(Phdr)))
      Describe(object.l_addr, reinterpret_cast<const ElfW(Phdr)*>(object.l_addr + header->e_phoff), header->e_phnum,
               m);
    HandlerEntryWriter w;
    if (comma) w.Str(",");
    comma = true;
    WriteEntry(w, object.l_name != nullptr ? object.l_name : "", m);
    ok = w.WriteTo(fd) && ok;
    return true;
  });
  return ok;
}

}  // namespace crashreport::detail
