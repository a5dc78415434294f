# cmake -DROOT=<source root> [-DFILES=<a;b>] -P check_owners.cmake
#   Fails, naming each line, where an object has no owner: a function-local
#   (or class) static that holds state, or a `new` whose result no smart
#   pointer takes. Process-wide objects are members of the root that starts
#   them (src/main); the few declared exceptions are listed in
#   cmake/owner_exceptions.txt. Without FILES: every *.cpp and *.h under src
#   except the tests.
find_program(GREP NAMES grep REQUIRED)
if(NOT FILES)
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.h)
  list(FILTER FILES EXCLUDE REGEX "_test\\.cpp$")
endif()
list(SORT FILES)

# A static variable (not a constant, not a function): `static T name;`,
# `static T name{...};`, `static T name = ...;`. A `new` that is neither
# handed to a smart pointer nor placement.
set(STATIC_PATTERN "^[[:space:]]+static [^(=;{]*[;={]")
set(NEW_PATTERN "(^|[^_[:alnum:]])new [_[:alpha:]:]")
execute_process(
  COMMAND ${GREP} -nHE -e "${STATIC_PATTERN}" -e "${NEW_PATTERN}" ${FILES}
  WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE hits RESULT_VARIABLE status)
if(status GREATER 1)
  message(FATAL_ERROR "grep failed on ${FILES}")
endif()

# Each exception: <path>|<text on the line>|<why>.
file(STRINGS ${ROOT}/cmake/owner_exceptions.txt exceptions REGEX "^[^#].*\\|.*\\|")
string(REPLACE ";" "\\;" hits "${hits}")
string(REPLACE "\n" ";" hits "${hits}")
set(found "")
foreach(hit IN LISTS hits)
  if(hit STREQUAL "")
    continue()
  endif()
  if(NOT hit MATCHES "^([^:]+):([0-9]+):(.*)$")
    continue()
  endif()
  set(path ${CMAKE_MATCH_1})
  set(line ${CMAKE_MATCH_2})
  set(code "${CMAKE_MATCH_3}")
  string(STRIP "${code}" stripped)
  # What strings and comments say is not code.
  string(REGEX REPLACE "\"([^\"\\]|\\.)*\"" "\"\"" stripped "${stripped}")
  string(REGEX REPLACE "//.*$" "" stripped "${stripped}")
  string(STRIP "${stripped}" stripped)
  # Comments, constants, and `new` handed straight to an owner.
  if(stripped MATCHES "^(//|\\*|/\\*)" OR stripped MATCHES "^static (constexpr|const |inline constexpr)")
    continue()
  endif()
  if(NOT stripped MATCHES "^static " AND stripped MATCHES "(unique_ptr<|shared_ptr<|\\.reset\\(new )")
    continue()
  endif()
  if(NOT stripped MATCHES "^static " AND NOT stripped MATCHES "(^|[^_A-Za-z0-9])new [_A-Za-z:]")
    continue()
  endif()
  if(stripped MATCHES "^static " AND NOT stripped MATCHES "^static [^(=;{]*[;={]")
    continue()
  endif()
  set(excused FALSE)
  foreach(exception IN LISTS exceptions)
    string(REPLACE "|" ";" parts "${exception}")
    list(GET parts 0 excused_path)
    list(GET parts 1 excused_text)
    string(STRIP "${excused_path}" excused_path)
    string(STRIP "${excused_text}" excused_text)
    string(FIND "${stripped}" "${excused_text}" at)
    if(path STREQUAL excused_path AND at GREATER -1)
      set(excused TRUE)
      break()
    endif()
  endforeach()
  if(NOT excused)
    message("${path}:${line}: error: object without an owner: ${stripped}")
    set(found TRUE)
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "Each object above belongs to the root that starts it (a member, lent by reference or "
                      "through base::Installed<T>); a declared exception goes in cmake/owner_exceptions.txt")
endif()
