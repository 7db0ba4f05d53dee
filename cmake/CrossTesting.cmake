# GoogleTest for a cross build: the machine's libraries are for the host, so
# Debian's GoogleTest sources are compiled for the target. Defines what
# find_package(GTest) would.
set(DEMOS_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${DEMOS_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources at ${DEMOS_GOOGLETEST_SOURCE}: install googletest")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# SYSTEM: our warnings (and -Werror) are for our code, not GoogleTest's.
add_subdirectory(${DEMOS_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# It defines GTest::gtest, GTest::gtest_main and the gmock ones itself.
foreach(library gtest gtest_main gmock gmock_main)
  set_property(TARGET ${library} PROPERTY COMPILE_OPTIONS "")
endforeach()

# Under an emulator the tests are listed when ctest runs, not as a build
# step: building needs no Wine, and a slow Wine start cannot fail a build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
