# Request classification, multimodal routing and the routing pipeline,
# added to lumaro_router.
target_sources(lumaro_router PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/classifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/classifier_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/classifier_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exact_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multimodal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_view.cpp)
target_link_libraries(lumaro_router PUBLIC lumaro_token_counter PkgConfig::RE2)

lumaro_test(router_pipeline_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/classifier_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/labels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/multimodal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request_view_test.cpp
  DEPS lumaro_router lumaro_fakes)
