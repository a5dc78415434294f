# lumaro_library(<folder> SOURCES ... [DEPS ...])
#   One static library per source folder, named lumaro_<folder>.
function(lumaro_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumaro_${folder} STATIC ${L_SOURCES})
  target_include_directories(lumaro_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(lumaro_${folder} PUBLIC ${L_DEPS})
endfunction()

# lumaro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...]
#             [TIMEOUT <seconds>] [PER_CASE <reason>] [RUN_SERIAL])
#   A GoogleTest binary registered with ctest as one test: the binary runs all
#   its cases in one process, and its output names every failing case
#   (`ctest --output-on-failure` shows it). Starting a sanitized process costs
#   far more than most cases, so a process per case is kept only where
#   isolation is the point: PER_CASE registers every case as a test of its
#   own (process tests, death tests, tests of process-wide state); the reason
#   says why. Tests run with the source root as working directory.
#   TIMEOUT bounds the whole binary (default 300 s), or each case with
#   PER_CASE (default 120 s). TEST_FILTER (with PER_CASE): only the cases
#   that gtest filter selects become tests.
#   LABELS become the ctest labels of every test of the binary. The label
#   `threads` marks tests that run the ThreadSanitizer tree: the process
#   tests and the tests of classes used from more than one thread. Their
#   binaries are the dependencies of the target `threads_tests`, so that a
#   ThreadSanitizer tree builds only those (`./dev test` does).
#   RESOURCE_LOCK names what the binary's tests hold (fixed ports, say): ctest
#   runs no two tests holding one name at once. RUN_SERIAL: each test runs
#   with no other test beside it (tests that time the programs they start).
function(lumaro_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;PER_CASE;TEST_FILTER" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT LUMARO_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT AND T_PER_CASE)
    set(T_TIMEOUT 120)
  elseif(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT} ENVIRONMENT "LU_LOG_LEVEL=WARNING")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
  endif()
  if(T_PER_CASE)
    include(GoogleTest)
    set(filter)
    if(T_TEST_FILTER)
      set(filter TEST_FILTER "${T_TEST_FILTER}")
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      ${filter}
      PROPERTIES ${properties})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ${properties})
  endif()
endfunction()

# lumaro_embed_text(<target> <file>...)
#   Compiles each data file (path relative to the current source folder) into
#   <target> as a raw string literal: `#include "<file name>.inc"` gives it.
function(lumaro_embed_text target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    set(out ${dir}/${name}.inc)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUTPUT=${out}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
    list(APPEND outs ${out})
  endforeach()
  target_include_directories(${target} PRIVATE ${dir})
  # The texts alone, for tools that parse the sources without building them
  # (./dev naming builds the target embedded_texts first).
  add_custom_target(${target}_embedded DEPENDS ${outs})
  if(NOT TARGET embedded_texts)
    add_custom_target(embedded_texts)
  endif()
  add_dependencies(embedded_texts ${target}_embedded)
endfunction()
