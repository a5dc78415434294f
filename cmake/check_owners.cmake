# cmake -DROOT=<source root> [-DFILES=<a;b>] -P check_owners.cmake
#   Fails, naming each line, where an object has no owner: a function-local
#   (or class) static that holds state, in any of its forms (`static T x;`,
#   `static T x{...};`, `static T x = ...;`, `static T x(args);`), an object
#   at namespace scope (`inline` ones too), a `thread_local`, or a `new`
#   whose result no smart pointer takes; a declaration may carry attributes
#   (`[[maybe_unused]] static T x;`) and run over several lines. Process-wide objects are members of the root that starts
#   them (src/main); the few declared exceptions are listed in
#   cmake/owner_exceptions.txt. Without FILES: every *.cpp and *.h under src
#   except the tests.
find_program(GREP NAMES grep REQUIRED)
find_program(AWK NAMES awk REQUIRED)
if(NOT FILES)
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.h)
  list(FILTER FILES EXCLUDE REGEX "_test\\.cpp$")
endif()
list(SORT FILES)

# A static variable (not a constant, not a function): `static T name;`,
# `static T name{...};`, `static T name = ...;`, `static T name(args);`.
# A declaration at namespace scope (code here does not indent namespaces, so
# it starts the line): `T name;`, `T name = ...;`, `T name{...};`,
# `T name(args);`. Any thread_local. A `new` that is neither handed to a
# smart pointer nor placement. A `name(...)` ending in `;` is a function
# declaration when what the parentheses hold reads as parameters (a type
# and a name, or an unnamed pointer or reference) and an object otherwise.
# Attributes may come first. Declarations over several lines are joined by
# owner_declarations.awk.
set(ATTRIBUTES "(\\[\\[[^]]*\\]\\][[:space:]]*)*")
set(STATIC_PATTERN "^[[:space:]]+${ATTRIBUTES}static [^(=;{]*([;={]|\\(.*\\)[[:space:]]*;)")
set(NAMESPACE_PATTERN "^${ATTRIBUTES}((static|inline) )*[_[:alpha:]][_[:alnum:]:<>,*& ]* [*&]?[_[:alpha:]][_[:alnum:]]*")
set(NAMESPACE_PATTERN "${NAMESPACE_PATTERN}([[:space:]]*[;={[]|\\(.*\\)[[:space:]]*;)")
set(THREAD_LOCAL_PATTERN "(^|[^_[:alnum:]])thread_local[[:space:]]")
set(NEW_PATTERN "(^|[^_[:alnum:]])new [_[:alpha:]:]")
set(PARAMETER "(const |unsigned |signed |struct |volatile )*[_A-Za-z][_A-Za-z0-9:]*(<.*>)?( const)?")
set(PARAMETER "${PARAMETER}([ ]+|[ ]*[&*]+[ ]*)([_A-Za-z][_A-Za-z0-9]*)?[ ]*(,|=|$)")
# Whether `text` ("T name(args);") constructs an object: what its
# parentheses hold does not read as parameters.
function(constructs_object text result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT text MATCHES "^[^(]*\\((.*)\\)[^)]*;$")
    return()
  endif()
  string(STRIP "${CMAKE_MATCH_1}" args)
  if(args STREQUAL "" OR args STREQUAL "void" OR args MATCHES "^${PARAMETER}")
    return()
  endif()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# Whether the line `code` (`stripped`: without strings, comments and the
# indent) declares an object nobody owns.
function(object_without_owner code stripped result)
  set(${result} FALSE PARENT_SCOPE)
  # Attributes say nothing of an owner; an `inline` variable is one object
  # shared by every file that includes it, owned as any other.
  set(leading "^(\\[\\[[^]]*\\]\\][ ]*)+")
  string(REGEX REPLACE "${leading}" "" code "${code}")
  string(REGEX REPLACE "${leading}" "" stripped "${stripped}")
  string(REGEX REPLACE "^inline " "" code "${code}")
  string(REGEX REPLACE "^inline " "" stripped "${stripped}")
  set(constant "(constexpr|const|inline constexpr|constinit const)")
  if(stripped MATCHES "(^|[^_A-Za-z0-9])thread_local " AND NOT stripped MATCHES "thread_local ${constant} ")
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  constructs_object("${stripped}" by_arguments)
  if(stripped MATCHES "^static " AND NOT stripped MATCHES "^static ${constant} ")
    if(stripped MATCHES "^static [^(=;{]*[;={]" OR by_arguments)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  elseif(code MATCHES "^[_A-Za-z]")
    # The type: qualified, a template, capitalised, built in or a `_t`
    # (which keeps out the script and query text of raw strings).
    set(builtin "(auto|bool|char|short|int|long|unsigned|float|double|[_a-z0-9]+_t)[^_A-Za-z0-9]")
    set(type "([_A-Za-z][_A-Za-z0-9]*(::|<)|[A-Z]|${builtin})")
    set(name "${type}[_A-Za-z0-9:<>,*& ]* [*&]?[_A-Za-z][_A-Za-z0-9]*")
    set(declares "(using|namespace|class|struct|union|enum|template|typedef|extern|friend|static|${constant})")
    # A base::Installed<T> slot only lends what a root owns.
    if(NOT stripped MATCHES "^${declares}[^_A-Za-z0-9]" AND NOT stripped MATCHES "^(base::)?Installed<"
       AND NOT stripped MATCHES "[ :]operator[^_A-Za-z0-9]"
       AND (stripped MATCHES "^${name}[ ]*[;={[]" OR by_arguments))
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  if(stripped MATCHES "(unique_ptr<|shared_ptr<|\\.reset\\(new )")
    return()
  endif()
  if(stripped MATCHES "(^|[^_A-Za-z0-9])new [_A-Za-z:]")
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

execute_process(
  COMMAND ${GREP} -nHE -e "${STATIC_PATTERN}" -e "${NAMESPACE_PATTERN}" -e "${THREAD_LOCAL_PATTERN}"
          -e "${NEW_PATTERN}" ${FILES}
  WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE hits RESULT_VARIABLE status)
if(status GREATER 1)
  message(FATAL_ERROR "grep failed on ${FILES}")
endif()
execute_process(COMMAND ${AWK} -f ${CMAKE_CURRENT_LIST_DIR}/owner_declarations.awk ${FILES}
  WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE joined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "awk failed on ${FILES}")
endif()
string(APPEND hits "${joined}")

# Each exception: <path>|<text on the line>|<why>.
file(STRINGS ${ROOT}/cmake/owner_exceptions.txt exceptions REGEX "^[^#].*\\|.*\\|")
string(REPLACE ";" "\\;" hits "${hits}")
string(REPLACE "\n" ";" hits "${hits}")
set(found "")
set(reported "")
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
  if(stripped MATCHES "^(//|\\*|/\\*|#)")
    continue()
  endif()
  object_without_owner("${code}" "${stripped}" flagged)
  if(NOT flagged)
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
  # A declaration over several lines may be found twice: by its first line
  # and joined.
  list(FIND reported "${path}:${line}" seen)
  if(NOT excused AND seen EQUAL -1)
    list(APPEND reported "${path}:${line}")
    message("${path}:${line}: error: object without an owner: ${stripped}")
    set(found TRUE)
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "Each object above belongs to the root that starts it (a member, lent by reference or "
                      "through base::Installed<T>); a declared exception goes in cmake/owner_exceptions.txt")
endif()
