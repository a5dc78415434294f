# cmake -DINPUT=<file> -DOUTPUT=<file> -P embed_text.cmake
#   Writes the text of INPUT as one C++ raw string literal into OUTPUT, for
#   data files that are compiled into the program (`#include` it where a
#   `const char*` expression belongs).
file(READ ${INPUT} text)
string(FIND "${text}" ")lumaro_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the closing delimiter of the literal")
endif()
file(WRITE ${OUTPUT}.tmp "R\"lumaro_text(${text})lumaro_text\"\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
