#!/usr/bin/env bash
# What the package holds and says: the programs on the PATH, the panel where
# the programs look for it, our libraries in
# the package's folder found through a run path relative to the programs
# (never the build tree), menu entries, icons at every size, man pages and
# documents; stripped binaries; the control fields with the version of the
# project and dependencies dpkg-shlibdeps computed.
# Usage: package_contents.sh <deb> <version> <private library folder> <AppStream id>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 version=$2 libdir=$3 appstream_id=$4

dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/contents"
panel=/usr/libexec/thread-demos/thread-demos-panel
expected=(/usr/bin/Quillet /usr/bin/TorvaneBug /usr/bin/Torvane /usr/bin/thread-demos-trace-picture "$panel"
    "$libdir/libwin32kernel.so" "$libdir/libdialogs.so"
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
for library in libc6 libstdc++6 libqt6widgets6 python3; do
    grep -qxF "$library" <<<"$dependency_names" || fail "Depends has no $library: $depends"
done
[[ $(field Recommends) == python3-matplotlib ]] || fail "Recommends is \"$(field Recommends)\", not python3-matplotlib"

unpack "$deb"
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
relative=${libdir#/usr/}
for program in Quillet TorvaneBug Torvane; do
    [[ $(runpath "$root/usr/bin/$program") == "\$ORIGIN/../$relative" ]] ||
        fail "$program's run path is \"$(runpath "$root/usr/bin/$program")\", not \$ORIGIN/../$relative"
done
[[ $(runpath "$root$libdir/libdialogs.so") == "\$ORIGIN" ]] ||
    fail "libdialogs.so's run path is \"$(runpath "$root$libdir/libdialogs.so")\", not \$ORIGIN"
for binary in "$root"/usr/bin/[QT]* "$root$panel" "$root$libdir"/*.so; do
    [[ $(file -b "$binary") == *", stripped"* ]] || fail "$binary is not stripped: $(file -b "$binary")"
done
for png in "$root"/usr/share/icons/hicolor/*/apps/*.png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    [[ $(identify -format '%wx%h' "$png") == "$size" ]] || fail "$png is $(identify -format '%wx%h' "$png")"
done
echo "passed: ${#expected[@]} files, Depends: $depends"
