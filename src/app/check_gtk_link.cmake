# cmake -DPROGRAM=<file> -DEXPECT_GTK=ON|OFF -P check_gtk_link.cmake
# Fails unless the shared libraries PROGRAM loads (as ldd lists them) include
# a GTK or GDK library exactly when EXPECT_GTK is ON.
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at '${PROGRAM}'")
endif()
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE loaded ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "lib(gtk|gdk)-[^ \t\n]*" gtk "${loaded}")
if(EXPECT_GTK AND NOT gtk)
  message(FATAL_ERROR "${PROGRAM} loads no GTK library; the check cannot see GTK:\n${loaded}")
elseif(NOT EXPECT_GTK AND gtk)
  list(REMOVE_DUPLICATES gtk)
  message(FATAL_ERROR "${PROGRAM} loads ${gtk}; only the desktop library (app) may link GTK.")
endif()
