# cmake -DCLANG_TIDY=<program> -DROOT=<source root> -DBUILD=<build tree>
#       [-DFILES=<a;b>] [-DALL=ON] [-DJOBS=<n>] -P check_naming.cmake
#   Fails, naming each declaration, where a name breaks the naming rules of
#   .clang-tidy (its readability-identifier-naming check).
#
#   clang-tidy parses a file as the compiler does, a few seconds a file, so
#   the whole tree costs about as much as a second build. Without FILES the
#   check therefore covers:
#     - every header under src, tests and bench, in one translation unit the
#       build tree generates (naming/all_headers.cpp);
#     - the source files changed since the commit in cmake/naming_base, with
#       those not yet committed. Source files older than it are held to the
#       rules by `./dev naming`, which checks every file and, once all pass
#       in a committed tree, moves the base to that commit.
#   ALL=ON checks every source file of the build tree's compile commands.
#   The files are split among JOBS clang-tidy processes (default: the number
#   of cores) that run at once.
cmake_policy(VERSION 3.25)
if(NOT CLANG_TIDY)
  message(FATAL_ERROR "clang-tidy not found: install the Debian package clang-tidy (./dev does)")
endif()
if(NOT EXISTS ${BUILD}/compile_commands.json)
  message(FATAL_ERROR "${BUILD}/compile_commands.json is missing: configure the build tree first")
endif()
file(READ ${BUILD}/compile_commands.json commands_text)

# The database clang-tidy reads: an entry per source file. A tree that
# compiles its sources in batches lists the batch files instead; each
# source then gets its batch's entry with its own name in the batch file's
# place (${BUILD}/naming/compile_commands.json).
set(database ${BUILD})
set(compiled_files "")
set(per_source "")
string(JSON count LENGTH "${commands_text}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON entry GET "${commands_text}" ${i})
  string(JSON file GET "${entry}" file)
  if(file MATCHES "/Unity/unity_[0-9]+_cxx\\.cxx$")
    set(database ${BUILD}/naming)
    file(STRINGS ${file} lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" source "${line}")
      string(REPLACE "${file}" "${source}" one "${entry}")
      list(APPEND per_source "${one}")
      list(APPEND compiled_files ${source})
    endforeach()
  else()
    list(APPEND per_source "${entry}")
    list(APPEND compiled_files ${file})
  endif()
endforeach()
if(NOT database STREQUAL BUILD)
  list(JOIN per_source ",\n" joined)
  file(WRITE ${database}/compile_commands.json "[\n${joined}\n]\n")
endif()

# Whether the build tree compiles <root>/<file> (else clang-tidy would guess
# its flags).
function(compiled file out)
  if("${ROOT}/${file}" IN_LIST compiled_files)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT FILES)
  set(FILES ${BUILD}/naming/all_headers.cpp)
  if(ALL)
    foreach(path IN LISTS compiled_files)
      if(path MATCHES "^${ROOT}/(.*\\.cpp)$" AND NOT path STREQUAL "${BUILD}/naming/all_headers.cpp")
        list(APPEND FILES ${CMAKE_MATCH_1})
      endif()
    endforeach()
  else()
    file(STRINGS ${ROOT}/cmake/naming_base base LIMIT_COUNT 1)
    find_program(GIT git)
    set(listed 1)
    if(GIT)
      execute_process(COMMAND ${GIT} cat-file -e "${base}^{commit}" WORKING_DIRECTORY ${ROOT}
                      RESULT_VARIABLE listed OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT listed EQUAL 0)
      message(STATUS "naming: commit ${base} is not in this clone's history: headers checked, source files not")
    else()
      execute_process(COMMAND ${GIT} diff --name-only ${base} -- src tests bench
                      WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE changed)
      execute_process(COMMAND ${GIT} ls-files --others --exclude-standard -- src tests bench
                      WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE untracked)
      string(APPEND changed "\n${untracked}")
      string(REPLACE "\n" ";" changed "${changed}")
      list(REMOVE_DUPLICATES changed)
      foreach(file IN LISTS changed)
        if(file MATCHES "\\.cpp$" AND EXISTS ${ROOT}/${file})
          compiled(${file} known)
          if(known)
            list(APPEND FILES ${file})
          endif()
        endif()
      endforeach()
    endif()
  endif()
endif()
list(REMOVE_DUPLICATES FILES)
list(LENGTH FILES count)
message(STATUS "naming: ${count} files")

include(${CMAKE_CURRENT_LIST_DIR}/run_on_files.cmake)
run_on_files(FILES ${FILES} JOBS "${JOBS}" FAILURE "Names above break the rules of .clang-tidy"
  COMMAND ${CLANG_TIDY} -p ${database} --quiet --warnings-as-errors=readability-identifier-naming)
