# GoogleTest for the test programs. A native build uses the machine's; a
# cross build compiles Debian's GoogleTest sources for the target, since the
# machine's libraries are for the host. Replaces find_package(GTest).
if(CMAKE_CROSSCOMPILING)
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
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
