#include "command.h"

#include "global.h"
#include "logger.h"

#include <cstdio>

bool CCommand::validateValuesSetCommandParam(int index, QString& value, bool quiet)
{
    switch (index)
    {
    case 2:
    {
        const QString v = value.toUpper();
        if (v == QLatin1String("AUTOSTAGE") || v == QLatin1String("AUTODEPLOY") ||
            v == QLatin1String("AUTODEPLOYREBOOT") || v == QLatin1String("ONDEMAND"))
            return true;
        printAndLogMessage(
            QStringLiteral(
                "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"),
            quiet);
        return false;
    }
    case 3:
        if (!value.isEmpty())
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Staging directory path cannot be empty"), quiet);
        return false;
    case 8:
        if (value.length() <= MaxRebootMessageLength)
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                .arg(MaxRebootMessageLength),
            quiet);
        return false;
    case 10:
        if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
            return true;
        if ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
             value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
            value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive))
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso"),
            quiet);
        return false;
    default:
        return true;
    }
}

void CCommand::printAndLogMessage(QString message, bool quiet)
{
    if (!quiet)
    {
        std::fputs(message.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, __FILE__, __LINE__, message, 0,
                                    3);
}
