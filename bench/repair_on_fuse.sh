#!/usr/bin/env bash
# Runs bench_repair in a folder that bindfs, a FUSE file system, mirrors from
# a folder on the disk the build is on: a FUSE home, which gives no leases,
# so that every repair there is rewritten in place. See README.md.
#
#   bench/repair_on_fuse.sh [--size 64M] [--rounds 5] [--build FOLDER]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/default
size=64M
rounds=5
while [ $# -gt 0 ]; do
    case $1 in
        --size) size=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) sed -n '2,7p' "$0" >&2; exit 2 ;;
    esac
done

if ! command -v bindfs >/dev/null; then
    echo "bindfs is not installed (Debian: bindfs): nothing measured" >&2
    exit 0
fi
[ -x "$build/bench/bench_repair" ] || { echo "missing $build/bench/bench_repair: build the default preset" >&2; exit 1; }

# Beside the build, on its disk, not in a memory-backed /tmp.
work=$(mktemp -d "$build/bench/fuse-XXXXXX")
mounted=
cleanup() {
    if [ -n "$mounted" ]; then
        fusermount -u "$work/mirror" 2>/dev/null || umount "$work/mirror" 2>/dev/null || umount -l "$work/mirror"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/disk" "$work/mirror"
bindfs "$work/disk" "$work/mirror"
mounted=1

"$build/bench/bench_repair" --dir "$work/mirror" --size "$size" --rounds "$rounds"
