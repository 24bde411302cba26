// Fuzzes the engine's execution details as the failure report reads them
// after a run.
#include "cvntarqadapter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir work;
    const QString path = QDir(work.path()).filePath(QStringLiteral("TARQ_Execution_Details_1.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    (void)CCVNTARQAdapter::getMessageIDFromExecutionDetailsFile(path);
    return 0;
}
