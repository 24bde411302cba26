// Fuzzes the engine's install details as the deploy results read them into a
// staged inventory, and the activation that follows.
#include "cvntarqadapter.h"
#include "enginefuzz.h"
#include "cvntoolssysteminventoryns.h"
#include "hintent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One folder serves the whole process, so each input overwrites the same path and Truncate
    // drops the tail of a longer predecessor.
    static QTemporaryDir work;
    CWYNMetadataInterface& facade = fuzzFacade();
    const QString path = QDir(work.path()).filePath(QStringLiteral("TARQ_InstallDetails.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    // Closing flushes the buffered bytes; the adapter opens the file by its path and would
    // otherwise see a partial input.
    file.close();

    CCVNTARQAdapter engine(work.path(), work.path(), facade, false, true);
    CCVNToolsSystemInventoryNS inventory;
    // A fresh staged entry per input keeps results from one run out of the next.
    QSharedPointer<CHIntent> staged(new CHIntent());
    staged->addModifyMember(QStringLiteral("ComponentFileName"), QStringLiteral("nicfw-1.2.0-1.x86_64.rpm"));
    staged->addModifyMember(QStringLiteral("ComponentType"), QStringLiteral("Firmware"));
    inventory.addModifyMember(QStringLiteral("ComponentInventory"), QList<QSharedPointer<CHIntent>>()
                                                                        << staged);
    const RetCode result = engine.updateDeployResultsFrom(path, inventory);
    // Zero also traps here: whatever the file holds, the result must lie from 1 to 7.
    if (result < 1 || result > 7)
        __builtin_trap();
    (void)engine.updateActivationResults(inventory, size % 2 == 0);
    (void)inventory.toJsonFromHIntent();
    return 0;
}
