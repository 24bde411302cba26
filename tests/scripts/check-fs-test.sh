#!/usr/bin/env bash
# CTest check of scripts/check-fs: bash check-fs-test.sh SOURCE_DIR
# The check passes on the tree as it is, and fails, naming the file and line, on a copy of the
# tree with one raw call by path planted outside the primitives; an allowed site stays allowed
# only in its own file, and a call at a handle is never listed.
set -u
top=$1
fails=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

out=$("$top/scripts/check-fs" "$top" 2>&1) || fail "the tree itself is refused:"$'\n'"$out"

# A small copy of the tree: the three folders the check reads.
mkdir -p "$work/tree"
cp -r "$top/src" "$top/common" "$top/cvnsrv" "$work/tree/"
# plant NAME FILE WANT LINES: LINES added to FILE of a copy; WANT 1: refused with FILE named, 0: passes.
total=0
plant() {
  local name=$1 file=$2 want=$3 lines=$4 out rc
  total=$((total + 1))
  # The planted file is put back as it was after each case.
  if [ -e "$work/tree/$file" ]; then cp "$work/tree/$file" "$work/saved"; else rm -f "$work/saved"; fi
  printf '%s\n' "$lines" >> "$work/tree/$file"
  out=$("$top/scripts/check-fs" "$work/tree" 2>&1)
  rc=$?
  if [ -e "$work/saved" ]; then mv "$work/saved" "$work/tree/$file"; else rm -f "$work/tree/$file"; fi
  if [ "$want" = 1 ]; then
    if [ "$rc" -ne 1 ] || ! grep -q "^$file:[0-9]*: " <<< "$out"; then
      fail "$name: exit $rc, want 1 with $file named; output:"$'\n'"$out"
    fi
  elif [ "$rc" -ne 0 ]; then
    fail "$name: exit $rc, want 0; output:"$'\n'"$out"
  fi
}
plant "raw open O_CREAT" src/queue/planted.cpp 1 'int f(const char* p) { return ::open(p, O_WRONLY | O_CREAT, 0644); }'
plant "open O_RDWR over lines" common/src/planted.cpp 1 'int f(const char* p) {
    return open(p,
                O_RDWR);
}'
plant "QFile WriteOnly" src/config/planted.cpp 1 'void f(QFile& file) { file.open(QIODevice::WriteOnly); }'
plant "QFile Append by pointer" cvnsrv/planted.cpp 1 'void f(QFile* file) { file->open(QIODevice::Append | QIODevice::Text); }'
plant "QDir mkpath" src/app/planted.cpp 1 'bool f(const QString& p) { return QDir().mkpath(p); }'
plant "chmod" src/deploy/planted.cpp 1 'int f(const char* p) { return ::chmod(p, 0777); }'
plant "rename" src/staging/planted.cpp 1 'int f(const char* a, const char* b) { return std::rename(a, b); }'
plant "unlink" src/engine/planted.cpp 1 'int f(const char* p) { return unlink(p); }'
plant "ofstream" src/records/planted.cpp 1 'void f() { std::ofstream out("/tmp/x"); }'
plant "fopen for append" src/adapter/planted.cpp 1 'FILE* f() { return fopen("/tmp/x", "a"); }'
plant "QFile::remove" src/queue/planted.cpp 1 'bool f(const QString& p) { return QFile::remove(p); }'
plant "an allowed text in another file" src/queue/planted.cpp 1 'bool f() { return QDir().mkpath(WYN_RECORD_FOLDER); }'
# A path built from a record's or a page's value, handed to a primitive or used by path, is refused
# even where a row allows the same call, and also through a name that holds the value.
plant "replace at a record's folder" src/deploy/planted.cpp 1 'bool f(CRecord& record) { return CAtomicFile::replace(record.stagingDirectory() + "/x", QByteArray()); }'
plant "QFile in the staging folder" src/config/planted.cpp 1 'void f(CWYNMetadataInterface& m) {
    const QString staging = m.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    QFile(staging + "/x").open(QIODevice::WriteOnly);
}'
plant "a read through a name built from a page" src/deploy/planted.cpp 1 'int f(CHIntent& page, QString& text)
{
    bool ok = false;
    const QString folder = page.gs(QStringLiteral("StagingDirectory"), ok);
    const QString file = folder + QStringLiteral("/ExportedSystemInventoryData.json");
    return CGlobal::readFromFile(text, file) ? 0 : 1;
}'
plant "an ownedfolder call on the record" src/config/planted.cpp 1 'void f(CWYNMetadataInterface& m) { (void)safepath::clearOwnedFolder(m.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"))); }'
plant "an allowed row does not excuse a record value" src/engine/cvntarqadapter_logs.cpp 1 'void g(CWYNMetadataInterface& m)
{
    const QString made = m.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    QFile::rename(made.path, renamed.path);
}'
plant "a value used in another function only" src/deploy/planted.cpp 0 'QString f(CWYNMetadataInterface& m)
{
    const QString folder = m.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    return folder;
}
bool g(const QString& folder)
{
    return CAtomicFile::replace(QStringLiteral("/etc/config/wyn/x"), QByteArray());
}'
plant "a read-only open" src/queue/planted.cpp 0 'int f(const char* p) { return ::open(p, O_RDONLY | O_CLOEXEC); }'
plant "QFile ReadOnly" src/queue/planted.cpp 0 'void f(QFile& file) { file.open(QIODevice::ReadOnly); }'
plant "calls at a handle" src/queue/planted.cpp 0 'int f(int d) { ::mkdirat(d, "x", 0700); ::unlinkat(d, "y", 0); return ::openat(d, "z", O_WRONLY | O_CREAT | O_EXCL, 0600); }'
plant "fopen for reading" src/queue/planted.cpp 0 'FILE* f() { return fopen("/proc/self/status", "re"); }'
plant "a call in a comment" src/queue/planted.cpp 0 '// ::open(p, O_CREAT) is what the primitives do instead'
plant "the primitive itself" common/src/atomicfile.cpp 0 'int g(const char* p) { return ::open(p, O_WRONLY | O_CREAT, 0600); }'
echo "$(( total + 1 - fails )) passed, $fails failed"
[ "$fails" -eq 0 ]
