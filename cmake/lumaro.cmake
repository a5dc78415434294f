# lumaro_library(<folder> SOURCES ... [DEPS ...])
#   One static library per source folder, named lumaro_<folder>.
function(lumaro_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumaro_${folder} STATIC ${L_SOURCES})
  target_include_directories(lumaro_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(lumaro_${folder} PUBLIC ${L_DEPS})
endfunction()

# lumaro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
#   A GoogleTest binary registered with ctest. Tests run with the source root
#   as working directory and a private HOME so they never touch the user's.
#   LABELS become the ctest labels of every test in the binary. The label
#   `threads` marks tests that run the ThreadSanitizer tree: the process
#   tests and the tests of classes used from more than one thread. Their
#   binaries are the dependencies of the target `threads_tests`, so that a
#   ThreadSanitizer tree builds only those (`./dev test` does).
#   RESOURCE_LOCK names what the binary's tests hold (fixed ports, say): ctest
#   runs no two tests holding one name at once.
function(lumaro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT LUMARO_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(properties TIMEOUT 120 ENVIRONMENT "LU_LOG_LEVEL=WARNING")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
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
  endforeach()
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
