// The modules loaded into the process, for crash reports. A report's frames
// are addresses in a position-independent program and libraries loaded at
// random places; with each module's path, base (load address) and build id a
// frame maps to its module and the address in that module's ELF file (frame
// minus base), which is what a symboliser of that very build takes.
//
// The list is read where that is safe: Snapshot, outside any signal handler,
// reads every module loaded then (dl_iterate_phdr) into text and tables that
// the handler only reads. In the handler, WriteUnlisted walks the dynamic
// linker's list of loaded objects (the r_debug interface, read without a
// lock) for modules loaded after the snapshot and reads their build ids from
// their mapped ELF headers; that walk may fault on a list being changed at
// that moment, so the report is written whole without it first.
#pragma once

#include <cstddef>
#include <string_view>

namespace crashreport::detail {

// Reads the loaded modules. Not async-signal-safe: called while the handler
// is not installed.
void SnapshotModules();

// The snapshot as JSON objects separated by commas:
//   {"path":"...","base":"0x...","size":"0x...","build_id":"<hex>"}
// "size" is the end of the module's highest loaded segment (the module spans
// base to base + size); "build_id" is missing for a module without one.
std::string_view SnapshotText();

// Async-signal-safe: whether a loaded module is missing from the snapshot.
bool HasUnlistedModules();

// Async-signal-safe: writes the modules missing from the snapshot to `fd`,
// each preceded by a comma when `comma` (and the later ones always). False
// when a write failed.
bool WriteUnlistedModules(int fd, bool comma);

}  // namespace crashreport::detail
