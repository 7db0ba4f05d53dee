#!/usr/bin/env bash
# Builds the Debian packages (thread-demos, the kernel layer's runtime
# package and thread-demos-dev) as Debian builds its packages: with
# the compiler and linker flags of dpkg-buildflags (stack protector, fortify,
# format checks, relro and immediate binding; the compiler makes PIE itself),
# in a build of its own without the tests. The files in the package carry the
# date of the changelog's newest entry, so the same tree gives the same bytes.
# Usage: scripts/package.sh [<build folder>]   (build/package when none is named)
# Prints the paths of the .debs, one a line, on standard output, the build's
# report on standard error.
set -euo pipefail
[[ $# -le 1 ]] || { echo "usage: scripts/package.sh [<build folder>]" >&2; exit 2; }
# A folder named is taken from where the caller stands; the default is the tree's own.
build=$(realpath -m "${1:-$(dirname "$0")/../build/package}")
cd "$(dirname "$0")/.."

for tool in cmake ninja dpkg-buildflags dpkg-shlibdeps convert po4a msgfmt; do
  command -v "$tool" >/dev/null ||
    { echo "package: $tool is missing (scripts/setup.sh package installs it)" >&2; exit 1; }
done

# All of Debian's hardening, bindnow included, unless the caller chose.
export DEB_BUILD_MAINT_OPTIONS="${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}"
flag() { dpkg-buildflags --get "$1"; }
# CMake takes no CPPFLAGS: the preprocessor's flags (fortify) go with the compilers'.
cflags="$(flag CFLAGS) $(flag CPPFLAGS)"
cxxflags="$(flag CXXFLAGS) $(flag CPPFLAGS)"
ldflags="$(flag LDFLAGS)"

# Build type None: the flags are Debian's alone, as debhelper builds.
# Linked with the run path it is installed with, so that installing rewrites
# nothing and the build id is that of the bytes shipped.
# Installed under /usr, the libraries go into the architecture's folder.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DDEMOS_BUILD_TESTS=OFF -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >&2
[[ -f $build/CPackConfig.cmake ]] || { echo "package: the build defines no package (see the warnings above)" >&2; exit 1; }
cmake --build "$build" >&2
rm -f "$build"/deb/*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/deb" >&2
debs=("$build"/deb/*.deb)
[[ -f ${debs[0]} ]] || { echo "package: cpack made no .deb in $build/deb" >&2; exit 1; }
printf '%s\n' "${debs[@]}"
