#!/usr/bin/env bash
# CTest check that scripts/format --check judges the tree's files where git is missing (a tarball,
# a fresh root) as it does in a checkout: bash check-format-without-git.sh SOURCE_DIR
# A small tree with one unformatted file (and one in a build tree, which is not the tree's own) is
# checked with a PATH that holds no git, then as a git checkout.
set -u
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

tree=$work/tree
mkdir -p "$tree/scripts/lib" "$tree/src" "$tree/build-asan"
cp "$top/scripts/format" "$tree/scripts/"
cp "$top/scripts/lib/usage.sh" "$tree/scripts/lib/"
cp "$top/.clang-format" "$tree/"
printf 'int good()\n{\n    return 1;\n}\n' > "$tree/src/good.cpp"
printf 'int  bad( ){return 2;}\n' > "$tree/src/bad.cpp"
printf 'int  generated( ){return 3;}\n' > "$tree/build-asan/generated.cpp"

# Every program of the machine but git.
bin=$work/bin
mkdir "$bin"
for dir in /usr/local/bin /usr/bin /bin; do
  for p in "$dir"/*; do
    name=$(basename "$p")
    [ "$name" = git ] || [ -e "$bin/$name" ] || ln -s "$p" "$bin/$name"
  done
done
nogit() { env PATH="$bin" bash "$tree/scripts/format" "$@"; }
if env PATH="$bin" bash -c 'command -v git' > /dev/null 2>&1; then
  fail "the PATH without git still finds git"
fi

out=$(nogit --check 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "without git: --check exited $rc, not 1: $out"
grep -qx 'src/bad.cpp' <<< "$out" || fail "without git: src/bad.cpp is not listed: $out"
grep -q 'good.cpp\|generated.cpp' <<< "$out" && fail "without git: a formatted or build-tree file is listed: $out"
grep -q 'command not found' <<< "$out" && fail "without git: $out"

nogit > /dev/null 2>&1 || fail "without git: formatting failed"
out=$(nogit --check 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "without git: --check of the formatted tree exited $rc: $out"
cmp -s "$tree/build-asan/generated.cpp" <(printf 'int  generated( ){return 3;}\n') ||
  fail "without git: a file of a build tree was formatted"

# A tree with no C++ file is not a tree that passes.
empty=$work/empty
mkdir -p "$empty/scripts/lib"
cp "$tree/scripts/format" "$empty/scripts/"
cp "$tree/scripts/lib/usage.sh" "$empty/scripts/lib/"
out=$(env PATH="$bin" bash "$empty/scripts/format" --check 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "without files: --check exited $rc, not 1: $out"

# The same tree as a fresh checkout, where git lists the files.
if command -v git > /dev/null 2>&1; then
  printf 'int  bad( ){return 2;}\n' > "$tree/src/bad.cpp"
  (cd "$tree" && git init -q && git add scripts src .clang-format &&
    git -c user.name=t -c user.email=t@t commit -qm tree) || fail "git: cannot make the checkout"
  out=$(bash "$tree/scripts/format" --check 2>&1)
  rc=$?
  [ $rc -eq 1 ] || fail "checkout: --check exited $rc, not 1: $out"
  grep -qx 'src/bad.cpp' <<< "$out" || fail "checkout: src/bad.cpp is not listed: $out"
fi

[ $fails -eq 0 ] && echo "scripts/format --check: all cases passed"
exit $((fails > 0))
