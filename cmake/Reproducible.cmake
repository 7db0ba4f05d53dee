# The same sources give the same programs wherever the tree and the build
# folder are: no path of either is written into what is built. The debug
# information names files relative to the tree (the build folder as
# build), and the run path a program finds our libraries by is relative to
# the program ($ORIGIN), so the build id, which is computed over all of it,
# is the same in build/run and build/default, and a schedule of one replays
# on the other. The package's build links with the install run path itself
# (scripts/package.sh), so that nothing is rewritten at install.
# The later map is tried first: the build folder, which may lie inside the
# tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
