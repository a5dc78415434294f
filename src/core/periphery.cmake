# Included by this folder's CMakeLists.txt after lumaro_core exists: the
# notifier, the audit trail and the owner-only stores it shares with auth.
target_sources(lumaro_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_db.cpp)
target_link_libraries(lumaro_core PUBLIC
  lumaro_base lumaro_config SQLiteCpp SQLite::SQLite3 Boost::json)

lumaro_test(core_audit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_test.cpp
  DEPS lumaro_core)
lumaro_test(core_notify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp
  DEPS lumaro_core LABELS threads)
