# cmake -DFILE=<wasm2c output> -P Wasm2cLocalMemoryBase.cmake
#
# For guard-page builds only (see qv_wasm2c_module GUARD_PAGES). Every
# generated load and store takes the memory's base address from the instance,
# and as far as the compiler knows any store into linear memory may have
# changed the instance, so the base is read again after every store. A
# guard-page memory never moves (it grows in place inside its reservation), so
# each generated function now reads the base once on entry into a local handle
# and its loads and stores go through that handle. Everything else (growth,
# memory.size, data segments, bulk copies) still uses the instance's memory.
#
# The local handle holds the base only. That is enough because this build has
# no bounds checks; the MEMCHECK that would read a size becomes an #error, so
# the edit cannot meet a build with checks. Fails when the output does not
# look as expected (one memory, the MEMCHECK switch, function prologues, no
# load or store left on the instance), so that a wasm2c that writes it
# differently is noticed rather than left slower or half edited.
file(READ ${FILE} text)

string(REGEX MATCHALL "wasm_rt_allocate_memory\\(&instance->[A-Za-z0-9_]+," allocations "${text}")
list(LENGTH allocations count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${FILE}: ${count} memories; the local memory base needs exactly one")
endif()
string(REGEX REPLACE "^wasm_rt_allocate_memory\\(&instance->([A-Za-z0-9_]+),$" "\\1" memory "${allocations}")

function(replace_once from to)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${FILE}: \"${from}\" not found")
  endif()
  string(REPLACE "${from}" "${to}" edited "${text}")
  set(text "${edited}" PARENT_SCOPE)
endfunction()

replace_once(
  "#else\n#define MEMCHECK(mem, a, t) RANGE_CHECK(mem, a, sizeof(t))\n"
  "#else\n#error \"loads and stores use a local memory handle without a size: build without bounds checks\"\n")

replace_once(
  "  FUNC_PROLOGUE;\n"
  "  FUNC_PROLOGUE;\n  wasm_rt_memory_t local_memory = {instance->${memory}.data};\n")

set(access "([fi](32|64)_(load|store)[0-9a-z_]*)\\(&instance->${memory}, ")
string(REGEX MATCH "${access}" found "${text}")
if(NOT found)
  message(FATAL_ERROR "${FILE}: no load or store on instance->${memory}")
endif()
string(REGEX REPLACE "${access}" "\\1(&local_memory, " text "${text}")
string(REGEX MATCH "_(load|store)[0-9a-z_]*\\(&instance->" left "${text}")
if(left)
  message(FATAL_ERROR "${FILE}: a load or store still on the instance: ${left}")
endif()

file(WRITE ${FILE} "${text}")
