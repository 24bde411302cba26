// Fuzzes the extraction of component archives: every entry must land inside
// the destination folder, whatever the archive holds.

#include <cstddef>
#include <cstdint>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include "global.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath("in.zip");
    {
        QFile f(zip);
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const QString out = dir.filePath("out/dest");
    QDir().mkpath(out);
    CGlobal::unzipComponent(zip, out);
    // Nothing may appear beside the destination.
    const QStringList beside =
        QDir(dir.filePath("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (beside != QStringList({"dest"}))
        __builtin_trap();
    return 0;
}
