// Fuzzes the engine's combined report as the adapter reads it after a dry
// run (the first byte chooses stage or verify mode and the layout), and the
// inventory that the stage makes from it.
#include "cvntarqadapter.h"
#include "enginefuzz.h"
#include "cvntoolssysteminventoryns.h"
#include "hintent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir work;
    CWYNMetadataInterface& facade = fuzzFacade();
    if (size == 0)
        return 0;
    const bool verifyMode = data[0] & 1;
    const bool debranded = data[0] & 2;
    const QString folder = work.path();
    const QString path = QDir(folder).filePath(debranded ? QStringLiteral("TARQ_Combined_Report_1.xml")
                                                         : QStringLiteral("CVNTARQ_Combined_Report_1.xml"));
    QFile::remove(QDir(folder).filePath(QStringLiteral("TARQ_Combined_Report_1.xml")));
    QFile::remove(QDir(folder).filePath(QStringLiteral("CVNTARQ_Combined_Report_1.xml")));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();

    CCVNTARQAdapter engine(folder, folder, facade, false, debranded);
    QList<QSharedPointer<CHIntent>> components;
    bool selfUpdate = false;
    QString selfUpdateFile;
    bool nothingToInstall = false;
    const int read =
        engine.readComponentsfromXML(components, selfUpdate, selfUpdateFile, nothingToInstall, verifyMode);
    if (read != 0 && !components.isEmpty())
        __builtin_trap();
    CCVNToolsSystemInventoryNS inventory;
    const RetCode result = engine.getInventoryResults(inventory);
    if (result != 0 && result != RC_COMP_SECURITY_VERIFICATION_FAILED)
        __builtin_trap();
    (void)inventory.toJsonFromHIntent();
    return 0;
}
