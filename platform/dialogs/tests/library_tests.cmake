# Tests of the class library's own pieces, included from
# platform/dialogs/CMakeLists.txt.

add_executable(message_map_test ${CMAKE_CURRENT_LIST_DIR}/message_map_test.cpp)
target_link_libraries(message_map_test PRIVATE dialogs GTest::gtest_main)
gtest_discover_tests(message_map_test DISCOVERY_TIMEOUT 60)

# Needs the toolkit (offscreen) to measure fonts.
if(NOT WIN32)
  add_executable(units_test ${CMAKE_CURRENT_LIST_DIR}/units_test.cpp)
  target_link_libraries(units_test PRIVATE dialogs_testing GTest::gtest Qt6::Gui)
  gtest_discover_tests(units_test)
endif()

# What ships exports no test seam; the testing library shows the check finds
# them where they are.
# (The programs are added after this directory; their files are known when
# the build is generated.)
add_test(NAME dialogs.ShippedBinariesExportNoTestSeam
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exported_seams.sh none $<TARGET_FILE:dialogs>
                 $<TARGET_FILE:Torvane> $<TARGET_FILE:TorvaneBug>)
add_test(NAME dialogs.TheTestingLibraryExportsItsSeams
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exported_seams.sh some $<TARGET_FILE:dialogs_testing>)
