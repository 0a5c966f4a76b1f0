# Small helpers shared by every folder.

# qv_library(NAME DIR [DEPS ...]): a static library of every .cpp/.c under DIR
# (recursively), excluding `tests/` folders. A folder without sources yet
# becomes an interface library so that dependants link it all the same.
function(qv_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qv_tests(NAME DIR DEPS ...): one GoogleTest program per label from DIR:
#   *_test.cpp    -> NAME_unit         (label unit)
#   *_itest.cpp   -> NAME_integration  (label integration: real servers on loopback)
#   *_uitest.cpp  -> NAME_ui           (label ui: real windows under Xvfb)
# Shared test helpers in DIR (other .cpp files) go into every program of the folder.
function(qv_tests name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(helpers ${all})
  list(FILTER helpers EXCLUDE REGEX "_(test|itest|uitest)\\.cpp$")
  foreach(kind unit integration ui)
    if(kind STREQUAL unit)
      set(pat "_test\\.cpp$")
    elseif(kind STREQUAL integration)
      set(pat "_itest\\.cpp$")
    else()
      set(pat "_uitest\\.cpp$")
    endif()
    set(srcs ${all})
    list(FILTER srcs INCLUDE REGEX "${pat}")
    if(srcs)
      set(exe ${name}_${kind})
      add_executable(${exe} ${srcs} ${helpers})
      target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      if(kind STREQUAL integration OR kind STREQUAL ui)
        # Tests on a private sound server judge audio in real time: they take
        # turns, so that several servers and pipelines never fight for the
        # machine at once (other tests still run beside them).
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          TEST_FILTER "-*Pulse*"
          PROPERTIES LABELS ${kind}
          DISCOVERY_TIMEOUT 60)
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          TEST_FILTER "*Pulse*:-*PulseSpeakers*"
          PROPERTIES LABELS ${kind} RESOURCE_LOCK sound_server
          DISCOVERY_TIMEOUT 60)
        # The speakers road is judged against a plain client measured just
        # after it, on the same machine: nothing else runs meanwhile, so that
        # the two meet the same load on a machine of two cores.
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          TEST_FILTER "*PulseSpeakers*"
          PROPERTIES LABELS ${kind} RUN_SERIAL TRUE
          DISCOVERY_TIMEOUT 60)
      else()
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES LABELS ${kind}
          DISCOVERY_TIMEOUT 60)
      endif()
    endif()
  endforeach()
endfunction()
