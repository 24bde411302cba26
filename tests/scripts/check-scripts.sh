#!/usr/bin/env bash
# CTest check of the scripts' command lines: bash check-scripts.sh SOURCE_DIR
# Every script answers --help with its usage (exit 0) and refuses a wrong option or argument with
# its usage on stderr and exit 2, before it does anything else.
set -u
top=$1
fails=0
# script | arguments | expected exit status | text the output must hold
cases=(
  "build|--help|0|scripts/build [--jobs N]"
  "build|--no-such-option|2|unknown option '--no-such-option'"
  "build|--jobs x|2|--jobs takes a whole number"
  "check-layers|--help|0|scripts/check-layers [TOP]"
  "check-layers|--no-such-option|2|unknown option"
  "check-layers|/nonexistent|2|is not the project's tree"
  "check-fs|--help|0|scripts/check-fs [TOP]"
  "check-fs|--no-such-option|2|unknown option"
  "check-fs|/nonexistent|2|is not the project's tree"
  "demo|--help|0|scripts/demo [--no-build]"
  "demo|--anything|2|unknown option or argument '--anything'"
  "demo|--jobs 0|2|--jobs takes a whole number"
  "format|--help|0|scripts/format [--check]"
  "format|--chek|2|unknown option or argument '--chek'"
  "fuzz|--help|0|scripts/fuzz [NAME"
  "fuzz|--bogus|2|unknown option '--bogus'"
  "fuzz|no_such_target|2|no fuzz target 'no_such_target'"
  "fuzz|--all soon|2|--all takes a whole number of seconds"
  "setup|--help|0|scripts/setup"
  "setup|extra|2|unknown option or argument 'extra'"
  "stability|--help|0|scripts/stability [--runs N]"
  "stability|--bogus|2|unknown argument '--bogus'"
  "test|--help|0|scripts/test [--jobs N]"
  "test|-R Stage|2|unknown option or argument '-R'"
  "test|--jobs -3|2|--jobs takes a whole number"
  "testhost|--help|0|scripts/testhost [--build DIR]"
  "testhost|--bogus|2|unknown option '--bogus'"
  "testhost|--timeout soon|2|--timeout takes a whole number"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script args want text <<< "$c"
  # shellcheck disable=SC2086
  out=$(cd /tmp && timeout 60 "$top/scripts/$script" $args 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<< "$out"; then
    echo "FAIL: scripts/$script $args: exit $rc (want $want); output:"
    sed 's/^/    /' <<< "$out" | head -n 12
    fails=$((fails + 1))
  fi
done
# Without root the demo cannot make its test host: 125, as the README's exit table says.
if [ "$(id -u)" -eq 0 ]; then
  out=$(cd /tmp && timeout 60 setpriv --reuid 65534 --regid 65534 --clear-groups "$top/scripts/demo" --no-build 2>&1)
else
  out=$(cd /tmp && timeout 60 "$top/scripts/demo" --no-build 2>&1)
fi
rc=$?
if [ "$rc" -ne 125 ] || ! grep -qF "scripts/demo: needs root" <<< "$out"; then
  echo "FAIL: scripts/demo without root: exit $rc (want 125); output:"
  sed 's/^/    /' <<< "$out" | head -n 12
  fails=$((fails + 1))
fi
# --help goes to stdout, a refusal's usage to stderr.
[ -n "$("$top/scripts/build" --help 2>/dev/null)" ] || { echo "FAIL: --help printed nothing on stdout"; fails=$((fails + 1)); }
[ -z "$("$top/scripts/build" --bogus 2>/dev/null)" ] || { echo "FAIL: a refusal printed on stdout"; fails=$((fails + 1)); }
echo "$(( ${#cases[@]} + 3 - fails )) passed, $fails failed"
[ "$fails" -eq 0 ]
