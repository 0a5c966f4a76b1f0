#!/usr/bin/env python3
"""Generates the Win32, NTSTATUS and audio-client name tables.

Reads the #define lines of winerror.h, ntstatus.h and audioclient.h from a
mingw-w64 include folder as data (names and values only) and writes a C++
source with three sorted (value, name) arrays. When several names share one
value, the first one in the header wins.

Usage: gen_status_names.py INCLUDE_DIR OUTPUT_CPP
"""
import os
import re
import sys

DEFINE = re.compile(r'^\s*#\s*define\s+([A-Za-z_][A-Za-z0-9_]*)\s+(.*?)\s*(?://.*|/\*.*)?$')

WIN32_PREFIXES = ("ERROR_", "E_", "CO_E_", "RO_E_", "SEC_E_", "CRYPT_E_", "NTE_", "CERT_E_", "SPAPI_E_")
NTSTATUS_PREFIXES = ("STATUS_", "DBG_", "RPC_NT_", "EPT_NT_")
AUDIO_PREFIXES = ("AUDCLNT_E_", "AUDCLNT_S_")
FACILITY_WIN32 = 7
FACILITY_AUDCLNT = 0x889


def read_defines(path):
    """Returns [(name, text)] in header order."""
    out = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = DEFINE.match(line)
            if m:
                out.append((m.group(1), m.group(2).strip()))
    return out


def number(text):
    text = text.strip()
    m = re.fullmatch(r'\(*\s*(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*\s*\)*', text)
    if not m:
        return None
    return int(m.group(1), 0) & 0xFFFFFFFF


def evaluate(text, known):
    """Value of one #define body, or None when it is not a status value."""
    text = text.strip()
    for pat in (r'__MSABI_LONG\((.*)\)', r'_HRESULT_TYPEDEF_\((.*)\)',
                r'\(\s*\(\s*HRESULT\s*\)\s*(.*)\)', r'\(\s*\(\s*NTSTATUS\s*\)\s*(.*)\)'):
        m = re.fullmatch(pat, text)
        if m:
            return number(m.group(1))
    m = re.fullmatch(r'HRESULT_FROM_WIN32\(\s*([A-Za-z0-9_]+)\s*\)', text)
    if m:
        v = known.get(m.group(1))
        if v is None:
            return None
        return v if (v & 0x80000000) or v == 0 else ((v & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000)
    m = re.fullmatch(r'AUDCLNT_ERR\((.*)\)', text)
    if m:
        n = number(m.group(1))
        return None if n is None else (0x80000000 | (FACILITY_AUDCLNT << 16) | n)
    m = re.fullmatch(r'AUDCLNT_SUCCESS\((.*)\)', text)
    if m:
        n = number(m.group(1))
        return None if n is None else ((FACILITY_AUDCLNT << 16) | n)
    if re.fullmatch(r'[A-Za-z_][A-Za-z0-9_]*', text):
        return known.get(text)  # an alias of an earlier name
    return number(text)


def collect(path, prefixes, typed_only=None):
    known = {}
    entries = []  # (name, value) in header order
    for name, text in read_defines(path):
        if typed_only and not re.search(typed_only, text):
            # plain numbers such as STATUS_SEVERITY_* are not status values
            continue
        v = evaluate(text, known)
        if v is None:
            continue
        known[name] = v
        if name.startswith(prefixes):
            entries.append((name, v))
    return entries, known


def table(entries):
    by_value = {}
    for name, v in entries:
        by_value.setdefault(v, name)
    return sorted(by_value.items())


def emit(out, ident, rows):
    out.append("const CvsStatusNameEntry %s[] = {" % ident)
    for v, name in rows:
        out.append('    {0x%08Xu, "%s"},' % (v, name))
    out.append("};")
    out.append("const size_t %sCount = %d;" % (ident, len(rows)))
    out.append("")


def main():
    inc, output = sys.argv[1], sys.argv[2]
    win_path = os.path.join(inc, "winerror.h")
    nt_path = os.path.join(inc, "ntstatus.h")
    ac_path = os.path.join(inc, "audioclient.h")

    win, _ = collect(win_path, WIN32_PREFIXES)
    nt, _ = collect(nt_path, NTSTATUS_PREFIXES, typed_only=r'NTSTATUS')
    ac, _ = collect(ac_path, AUDIO_PREFIXES)

    win_rows, nt_rows, ac_rows = table(win), table(nt), table(ac)
    out = [
        "// Generated at build time from the mingw-w64 headers by cmake/gen_status_names.py.",
        "// Do not edit.",
        "// Win32: %d names, %d values; NTSTATUS: %d names, %d values; audio client: %d names, %d values."
        % (len(win), len(win_rows), len(nt), len(nt_rows), len(ac), len(ac_rows)),
        '#include "support/CvsStatusTables.h"',
        "",
        "namespace corvash::status_tables {",
        "",
    ]
    emit(out, "kWin32Names", win_rows)
    emit(out, "kNtStatusNames", nt_rows)
    emit(out, "kAudioClientNames", ac_rows)
    out.append("}  // namespace corvash::status_tables")
    text = "\n".join(out) + "\n"
    old = None
    if os.path.exists(output):
        with open(output) as f:
            old = f.read()
    if old != text:
        with open(output, "w") as f:
            f.write(text)
    print("status names: win32 %d (%d values), ntstatus %d (%d values), audioclient %d (%d values)"
          % (len(win), len(win_rows), len(nt), len(nt_rows), len(ac), len(ac_rows)))


if __name__ == "__main__":
    main()
