// Fuzzes the install-set reader: "installset.json" comes from a removable
// medium. Every step it takes must name a bare file and fit its wait.
#include "highsecurityofflinedeploycommandexecutor.h"
#include "installerargs.h"

#include <QString>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    try
    {
        QList<InstallSetEntry> entries;
        CHighSecurityOfflineDeployCommandExecutor::parseInstallSet(text, entries);
        for (const InstallSetEntry& entry : entries)
        {
            if (!CHighSecurityOfflineDeployCommandExecutor::isBareFileName(entry.fileName) ||
                entry.fileName.contains(QLatin1Char('/')) || entry.waitSeconds < 0 ||
                entry.waitSeconds > 2147483)
                __builtin_trap();
            for (const QString& word : CInstallerArgs::words(entry.executionParameters))
                if (word.isEmpty() || word.contains(QLatin1Char(' ')))
                    __builtin_trap();
        }
    }
    catch (const std::runtime_error&)
    {
        // Nested arrays: the object model's documented conversion error.
    }
    return 0;
}
