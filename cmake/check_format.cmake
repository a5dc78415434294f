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
include(${CMAKE_CURRENT_LIST_DIR}/run_on_files.cmake)
run_on_files(FILES ${FILES} JOBS "${JOBS}"
  FAILURE "Files above are not formatted; run: clang-format -i --style=file <file>..."
  COMMAND ${CLANG_FORMAT} --dry-run -Werror --ferror-limit=1 --style=file)
