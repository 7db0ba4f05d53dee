# The kit for a program of one's own: our Win32 layer installed as a library
# on the system's path (the runtime component), with its headers, a CMake
# package (find_package(ThreadDemos), ThreadDemos::win32) and a pkg-config
# file (the development component). The Linux build only.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(kitIncludeDir ${CMAKE_INSTALL_INCLUDEDIR}/thread-demos)
set(kitCMakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/ThreadDemos)
set(kitGenerated ${CMAKE_BINARY_DIR}/kit)

target_include_directories(win32kernel INTERFACE $<INSTALL_INTERFACE:${kitIncludeDir}>)
# The scheduler and the trace name threads after their start routines,
# which they find in the program's dynamic symbol table.
target_link_options(win32kernel INTERFACE $<INSTALL_INTERFACE:-rdynamic>)
# A shared library is not a program: no execute bits.
install(TARGETS win32kernel EXPORT ThreadDemosTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/platform/kernel/win32.h ${PROJECT_SOURCE_DIR}/platform/kernel/kit/windows.h
              ${PROJECT_SOURCE_DIR}/platform/kernel/kit/process.h ${PROJECT_SOURCE_DIR}/platform/kernel/kit/conio.h
        DESTINATION ${kitIncludeDir} COMPONENT development)
install(EXPORT ThreadDemosTargets NAMESPACE ThreadDemos:: DESTINATION ${kitCMakeDir} COMPONENT development)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kit/ThreadDemosConfig.cmake.in
               ${kitGenerated}/ThreadDemosConfig.cmake @ONLY)
# Watching a program's memory, the same for CMake and for pkg-config.
include(${CMAKE_CURRENT_LIST_DIR}/WatchMemory.cmake)
set(watchMemoryFlagsList "${DEMOS_WATCH_MEMORY_FLAGS}")
string(REPLACE ";" " " watchMemoryFlags "${DEMOS_WATCH_MEMORY_FLAGS}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kit/ThreadDemosWatchMemory.cmake.in
               ${kitGenerated}/ThreadDemosWatchMemory.cmake @ONLY)
write_basic_package_version_file(${kitGenerated}/ThreadDemosConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${kitGenerated}/ThreadDemosConfig.cmake ${kitGenerated}/ThreadDemosConfigVersion.cmake
              ${kitGenerated}/ThreadDemosWatchMemory.cmake
        DESTINATION ${kitCMakeDir} COMPONENT development)

set(pcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pcToPrefix /prefix/${pcDir} /prefix)
string(REGEX REPLACE "/$" "" pcToPrefix "${pcToPrefix}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kit/thread-demos-win32.pc.in
               ${kitGenerated}/thread-demos-win32.pc @ONLY)
install(FILES ${kitGenerated}/thread-demos-win32.pc DESTINATION ${pcDir} COMPONENT development)
