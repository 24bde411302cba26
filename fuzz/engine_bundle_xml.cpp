// Fuzzes the bundle XML as the engine adapter reads the bundle's version.
#include "cvntarqadapter.h"
#include "enginefuzz.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Stores the input under a fixed name, then lets an adapter find it through the folder alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir work;
    QFile file(QDir(work.path()).filePath(QStringLiteral("bp001234.xml")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    CCVNTARQAdapter engine(work.path(), work.path(), fuzzFacade(), false, false);
    // The marker exposes a half-done read: a nonzero return must leave "unset" untouched, while a
    // successful one may store anything.
    QString version = QStringLiteral("unset");
    if (engine.readXPKVersion(version) != 0 && version != QLatin1String("unset"))
        __builtin_trap();
    return 0;
}
