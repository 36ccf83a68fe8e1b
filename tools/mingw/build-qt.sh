#!/usr/bin/env bash
# Builds a static Qt for 64-bit Windows from Debian's own qt6-base source
# package, the same version as the host Qt so that the host's moc, rcc and uic
# serve the cross build.
#
#   tools/mingw/build-qt.sh            print the prefix, building Qt first if needed
#
# The result is cached under ${XDG_CACHE_HOME:-~/.cache}/zeved/, keyed by the
# Qt version and this script's own content. The prefix is marked complete only
# after a successful install, and an unmarked one is wiped and rebuilt, so an
# interrupted or failed build never leaves a cache that looks ready.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "build-qt: $*" >&2; exit 1; }
step() { echo "build-qt: $*" >&2; }

qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) \
    || fail "the host Qt (qt6-base-dev) is not installed"
upstream=${qt_version%%+*}
key=$(cat "$0" "$here/mingw-toolchain.cmake" | sha256sum | cut -c1-12)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zeved
prefix=$cache/qt-$upstream-mingw64-static-$key

if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
# One build at a time per cache: a second caller waits for the first.
exec 9>"$cache/qt-build.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

work=$cache/qt-work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d"

# A private apt configuration whose only sources are deb-src twins of the
# system's own Debian sources: same mirror, same suites, same keys.
step "fetching the qt6-base $qt_version source package"
: >"$work/apt/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$work/apt/sources.list"
done
for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$sources" >"$work/apt/sources.list.d/$(basename "$sources")"
done
apt_options=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" update -qq >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "step 'apt-get update' for the source lists failed"; }
(cd "$work" && apt-get "${apt_options[@]}" source --download-only "qt6-base=$qt_version") \
    >>"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "step 'apt-get source qt6-base=$qt_version' failed"; }
(cd "$work" && dpkg-source -x qt6-base_*.dsc src) >>"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "step 'dpkg-source -x' (unpacking the source) failed"; }

# Only what zeved and its tests link is configured: QtCore, QtGui, QtWidgets
# and QtTest, with the windows and offscreen platforms (and the minimal one,
# which Qt always builds), the windowsvista style and the ico image format.
# Left out:
#  - OpenGL and Vulkan: zeved paints with the raster engine only;
#  - the direct2d platform plugin (direct2d1_1). Direct2D itself stays on,
#    because Qt 6.4 compiles its DirectWrite font database into QtGui only
#    with it, and the windows platform links that database;
#  - the Markdown reader and writer and the ODF writer of QTextDocument;
#  - network, SQL, D-Bus, printing, concurrent, XML, JPEG, GIF, tablets.
# FreeType stays: the offscreen platform, which the tests run on, is built
# only with it.
# Every module is compiled at -O2. Qt would compile QtCore and QtGui at -O3,
# which takes longer to build and gains zeved nothing: its copying runs in
# its own code, straight through the system's file calls.
step "configuring Qt for x86_64-w64-mingw32 (log: $work/configure.log)"
cmake -S "$work/src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQT_USE_DEFAULT_CMAKE_OPTIMIZATION_FLAGS=ON \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DBUILD_SHARED_LIBS=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
    -DFEATURE_tabletevent=OFF \
    -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_direct2d1_1=OFF \
    -DFEATURE_textmarkdownreader=OFF -DFEATURE_textmarkdownwriter=OFF \
    -DFEATURE_textodfwriter=OFF \
    >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; fail "step 'configure' failed (see $work/configure.log)"; }

step "building Qt (about half an hour on 2 cores; log: $work/build.log)"
cmake --build "$work/build" --parallel "$(nproc)" >"$work/build.log" 2>&1 \
    || { tail -40 "$work/build.log" >&2; fail "step 'build' failed (see $work/build.log)"; }
cmake --install "$work/build" >"$work/install.log" 2>&1 \
    || { tail -40 "$work/install.log" >&2; fail "step 'install' failed (see $work/install.log)"; }

# Marked complete last: a prefix without the mark is rebuilt from scratch.
touch "$prefix/.complete"
rm -rf "$work"
step "Qt is ready in $prefix"
echo "$prefix"
