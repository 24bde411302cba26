// Fuzzes the bundle XML ("bp*.xml") as staging meets it on a mounted bundle:
// the bundle check, the bundle version read for the inventory, and the layout
// test on the same folder.
#include "cvntarqadapter.h"
#include "jsonInterface.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir work;
    static CZRVAdapter adapter;
    static CZRVInterface dataInterface(adapter, false);
    static CJSONInterface store(false, true, adapter);
    static CWYNMetadataInterface facade(dataInterface, store, false);
    const QString folder = work.path();
    QFile file(QDir(folder).filePath(QStringLiteral("bp001234.xml")));
    if (!file.open(QIODevice::WriteOnly))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    CCVNTARQAdapter engine(folder, folder, facade, false, false);
    if (engine.isXPKValid(folder) != 0)
        __builtin_trap(); // the file is there, whatever it holds
    QString version = QStringLiteral("unset");
    if (engine.readXPKVersion(version) != 0 && version != QLatin1String("unset"))
        __builtin_trap(); // a failed read leaves the version alone
    (void)CCVNTARQAdapter::isTARQDebranded(folder);
    return 0;
}
