# Translating WebAssembly modules to C with Debian's wasm2c at build time.
#
# qv_wasm2c_runtime(NAME SOURCES <host sources...>)
#   The static library NAME: the wasm2c runtime shipped by the wabt package
#   (with explicit bounds checks in its memory functions) and the host's
#   sources, which provide qv_wasm_rt_trap_handler. One runtime serves every
#   module and variant in the program.
#
# qv_wasm2c_module(NAME WASM <file> SHA256 <hex> MODULE <name> RUNTIME <lib>
#                  [GUARD_PAGES] [DEFINITIONS <defs...>] SOURCES <glue...>)
#   The static library NAME: the module translated with wasm2c's module name
#   MODULE and the glue sources, all compiled with DEFINITIONS. The glue
#   includes the generated header as QV_WASM2C_HEADER.
#
#   The module's bytes are checked against SHA256 at configure time: glue code
#   that names minified exports is only valid for one exact build of it.
#
#   Without GUARD_PAGES every memory access is bounds-checked and an access out
#   of bounds traps. With GUARD_PAGES the checks go: the linear memory lives in
#   a reservation of inaccessible pages (the host's qv_wasm_guarded_* memory
#   functions), so such an access is a memory fault. The runtime's own signal
#   handler is left out (it would take every SIGSEGV of the process, the crash
#   handler's included), so that fault reaches the crash handler. The
#   generated loads also lose their compiler barrier, which only exists to keep
#   a load whose value is never used from being dropped; every access whose
#   value is used still faults. And since that memory never moves, each
#   generated function reads its base once on entry rather than after every
#   store (Wasm2cLocalMemoryBase.cmake). That build is compiled at -O3 by clang
#   when present (measured fastest), else by the project's C compiler.
#
# Both: no global call-depth counter (it would be shared by every thread); no
# floating-point contraction, so every compiler gives the same results; traps
# go to qv_wasm_rt_trap_handler.
find_program(WASM2C_PROGRAM wasm2c REQUIRED)
find_path(WASM_RT_INCLUDE_DIR wasm-rt.h PATHS /usr/include /usr/src/wasm2c REQUIRED)
find_file(WASM_RT_IMPL_SOURCE wasm-rt-impl.c
  PATHS /usr/share/wabt/wasm2c /usr/src/wasm2c NO_DEFAULT_PATH REQUIRED)
get_filename_component(WASM_RT_IMPL_DIR ${WASM_RT_IMPL_SOURCE} DIRECTORY)
find_program(QV_WASM2C_CLANG NAMES clang clang-14)

set(QV_WASM2C_COMMON_DEFINITIONS
  WASM_RT_USE_STACK_DEPTH_COUNT=0
  WASM_RT_TRAP_HANDLER=qv_wasm_rt_trap_handler)

function(qv_wasm2c_runtime name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  # The runtime calls the trap handler by name; give it a declaration.
  set(trap_h ${CMAKE_CURRENT_BINARY_DIR}/wasm2c/qv_wasm_rt_trap.h)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wasm2c)
  file(WRITE ${trap_h}.in "#include \"wasm-rt.h\"\nvoid qv_wasm_rt_trap_handler(wasm_rt_trap_t code);\n")
  configure_file(${trap_h}.in ${trap_h} COPYONLY)
  add_library(${name} STATIC ${WASM_RT_IMPL_SOURCE} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${WASM_RT_INCLUDE_DIR} PRIVATE ${WASM_RT_IMPL_DIR})
  target_compile_definitions(${name} PRIVATE ${QV_WASM2C_COMMON_DEFINITIONS} WASM_RT_MEMCHECK_SIGNAL_HANDLER=0)
  set_source_files_properties(${WASM_RT_IMPL_SOURCE} PROPERTIES
    COMPILE_OPTIONS "-O2;-w;-include;${trap_h}")
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
endfunction()

function(qv_wasm2c_module name)
  cmake_parse_arguments(ARG "GUARD_PAGES" "WASM;MODULE;SHA256;RUNTIME" "SOURCES;DEFINITIONS" ${ARGN})
  if(NOT EXISTS ${ARG_WASM})
    message(FATAL_ERROR "${ARG_WASM} is missing: run scripts/setup (npm ci) first")
  endif()
  file(SHA256 ${ARG_WASM} actual)
  if(NOT actual STREQUAL ARG_SHA256)
    message(FATAL_ERROR "${ARG_WASM} is not the pinned build (sha256 ${actual}); "
                        "its export names must be mapped again before it is used")
  endif()

  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/wasm2c/${ARG_MODULE})
  set(gen_c ${outdir}/${ARG_MODULE}_wasm.c)
  set(gen_h ${outdir}/${ARG_MODULE}_wasm.h)
  set(definitions ${QV_WASM2C_COMMON_DEFINITIONS} ${ARG_DEFINITIONS})
  if(ARG_GUARD_PAGES)
    list(APPEND definitions
      WASM_RT_MEMCHECK_SIGNAL_HANDLER=1
      WASM_RT_SKIP_SIGNAL_RECOVERY=1
      wasm_rt_allocate_memory=qv_wasm_guarded_allocate_memory
      wasm_rt_grow_memory=qv_wasm_guarded_grow_memory
      wasm_rt_free_memory=qv_wasm_guarded_free_memory)
    set(edit
      COMMAND ${CMAKE_COMMAND} -DFILE=${gen_c} -P ${CMAKE_SOURCE_DIR}/cmake/Wasm2cDropLoadBarrier.cmake
      COMMAND ${CMAKE_COMMAND} -DFILE=${gen_c} -P ${CMAKE_SOURCE_DIR}/cmake/Wasm2cLocalMemoryBase.cmake)
  else()
    list(APPEND definitions WASM_RT_MEMCHECK_SIGNAL_HANDLER=0)
    set(edit)
  endif()
  add_custom_command(
    OUTPUT ${gen_c} ${gen_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${WASM2C_PROGRAM} ${ARG_WASM} -n ${ARG_MODULE} -o ${gen_c}
    ${edit}
    DEPENDS ${ARG_WASM} ${CMAKE_SOURCE_DIR}/cmake/Wasm2cDropLoadBarrier.cmake
            ${CMAKE_SOURCE_DIR}/cmake/Wasm2cLocalMemoryBase.cmake
    COMMENT "wasm2c ${ARG_MODULE}"
    VERBATIM)

  set(module_sources ${gen_c})
  if(ARG_GUARD_PAGES AND QV_WASM2C_CLANG)
    # The generated code alone, by clang: a plain object beside the glue.
    set(obj ${outdir}/${ARG_MODULE}_wasm.o)
    set(flags -O3 -ffp-contract=off -fPIC -w -I${outdir} -I${WASM_RT_INCLUDE_DIR})
    foreach(definition ${definitions})
      list(APPEND flags -D${definition})
    endforeach()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER_LAUNCHER} ${QV_WASM2C_CLANG} ${flags} -MD -MF ${obj}.d -c ${gen_c} -o ${obj}
      DEPENDS ${gen_c} ${gen_h}
      DEPFILE ${obj}.d
      COMMENT "clang ${ARG_MODULE}"
      VERBATIM)
    set(module_sources ${obj})
  elseif(ARG_GUARD_PAGES)
    set_source_files_properties(${gen_c} PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off;-w")
  else()
    set_source_files_properties(${gen_c} PROPERTIES COMPILE_OPTIONS "-O2;-ffp-contract=off;-w")
  endif()
  # Generated code is optimised even in debug builds, and its warnings kept quiet.
  add_library(${name} STATIC ${module_sources} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${outdir})
  target_compile_definitions(${name} PRIVATE ${definitions} QV_WASM2C_HEADER="${ARG_MODULE}_wasm.h")
  target_link_libraries(${name} PRIVATE ${ARG_RUNTIME})
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
endfunction()
