# qv_wasm2c_library(NAME WASM <file> MODULE <name> SHA256 <hex> SOURCES <glue...>)
#
# Translates a WebAssembly module to C with Debian's wasm2c at build time and
# builds it, together with the wasm2c runtime shipped by the wabt package and
# the given glue sources, into the static library NAME. The generated header
# "<MODULE>_wasm.h" is on NAME's include path.
#
# The module's bytes are checked against SHA256 at configure time: glue code
# that names minified exports is only valid for one exact build of the module.
#
# Runtime configuration (same for the generated code and the runtime):
#  - explicit bounds checks instead of guard pages and a SIGSEGV handler, so
#    the module neither reserves 8 GiB per instance nor fights the sanitizers
#    and the crash handler over signals;
#  - no global call-depth counter (it would be shared by every thread);
#  - traps go to qv_wasm_rt_trap_handler, which the glue provides.
find_program(WASM2C_PROGRAM wasm2c REQUIRED)
find_path(WASM_RT_INCLUDE_DIR wasm-rt.h PATHS /usr/include /usr/src/wasm2c REQUIRED)
find_file(WASM_RT_IMPL_SOURCE wasm-rt-impl.c
  PATHS /usr/share/wabt/wasm2c /usr/src/wasm2c NO_DEFAULT_PATH REQUIRED)
get_filename_component(WASM_RT_IMPL_DIR ${WASM_RT_IMPL_SOURCE} DIRECTORY)

function(qv_wasm2c_library name)
  cmake_parse_arguments(ARG "" "WASM;MODULE;SHA256" "SOURCES" ${ARGN})
  if(NOT EXISTS ${ARG_WASM})
    message(FATAL_ERROR "${ARG_WASM} is missing: run scripts/setup (npm ci) first")
  endif()
  file(SHA256 ${ARG_WASM} actual)
  if(NOT actual STREQUAL ARG_SHA256)
    message(FATAL_ERROR "${ARG_WASM} is not the pinned build (sha256 ${actual}); "
                        "its export names must be mapped again before it is used")
  endif()
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/wasm2c)
  set(gen_c ${outdir}/${ARG_MODULE}_wasm.c)
  set(gen_h ${outdir}/${ARG_MODULE}_wasm.h)
  add_custom_command(
    OUTPUT ${gen_c} ${gen_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${WASM2C_PROGRAM} ${ARG_WASM} -n ${ARG_MODULE} -o ${gen_c}
    DEPENDS ${ARG_WASM}
    COMMENT "wasm2c ${ARG_MODULE}"
    VERBATIM)
  # The runtime calls the trap handler by name; give it a declaration.
  set(trap_h ${outdir}/qv_wasm_rt_trap.h)
  file(MAKE_DIRECTORY ${outdir})
  file(WRITE ${trap_h}.in "#include \"wasm-rt.h\"\nvoid qv_wasm_rt_trap_handler(wasm_rt_trap_t code);\n")
  configure_file(${trap_h}.in ${trap_h} COPYONLY)
  add_library(${name} STATIC ${gen_c} ${WASM_RT_IMPL_SOURCE} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${outdir} ${WASM_RT_IMPL_DIR} ${WASM_RT_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE
    WASM_RT_MEMCHECK_SIGNAL_HANDLER=0
    WASM_RT_USE_STACK_DEPTH_COUNT=0
    WASM_RT_TRAP_HANDLER=qv_wasm_rt_trap_handler)
  # Generated code: optimise even in debug builds, and keep its warnings quiet.
  set_source_files_properties(${gen_c} PROPERTIES COMPILE_OPTIONS "-O2;-w")
  set_source_files_properties(${WASM_RT_IMPL_SOURCE} PROPERTIES
    COMPILE_OPTIONS "-O2;-w;-include;${trap_h}")
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
endfunction()
