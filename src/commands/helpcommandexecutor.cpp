#include "helpcommandexecutor.h"

#include "global.h"
#include "productinfo.h"

#include <QCoreApplication>

CHelpCommandExecutor::CHelpCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata)
{
}

CHelpCommandExecutor::~CHelpCommandExecutor() = default;

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}

int CHelpCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    printUserMessage(PRODUCT_NOTICE, true, true, Information, 0);
    // Beside the program, whatever the current folder is.
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + HELP_FILE_NAME;
    QString text;
    // The result of this read alone decides the exit code; the printing calls have no influence on
    // it.
    if (CGlobal::readFromFile(text, path))
    {
        // The help text is shown as written and never logged.
        printUserMessage(text, false, true, ConsoleOnly, 0);
        return 0;
    }
    printUserMessage(QStringLiteral("Failed to read the %1 content").arg(HELP_FILE_NAME), true, true,
                     Information, 0);
    return 1;
}
