# Several tests build whole copies of the tree (the README's paths, the
# package, the scripts' replays); with ccache installed they take the objects
# the first build made. The objects name no path of the tree or the build
# folder (Reproducible.cmake), so the folders are left out of what ccache
# compares: paths under the tree count relative to the build folder, and the
# prefix maps, which only name the two folders, are not hashed. Sanitizer
# builds write their paths into the objects, so they compile for themselves.
# The tests that prove the build reproducible set CCACHE_DISABLE.
option(DEMOS_COMPILER_CACHE "Compile through ccache when it is installed" ON)
find_program(DEMOS_CCACHE ccache)
if(DEMOS_COMPILER_CACHE AND DEMOS_CCACHE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
               "CCACHE_IGNOREOPTIONS=-ffile-prefix-map=*" ${DEMOS_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
