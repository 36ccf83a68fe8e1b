#!/usr/bin/env bash
# Sets up a Debian 12 machine for zeved, builds it, and runs it or its tests.
# The commands are listed in usage() below (./dev.sh --help).
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    qt6-translations-l10n
    libcanberra-dev sound-theme-freedesktop
    fonts-ipafont-gothic
    dpkg-dev file
)

# What the tests need beyond the build: the drag and drop test drags files onto
# the program's window on a virtual X display, from a GTK drag source, and
# reads the window's icon from the X server (xprop); the
# repair's sweeps also run on a FUSE file system, as a FUSE home is (bindfs),
# and the rewrite in place on XFS and btrfs images, whose files share blocks;
# "Open with zeved" from an install is asked of GIO over the index that
# update-desktop-database writes; the replace runs on an sshfs home from an
# SSH server of the test's own, and on an exFAT image as a USB stick is.
test_packages=(
    xvfb xauth xdotool x11-utils python3-gi gir1.2-gtk-3.0
    bindfs xfsprogs btrfs-progs
    desktop-file-utils
    openssh-server openssh-client sshfs
    exfatprogs exfat-fuse
)

# What the benchmarks need beyond the build: the start-time benchmark times
# the window from outside the program, by the X server's DAMAGE extension,
# with accessibility on as a desktop has it, and counts the instructions to
# the first frame under valgrind (bench/start_time.sh); the repair
# benchmark's FUSE run mirrors its folder with bindfs (bench/repair_on_fuse.sh).
bench_packages=(
    libxcb-damage0-dev xvfb dbus at-spi2-core bindfs valgrind
)

# What the package check needs beyond the build (.ci/check-deb): Debian's own
# checks of a package, and of its desktop entry.
deb_packages=(
    lintian desktop-file-utils
)

# What tells a desktop about a per-user install's log type and entry.
desktop_packages=(
    shared-mime-info desktop-file-utils
)

# What builds the static Qt for Windows from Debian's source package, beside
# the build packages (tools/mingw/build-qt.sh).
qt_packages=(
    g++-mingw-w64-x86-64-posix dpkg-dev
)

# The Windows build: that Qt, Wine to run its tests and a virtual display for
# Wine's windows.
windows_packages=(
    "${qt_packages[@]}"
    wine64 xvfb xauth xdotool imagemagick
)

usage() {
    cat <<EOF
Usage: ./dev.sh COMMAND

Sets up a Debian 12 machine for zeved, builds it, and runs it or its tests.

Commands:
  run          install what is missing, build the program, start it
  install [PREFIX]
               build the program for use (a Release build, as the Debian
               package has it) and install it for this user under PREFIX
               (~/.local unless given), with its desktop entry, icons, log
               type and man page, and tell the desktop about them
  uninstall    remove what the last install put there
  test         install what is missing, build, run every test
  sanitize     the same tests in an AddressSanitizer/UBSan build
  windows      cross-build zeved.exe for 64-bit Windows, run its tests under
               Wine and package build/windows/zeved-*-win64.zip
  packages     install what every command above needs
  packages qt  install only what the Windows Qt build needs
               (tools/mingw/build-qt.sh)
  packages deb install only what the package check needs (.ci/check-deb)

Each is safe to repeat: packages already present are not touched, and a build
that is up to date is not redone.
EOF
}

install_missing() {
    local missing=()
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build PRESET [TARGET...]: without targets, everything the preset builds.
build() {
    local preset=$1
    shift
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    cmake --preset "$preset" --log-level=WARNING >/dev/null
    cmake --build --preset "$preset" "${targets[@]}"
}

# Tells the desktop of the user about the log type and the desktop entry under
# PREFIX, where the tools for it are there.
update_desktop() {
    local share=$1/share
    if command -v update-mime-database >/dev/null && [ -d "$share/mime/packages" ]; then
        update-mime-database "$share/mime"
    fi
    if command -v update-desktop-database >/dev/null && [ -d "$share/applications" ]; then
        update-desktop-database "$share/applications"
    fi
}

has_display() {
    [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]
}

case "${1:-}" in
run)
    packages=("${build_packages[@]}")
    has_display || packages+=(xvfb xauth)
    install_missing "${packages[@]}"
    # Only the program: the tests and benchmarks are for `test`.
    build default zeved
    if has_display; then
        exec build/default/app/zeved
    fi
    echo "No display found: starting zeved on a virtual X display (xvfb-run)."
    exec xvfb-run -a build/default/app/zeved
    ;;
install)
    prefix=$(realpath -m "${2:-$HOME/.local}")
    install_missing "${build_packages[@]}" "${desktop_packages[@]}"
    # The Release build of the program alone, as the package is made: the
    # default build carries its debug information and the tests.
    build package zeved
    cmake --install build/package --prefix "$prefix" --strip
    update_desktop "$prefix"
    echo "Installed under $prefix: start it from the desktop's menu, with \"Open with zeved\" on a log,"
    echo "or as $prefix/bin/zeved. ./dev.sh uninstall removes it again."
    ;;
uninstall)
    manifest=build/package/install_manifest.txt
    if [ ! -f "$manifest" ]; then
        echo "dev.sh: nothing to uninstall: $manifest, written by ./dev.sh install, is missing" >&2
        exit 1
    fi
    prefix=$(sed -n 's|/bin/zeved$||p' "$manifest")
    xargs -d '\n' rm -f <"$manifest"
    rm -f "$manifest"
    [ -z "$prefix" ] || update_desktop "$prefix"
    echo "Removed what ./dev.sh install put under ${prefix:-its prefix}."
    ;;
test | sanitize)
    preset=default
    [ "$1" = sanitize ] && preset=sanitize
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    [ "$preset" = sanitize ] || install_missing "${bench_packages[@]}"
    build "$preset"
    ctest --preset "$preset"
    ;;
windows)
    install_missing "${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
    # Built once per machine (about half an hour on 2 cores), then cached.
    ZEVED_QT_MINGW=$(tools/mingw/build-qt.sh)
    export ZEVED_QT_MINGW
    build windows
    tools/mingw/make-wineprefix.sh "$PWD/build/windows/wineprefix"
    export WINEPREFIX=$PWD/build/windows/wineprefix
    # Wine needs a display for any window, offscreen tests included.
    status=0
    xvfb-run -a -s '-screen 0 1024x768x24' ctest --preset windows || status=$?
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    [ "$status" -eq 0 ] || exit "$status"
    tools/mingw/smoke-test.sh build/windows
    (cd build/windows && cpack -G ZIP >/dev/null)
    echo "Windows package: $(ls build/windows/zeved-*-win64.zip)"
    ;;
packages)
    case "${2:-}" in
    "") install_missing "${build_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}" "${windows_packages[@]}" \
        "${deb_packages[@]}" ;;
    qt) install_missing "${build_packages[@]}" "${qt_packages[@]}" ;;
    deb) install_missing "${build_packages[@]}" "${deb_packages[@]}" ;;
    *)
        echo "dev.sh: unknown package set '$2'" >&2
        usage >&2
        exit 2
        ;;
    esac
    ;;
-h | --help | help)
    usage
    ;;
"")
    usage >&2
    exit 2
    ;;
*)
    echo "dev.sh: unknown command '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
