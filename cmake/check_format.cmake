# cmake -DCLANG_FORMAT=<program> -DROOT=<source root> [-DFILES=<a;b>] [-DJOBS=<n>] -P check_format.cmake
#   Fails, naming each file, when a C++ file is not laid out as .clang-format
#   says. Without FILES: every *.cpp and *.h under src, tests and bench.
#   The files are split among JOBS clang-format processes (default: the
#   number of cores) that run at once.
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found: install the Debian package clang-format (./dev does)")
endif()
if(NOT FILES)
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE ${ROOT}
    ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
  list(FILTER FILES EXCLUDE REGEX "/node_modules/")
endif()
list(SORT FILES)
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
list(LENGTH FILES count)
if(JOBS GREATER count)
  set(JOBS ${count})
endif()
if(JOBS LESS 1)
  set(JOBS 1)
endif()
# Every JOBS-th file to one process. execute_process starts its commands
# together (as a pipeline; clang-format reads no input and writes its
# findings to the standard error).
set(commands "")
foreach(job RANGE 1 ${JOBS})
  set(chunk "")
  math(EXPR first "${job} - 1")
  foreach(index RANGE ${first} ${count} ${JOBS})
    if(index LESS count)
      list(GET FILES ${index} file)
      list(APPEND chunk ${file})
    endif()
  endforeach()
  list(APPEND commands COMMAND ${CLANG_FORMAT} --dry-run -Werror --ferror-limit=1 --style=file ${chunk})
endforeach()
execute_process(${commands} WORKING_DIRECTORY ${ROOT} RESULTS_VARIABLE statuses)
foreach(status IN LISTS statuses)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Files above are not formatted; run: clang-format -i --style=file <file>...")
  endif()
endforeach()
