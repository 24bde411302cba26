#!/usr/bin/env bash
# CTest check of scripts/check-layers on small planted trees: bash check-layers-cases.sh SOURCE_DIR
# A clean tree passes; an include that runs up a layer and a class whose body lies in another
# layer than its header each fail, naming the file.
set -u
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
# plant NAME: a minimal tree of the agent's folders
plant() {
  local t="$work/$1"
  mkdir -p "$t/common/src" "$t/cvnsrv" "$t/src/commands" "$t/src/app" "$t/src/factory"
  printf 'class CBase\n{\npublic:\n    virtual ~CBase();\n};\n' > "$t/src/commands/base.h"
  printf '#include "base.h"\nCBase::~CBase() {}\n' > "$t/src/commands/base.cpp"
  echo "$t"
}
# expect NAME WANT-STATUS TEXT
expect() {
  local out rc
  out=$(python3 "$top/scripts/check-layers" "$work/$1" 2>&1)
  rc=$?
  if [ "$rc" -ne "$2" ] || ! grep -qF -- "$3" <<< "$out"; then
    echo "FAIL: $1: exit $rc (want $2), output:"
    sed 's/^/    /' <<< "$out"
    fails=$((fails + 1))
  fi
}

plant clean > /dev/null
expect clean 0 ""

t=$(plant upward)
printf 'class CApp\n{\n};\n' > "$t/src/app/app.h"
printf '#include "app.h"\n' > "$t/src/commands/uses.cpp"
expect upward 1 "src/commands/uses.cpp:1: src/commands (8) includes src/app/app.h from the higher layer"

t=$(plant split)
printf 'class CMaker\n{\npublic:\n    CMaker();\n    int make();\n};\n' > "$t/src/commands/maker.h"
printf '#include "maker.h"\nCMaker::CMaker() {}\nint CMaker::make()\n{\n    return 0;\n}\n' > "$t/src/factory/maker.cpp"
expect split 1 "src/factory/maker.cpp:2: defines CMaker, declared in src/commands/maker.h"

# A call at the start of a statement is no definition; a forward declaration is no class body.
t=$(plant calls)
printf 'class CMaker;\nclass CUser\n{\n};\n' > "$t/src/app/user.h"
printf '#include "base.h"\nvoid f()\n{\n    CBase::helper();\n}\n' > "$t/src/app/user.cpp"
expect calls 0 ""

echo "$((4 - fails)) passed, $fails failed"
[ "$fails" -eq 0 ]
