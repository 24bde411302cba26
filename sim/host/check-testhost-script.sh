#!/bin/sh
# CTest check of scripts/testhost: sh check-testhost-script.sh SOURCE_DIR BUILD_DIR
# Exit 125 (skipped) where test hosts cannot be made.
src=$1
build=$2
run() { "$src/scripts/testhost" --build "$build" --no-build "$@"; }

# The command runs inside a host with the stand-ins; its status comes back; its writes stay inside.
run -- sh -c 'test -f /run/wyn-testhost && lspci -p | grep -q 1f0b: && touch /etc/wyn-script-probe && exit 7'
rc=$?
[ $rc -eq 125 ] && exit 125
[ $rc -eq 7 ] || { echo "expected status 7, got $rc" >&2; exit 1; }
[ ! -e /etc/wyn-script-probe ] || { echo "a write inside reached the machine" >&2; exit 1; }

# stdin reaches the command; --keep leaves the upper folder behind.
keep=$(mktemp -u /tmp/wyn-script-keep.XXXXXX)
echo 'echo kept > /root/result' | run --keep "$keep" -- sh || { echo "kept run failed" >&2; exit 1; }
[ "$(cat "$keep/upper/root/result" 2>/dev/null)" = kept ] || { echo "upper folder not kept" >&2; exit 1; }
rm -rf "$keep"

# Without --keep nothing of the host is left behind (its folder is made under TMPDIR).
tmp=$(mktemp -d /tmp/wyn-script-tmp.XXXXXX)
TMPDIR=$tmp run -- true || { echo "plain run failed" >&2; exit 1; }
left=$(ls -A "$tmp")
rm -rf "$tmp"
[ -z "$left" ] || { echo "host folder left behind: $left" >&2; exit 1; }
exit 0
