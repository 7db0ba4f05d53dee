# Tests of the class library's own pieces, included from
# platform/dialogs/CMakeLists.txt.

add_executable(message_map_test ${CMAKE_CURRENT_LIST_DIR}/message_map_test.cpp)
target_link_libraries(message_map_test PRIVATE dialogs GTest::gtest_main)
gtest_discover_tests(message_map_test DISCOVERY_TIMEOUT 60)

# Needs the toolkit (offscreen) to measure fonts.
if(NOT WIN32)
  add_executable(units_test ${CMAKE_CURRENT_LIST_DIR}/units_test.cpp)
  target_link_libraries(units_test PRIVATE dialogs GTest::gtest Qt6::Gui)
  gtest_discover_tests(units_test)
endif()
