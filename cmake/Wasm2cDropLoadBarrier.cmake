# cmake -DFILE=<wasm2c output> -P Wasm2cDropLoadBarrier.cmake
#
# Removes the empty asm statement wasm2c puts after every load (see
# qv_wasm2c_module GUARD_PAGES). Fails when it is not there, so that a wasm2c
# that writes it differently is noticed rather than left slower.
set(barrier "wasm_asm(\"\" ::\"r\"(result));")
file(READ ${FILE} text)
string(FIND "${text}" "${barrier}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${FILE}: no load barrier \"${barrier}\" to remove")
endif()
string(REPLACE "${barrier}" "" text "${text}")
file(WRITE ${FILE} "${text}")
