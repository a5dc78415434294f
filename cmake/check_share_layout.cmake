# cmake -DROOT=<source root> -DBUILD=<build tree> -DPREFIX=<scratch folder> -P check_share_layout.cmake
#   Installs what the build ships beside the programs (every install rule of
#   the build tree except those of programs) into PREFIX, then fails, naming
#   each file, when a file that the programs read from their share folder
#   (base::resource_root() in a packaged install) is not installed: every
#   file of the folders read whole, and the single files read.
foreach(var ROOT BUILD PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
file(GLOB_RECURSE scripts ${BUILD}/cmake_install.cmake)
list(FILTER scripts EXCLUDE REGEX "/_deps/")
foreach(script ${scripts})
  file(READ ${script} text)
  if(text MATCHES "TYPE EXECUTABLE")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${PREFIX} -DCMAKE_INSTALL_LOCAL_ONLY=1 -P ${script}
    OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${script} failed")
  endif()
endforeach()

set(share ${PREFIX}/share/lumaro)
set(folders resources config src/admin/templates src/agent_config/prompts)
set(files VERSION src/admin/known_providers.json src/local_llm/release_keys.txt
  src/auto_config/apps/data/registry_keys.txt)
foreach(folder ${folders})
  file(GLOB found LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/${folder}/*)
  list(APPEND files ${found})
endforeach()
set(missing "")
foreach(file ${files})
  if(NOT EXISTS ${share}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "Not installed in share/lumaro:\n  ${text}")
endif()
