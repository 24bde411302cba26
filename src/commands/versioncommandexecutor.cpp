/*
 * Prints the product notice and a name-and-version line, or the version text alone in the short
 * form, through the base class's printUserMessage, and returns 0 either way.
 */
#include "versioncommandexecutor.h"

#include "productinfo.h"

CVersionCommandExecutor::CVersionCommandExecutor(bool consoleOff, bool silent,
                                                 CWYNMetadataInterface& metadata, bool shortVersion)
    : CCommandExecutor(consoleOff, silent, metadata), shortVersion(shortVersion)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    return true;
}

int CVersionCommandExecutor::execute()
{
    // isCommandAllowed above returns true, so this exit can be taken only in a subclass that
    // overrides it.
    if (!isCommandAllowed())
        return 0;
    if (shortVersion)
    {
        printUserMessage(PRODUCT_VERSION_TEXT, true, true, Information, 0);
        return 0;
    }
    printUserMessage(PRODUCT_NOTICE, true, true, Information, 0);
    printUserMessage(QStringLiteral("%1 version %2").arg(PRODUCT_NAME, PRODUCT_VERSION_TEXT), true, true,
                     Information, 0);
    return 0;
}
