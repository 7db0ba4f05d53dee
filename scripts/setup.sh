#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all there. Usage: scripts/setup.sh [run|package|test|windows|bench]
#   run      build and start the programs here
#   package  build the Debian package and check it (lintian, hardening-check)
#   test     also everything the tests need, the Windows build's among them
#   windows  only what the 32-bit Windows build and its tests under Wine need
#   bench    run's, and what the benchmarks build with and start (scripts/bench.sh)
# It reports on standard error only: scripts/run.sh keeps standard output for
# the program it starts.
set -euo pipefail

purpose="${1:-test}"
case "$purpose" in
  run|package|test|windows|bench) ;;
  *) echo "usage: scripts/setup.sh [run|package|test|windows|bench]" >&2; exit 2 ;;
esac

# The cross compiler with the posix thread model (std::thread and friends),
# the host's preprocessor (to compile the scripts as the Linux build does, for
# a test), GoogleTest's sources to build for the target, the 32-bit Wine with
# the X libraries and fonts its windows use, and an X server without a screen.
windows_packages=(cmake ninja-build g++-mingw-w64-i686-posix cpp googletest xvfb
  wine wine32:i386 fonts-wine libxrender1:i386 libxrandr2:i386 libxi6:i386
  libxcursor1:i386 libxinerama1:i386 libxcomposite1:i386 libxfixes3:i386 libxxf86vm1:i386)

# Both builds compile the resource scripts with the cross binutils' windres;
# on Linux it takes the host's preprocessor (cpp) and our own winres.h. The
# install rules make the menu icons from the .ico files with ImageMagick.
# The message catalogues are compiled with gettext, the panel's with Qt's
# translation tools.
packages=()
if [[ "$purpose" != windows ]]; then
  packages+=(cmake ninja-build g++ cpp binutils-mingw-w64-i686 pkg-config qt6-base-dev fonts-dejavu-core
    imagemagick gettext qt6-l10n-tools qt6-tools-dev qt6-translations-l10n)
fi
if [[ "$purpose" == package || "$purpose" == test ]]; then
  # The Debian package: Debian's build flags and the changelog's date
  # (dpkg-dev), CPack's dependency list (dpkg-shlibdeps, file) and the checks
  # of what it installs (hardening-check is in devscripts).
  packages+=(dpkg-dev file lintian desktop-file-utils appstream devscripts)
fi
if [[ "$purpose" == test ]]; then
  # python3 reads traces back in the trace tests; python3-matplotlib draws
  # the picture of one (scripts/trace_picture.py); chromium's DevTools reads
  # them as its Performance panel does (tests/trace/devtools.py); openbox is
  # the window manager a classroom desktop has, for the projector test.
  packages+=(googletest libgtest-dev libgmock-dev libx11-dev xvfb xauth xdotool x11-utils openbox
    clang libclang-rt-14-dev python3 python3-matplotlib chromium)
  # The suite runs every benchmark once with tiny counts; kernel_bench uses
  # Google Benchmark.
  packages+=(libbenchmark-dev)
  # The tests that build copies of the tree take the first build's objects
  # from ccache.
  packages+=(ccache)
fi
if [[ "$purpose" == bench ]]; then
  # Google Benchmark, Xlib for the start-up benchmark's window watch, and the
  # X server it starts when no display is given.
  packages+=(libbenchmark-dev libx11-dev xvfb)
fi
if [[ "$purpose" == test || "$purpose" == windows ]]; then
  packages+=("${windows_packages[@]}")
fi
# The trace and schedule tests also run under pt_BR.UTF-8, a locale whose
# decimal point is a comma, as the toolkit sets it for a Brazilian class.
if [[ "$purpose" == test ]]; then
  packages+=(locales)
fi

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: $1 needs root, and there is no sudo" >&2
    return 1
  fi
}

# Generates pt_BR.UTF-8 once: listed in /etc/locale.gen, then built.
test_locale() {
  [[ "$purpose" == test ]] || return 0
  locale -a 2>/dev/null | grep -qix 'pt_BR\.utf-\?8' && return 0
  echo "setup: generating the pt_BR.UTF-8 locale" >&2
  if grep -q '^# *pt_BR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    as_root sed -i 's/^# *\(pt_BR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'pt_BR.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  fi
  as_root locale-gen >&2
}

missing=()
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  test_locale
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: these packages are missing and there is no sudo: ${missing[*]}" >&2
  exit 1
fi

# wine32 is an i386 package: the architecture must be known to dpkg first.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture for wine32" >&2
  "${as_root[@]}" dpkg --add-architecture i386 >&2
fi

# With their recommended packages: Wine and Qt want some of theirs at run time.
echo "setup: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >&2
test_locale
