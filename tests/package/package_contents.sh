#!/usr/bin/env bash
# What the packages hold and say. The programs' package: the programs on the
# PATH, the panel where the programs look for it, the dialogs' library in
# the package's folder, found through a run path relative to the programs
# (never the build tree) beside that of the system's folder, menu entries,
# icons at every size, man pages and documents; stripped binaries; the
# control fields with the version of the project, dependencies dpkg-shlibdeps
# computed and the runtime package of the kernel layer. The runtime package:
# the layer under its SONAME in the system's folder, and its shlibs entry.
# The kit: headers, CMake package, pkg-config file and the link to build with.
# Usage: package_contents.sh <deb> <runtime deb> <dev deb> <version> <private library folder>
#        <system library folder> <AppStream id>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 runtime_deb=$2 dev_deb=$3 version=$4 libdir=$5 system_libdir=$6 appstream_id=$7

# has <deb> <file>...: the package holds every file named.
has() {
    local deb=$1 file missing=()
    shift
    dpkg-deb -c "$deb" | awk '{ print ($(NF-1) == "->") ? $(NF-2) : $NF }' | sed 's|^\./|/|' >"$work/listing"
    for file in "$@"; do
        grep -qxF "$file" "$work/listing" || missing+=("$file")
    done
    ((${#missing[@]} == 0)) || fail "$(basename "$deb") lacks ${missing[*]}"
}
runtime=$(dpkg-deb -f "$runtime_deb" Package)
soname=libthread-demos-win32.so.1
has "$runtime_deb" "$system_libdir/$soname" "/usr/share/doc/$runtime/copyright" \
    /usr/share/locale/pt_BR/LC_MESSAGES/thread-demos.mo /usr/share/locale/pt/LC_MESSAGES/thread-demos.mo
[[ $(dpkg-deb -f "$runtime_deb" Section) == libs ]] || fail "$runtime is not in section libs"
[[ $(dpkg-deb --info "$runtime_deb" shlibs) == "libthread-demos-win32 1 $runtime (>= $version)" ]] ||
    fail "$runtime's shlibs: $(dpkg-deb --info "$runtime_deb" shlibs)"
dpkg-deb -e "$runtime_deb" "$work/control"
[[ $(cat "$work/control/triggers") == "activate-noawait ldconfig" ]] || fail "$runtime has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [[ ! -e $work/control/$script ]] || fail "$runtime has a $script script"
done
has "$dev_deb" /usr/include/thread-demos/windows.h /usr/include/thread-demos/process.h \
    /usr/include/thread-demos/conio.h /usr/include/thread-demos/win32.h \
    "$system_libdir/cmake/ThreadDemos/ThreadDemosConfig.cmake" "$system_libdir/pkgconfig/thread-demos-win32.pc" \
    "$system_libdir/libthread-demos-win32.so" /usr/share/doc/thread-demos-dev/copyright
[[ $(dpkg-deb -f "$dev_deb" Depends) == "$runtime (= $version)" ]] ||
    fail "thread-demos-dev depends on \"$(dpkg-deb -f "$dev_deb" Depends)\", not $runtime (= $version)"
# Its build line in the README runs pkg-config.
pkg_config='(^|[ ,|])(pkgconf|pkg-config)($|[ ,|(])'
[[ $(dpkg-deb -f "$dev_deb" Recommends) =~ $pkg_config ]] ||
    fail "thread-demos-dev recommends \"$(dpkg-deb -f "$dev_deb" Recommends)\", no pkg-config"
# apt lists a package by the first line of its description: each its own.
summaries=$(for d in "$deb" "$runtime_deb" "$dev_deb"; do dpkg-deb -f "$d" Description | head -n 1; done)
[[ $(sort -u <<<"$summaries" | wc -l) == 3 ]] || fail "the packages share a summary line: $summaries"

dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/contents"
panel=/usr/libexec/thread-demos/thread-demos-panel
expected=(/usr/bin/Quillet /usr/bin/TorvaneBug /usr/bin/Torvane /usr/bin/thread-demos-trace-picture "$panel"
    /usr/bin/thread-demos /usr/share/man/man1/thread-demos.1.gz /usr/share/thread-demos/step_picture.py
    /usr/share/thread-demos/words.sh /usr/share/thread-demos/our_files.py
    "$libdir/libdialogs.so" /usr/share/thread-demos/translations/thread-demos-panel_pt_BR.qm
    /usr/share/thread-demos/translations/thread-demos-panel_pt.qm
    /usr/share/applications/thread-demos-quillet.desktop
    /usr/share/applications/thread-demos-torvanebug.desktop
    /usr/share/applications/thread-demos-torvane.desktop
    "/usr/share/metainfo/$appstream_id.metainfo.xml"
    /usr/share/man/man1/Quillet.1.gz /usr/share/man/man1/TorvaneBug.1.gz /usr/share/man/man1/Torvane.1.gz
    /usr/share/man/man1/thread-demos-trace-picture.1.gz /usr/share/man/man7/thread-demos.7.gz
    /usr/share/doc/thread-demos/copyright /usr/share/doc/thread-demos/changelog.gz
    /usr/share/doc/thread-demos/README.md)
for size in 16 32 48 64 128 256; do
    for icon in thread-demos-torvanebug thread-demos-torvane; do
        expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png")
    done
done
missing=()
for file in "${expected[@]}"; do
    grep -qxF "$file" "$work/contents" || missing+=("$file")
done
((${#missing[@]} == 0)) || fail "the package lacks ${missing[*]}"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == thread-demos ]] || fail "package name $(field Package)"
[[ $(field Version) == "$version" ]] || fail "version $(field Version), the project is $version"
depends=$(field Depends)
dependency_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for library in "$runtime" libc6 libstdc++6 libqt6widgets6 python3 gettext-base; do
    grep -qxF "$library" <<<"$dependency_names" || fail "Depends has no $library: $depends"
done
[[ $(field Recommends) == python3-matplotlib ]] || fail "Recommends is \"$(field Recommends)\", not python3-matplotlib"

unpack "$deb"
unpack "$runtime_deb"
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
relative=${libdir#/usr/} system_relative=${system_libdir#/usr/}
for program in Quillet TorvaneBug Torvane; do
    [[ $(runpath "$root/usr/bin/$program") == "\$ORIGIN/../$relative:\$ORIGIN/../$system_relative" ]] ||
        fail "$program's run path is \"$(runpath "$root/usr/bin/$program")\", not \$ORIGIN/../$relative:\$ORIGIN/../$system_relative"
done
[[ $(runpath "$root$libdir/libdialogs.so") == "\$ORIGIN/../" ]] ||
    fail "libdialogs.so's run path is \"$(runpath "$root$libdir/libdialogs.so")\", not \$ORIGIN/../"
readelf -d "$root$system_libdir/$soname" | grep -F "Library soname: [$soname]" >/dev/null ||
    fail "the runtime's library has no SONAME $soname"
for binary in "$root"/usr/bin/[QT]* "$root$panel" "$root$libdir"/*.so "$(realpath "$root$system_libdir/$soname")"; do
    [[ $(file -b "$binary") == *", stripped"* ]] || fail "$binary is not stripped: $(file -b "$binary")"
done
for png in "$root"/usr/share/icons/hicolor/*/apps/*.png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    [[ $(identify -format '%wx%h' "$png") == "$size" ]] || fail "$png is $(identify -format '%wx%h' "$png")"
done
echo "passed: ${#expected[@]} files, Depends: $depends"
