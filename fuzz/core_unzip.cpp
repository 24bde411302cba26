// Fuzzes the extraction of component archives: every entry must land inside
// the destination folder, whatever the archive holds. The target runs in a
// private working folder and compares, after every input, the whole tree
// around the destination and the root folder's listing with what it was.
// Since it changes its working folder, give libFuzzer absolute paths (as
// scripts/fuzz does).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "global.h"

namespace
{

QStringList listing(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Every path under root except the destination's own subtree.
QStringList treeOutside(const QString& root, const QString& destination)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        if (path != destination && !path.startsWith(destination + '/'))
            paths << path;
    }
    paths.sort();
    return paths;
}

struct Arena
{
    QString root;
    QString zip;
    QString destination;
    QStringList rootListing;
    QStringList expected;
};

Arena& arena()
{
    static Arena a = []
    {
        Arena made;
        // libFuzzer may end the process without running exit handlers: the
        // arena is named by its process, and arenas of processes that are gone
        // are removed first.
        // Under TMPDIR, which scripts/fuzz makes for the run and removes.
        const QString base = QDir::tempPath();
        for (const QString& name :
             QDir(base).entryList(QStringList() << "wyn-fuzz-unzip-*", QDir::Dirs | QDir::NoDotAndDotDot))
        {
            const qint64 owner = name.section('-', 3, 3).toLongLong();
            if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
                QDir(base + "/" + name).removeRecursively();
        }
        QByteArray pattern = QString(base + "/wyn-fuzz-unzip-%1-XXXXXX").arg(getpid()).toLocal8Bit();
        if (!mkdtemp(pattern.data()))
            abort();
        made.root = QString::fromLocal8Bit(pattern.constData());
        // The working folder is two levels down, so relative names climbing out
        // of it still land inside the private tree and are seen.
        const QString work = made.root + "/a/work";
        QDir().mkpath(work);
        if (chdir(QFile::encodeName(work).constData()) != 0)
            abort();
        made.zip = made.root + "/in.zip";
        made.destination = made.root + "/a/out/dest";
        QDir().mkpath(made.destination);
        QFile(made.zip).open(QIODevice::WriteOnly);
        made.rootListing = listing("/");
        std::atexit([] { QDir(arena().root).removeRecursively(); });
        made.expected = treeOutside(made.root, made.destination);
        return made;
    }();
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Arena& a = arena();
    {
        QFile f(a.zip);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    CGlobal::unzipComponent(a.zip, a.destination);
    if (treeOutside(a.root, a.destination) != a.expected || listing("/") != a.rootListing)
        __builtin_trap();
    // A clean destination for the next input.
    QDir(a.destination).removeRecursively();
    QDir().mkpath(a.destination);
    return 0;
}
