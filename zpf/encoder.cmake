# The ZPF patch builder, included by zpf/CMakeLists.txt.
add_library(zpf_encoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_compressed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_drift.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_plan.cpp)
target_link_libraries(zpf_encoder PUBLIC zpf_engine)
target_include_directories(zpf_encoder PUBLIC ${CMAKE_SOURCE_DIR})
