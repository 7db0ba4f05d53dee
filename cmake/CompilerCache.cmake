# The tests that build whole copies of the tree (the README's paths, the
# scripts' replays, the package) set DEMOS_COMPILER_CACHE=ON in their
# environment, so that each copy takes from ccache what another one compiled.
# The objects name no path of the tree or the build folder (Reproducible.cmake),
# so the folders are left out of what ccache compares: paths under the tree
# count relative to the build folder, and the prefix maps, which only name the
# two folders, are not hashed. That relative naming gives other debug
# information than a build without ccache, so the builds one works with stay
# without it: their build ids do not depend on where ccache was.
set(compilerCache OFF)
if("$ENV{DEMOS_COMPILER_CACHE}" STREQUAL "ON")
  set(compilerCache ON)
endif()
option(DEMOS_COMPILER_CACHE "Compile through ccache (for the tests' copies of the tree)" ${compilerCache})
if(DEMOS_COMPILER_CACHE)
  find_program(DEMOS_CCACHE ccache REQUIRED)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
               "CCACHE_IGNOREOPTIONS=-ffile-prefix-map=*" ${DEMOS_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
