# cmake -DCLANG_FORMAT=<program> -DROOT=<source root> [-DFILES=<a;b>] -P check_format.cmake
#   Fails, naming each file, when a C++ file is not laid out as .clang-format
#   says. Without FILES: every *.cpp and *.h under src, tests and bench.
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found: install the Debian package clang-format (./dev does)")
endif()
if(NOT FILES)
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE ${ROOT}
    ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
  list(FILTER FILES EXCLUDE REGEX "/node_modules/")
endif()
list(SORT FILES)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror --ferror-limit=1 --style=file ${FILES}
  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Files above are not formatted; run: clang-format -i --style=file <file>...")
endif()
