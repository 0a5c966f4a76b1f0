// Resources by id or name: FindResource/LoadResource/LockResource/
// SizeofResource over the resource tables that the build embeds into the
// program (see cmake/QvEmbed.cmake). Every table registers itself at static
// initialisation; the module argument is accepted and not used (the program
// has one module).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/WinTypes.h"

// Same declarations as the basic types' (repeated so this header stands alone).
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct ResourceInfoHandle_;
using HRSRC = ResourceInfoHandle_*;
using HGLOBAL = HANDLE;

// An integer resource id carried in a name pointer (ids are below 0x10000).
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

// Name and type are integer ids (MAKEINTRESOURCE) or strings, compared
// without regard to ASCII letter case. Returns null when there is none.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The bytes stay valid for the life of the process.
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

namespace win32_standin {

// One embedded resource. `name` is null for an integer id.
struct EmbeddedResource {
  const char* type;  // "WAVE", "PNG", ...
  uint16_t id;       // used when name is null
  const char* name;  // string name, or null
  const unsigned char* data;
  size_t size;
};

// Adds a table (static storage; not copied). Called by the generated tables.
void RegisterResources(const EmbeddedResource* table, size_t count);

// Registers one table at static initialisation.
struct ResourceTableRegistrar {
  ResourceTableRegistrar(const EmbeddedResource* table, size_t count) { RegisterResources(table, count); }
};

}  // namespace win32_standin
