# cmake -DROOT=<source root> [-DFILES=<a;b>] -P check_coroutine_conditions.cmake
#   Fails, naming each line, where a co_await is part of the condition of an
#   if, while or switch, or an operand of ?:. GCC 12 miscompiles these forms:
#   the coroutine dies with SIGILL or a corrupt heap, even at -O0, or not,
#   depending on what else its frame holds. So the value is awaited into a
#   named variable first:
#     const bool alive = co_await ping();
#     if (alive) ...
#   A declaration that takes the awaited value (`if (auto v = co_await f())`,
#   `for (auto& e : co_await f())`) is that named variable and passes.
#   Without FILES: every *.cpp and *.h under src, tests and bench except the
#   fixture in tests/coroutines.
find_program(SED NAMES sed REQUIRED)
find_program(GREP NAMES grep REQUIRED)
find_program(TR NAMES tr REQUIRED)
if(NOT FILES)
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/tests/*.cpp
       ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
  list(FILTER FILES EXCLUDE REGEX "^tests/coroutines/|/node_modules/")
endif()
list(SORT FILES)

# String and character literals and line comments become empty, so that what
# they say is not read as code; lines keep their places.
set(STRIP_LITERALS -e [=[s/"([^"\\]|\\.)*"/""/g]=] -e [=[s/'([^'\\]|\\.)*'/''/g]=] -e [=[s://.*$::]=])
# A balanced (...) group, then the three forms:
#  - if/while/switch ( ... co_await ...  unless the condition starts by
#    declaring the variable the awaited value initialises;
#  - co_await ... ?   (the condition of ?:, without leaving the expression);
#  - ? ... co_await   (a branch of ?:, without leaving the expression).
set(GROUP [=[(?<g>\((?:[^()@]++|(?&g))*+\))]=])
set(CONDITION [=[\b(?:if|while|switch)\s*(?:constexpr\s*)?\((?!\s*(?:const\s+)?[\w:<>]+[\s*&]+\w+\s*=[^=])(?:[^()@]|(?&g)|\()*?\bco_await\b]=])
set(TERNARY_CONDITION [=[\bco_await\b(?:[^;{}()?,@]|(?&g)|\))*\?]=])
set(TERNARY_BRANCH [=[\?(?:[^;{}(),@]|(?&g)|\()*?\bco_await\b]=])
set(PATTERN "(?(DEFINE)${GROUP})(?:${CONDITION}|${TERNARY_CONDITION}|${TERNARY_BRANCH})")

# Only the files that await at all.
execute_process(COMMAND ${GREP} -l co_await ${FILES} WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE awaiting
                RESULT_VARIABLE status)
if(status GREATER 1)
  message(FATAL_ERROR "grep failed on ${FILES}")
endif()
string(STRIP "${awaiting}" awaiting)
string(REPLACE "\n" ";" awaiting "${awaiting}")
if(NOT awaiting)
  return()
endif()

# All files in one stream, each after a line `@@@@` and a line with its path
# (`@` is no C++ outside literals, so no form runs from one file into the
# next).
set(SED_ARGS -s -E -e "1i @@@@" -e "1F" ${STRIP_LITERALS} ${awaiting})
execute_process(COMMAND ${SED} ${SED_ARGS} WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sed failed on ${awaiting}")
endif()
# One match a line, from its byte offset on (its newlines turned into spaces).
execute_process(
  COMMAND ${SED} ${SED_ARGS}
  COMMAND ${GREP} -Pzob "${PATTERN}"
  COMMAND ${TR} "\\n\\000" " \\n"
  WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE hits RESULTS_VARIABLE statuses)
list(GET statuses 1 status)
if(status GREATER 1)
  message(FATAL_ERROR "grep failed on ${awaiting}")
endif()
string(REPLACE "[" "<" hits "${hits}")
string(REPLACE "]" ">" hits "${hits}")
string(REPLACE ";" "\\;" hits "${hits}")
string(REPLACE "\n" ";" hits "${hits}")
set(found "")
foreach(hit IN LISTS hits)
  if(NOT hit MATCHES "^([0-9]+):")
    continue()
  endif()
  # The file, and the line where the form starts as the code reads
  # (literals emptied).
  string(SUBSTRING "${code}" 0 ${CMAKE_MATCH_1} before)
  string(SUBSTRING "${code}" ${CMAKE_MATCH_1} -1 after)
  string(FIND "${before}" "@@@@\n" header REVERSE)
  string(SUBSTRING "${before}" ${header} -1 before)
  string(REGEX MATCH "^@@@@\n([^\n]*)\n" path "${before}")
  set(path "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} - 1")
  string(REGEX MATCH "[^\n]*$" start "${before}")
  string(REGEX MATCH "^[^\n]*" rest "${after}")
  string(STRIP "${start}${rest}" text)
  message("${path}:${line}: error: co_await in a condition: ${text}")
  set(found TRUE)
endforeach()
if(found)
  message(FATAL_ERROR "GCC 12 miscompiles a co_await in the condition of if/while/switch or in ?:. "
                      "Await into a named variable first (const bool ok = co_await f(); if (ok) ...).")
endif()
