#include "cvntoolsns.h"

#include "global.h"
#include "logger.h"
#include "settingvaluerules.h"

CCVNToolsNS::CCVNToolsNS()
{
    setName(QStringLiteral("CCVNToolsNS"));
}

CCVNToolsNS::CCVNToolsNS(const CCVNToolsNS& other) : CHIntentInheritor(other) {}

CCVNToolsNS::CCVNToolsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}

CCVNToolsNS::~CCVNToolsNS() = default;

CHIntent* CCVNToolsNS::clone() const
{
    return new CCVNToolsNS(*this);
}

CHIntent* CCVNToolsNS::instance() const
{
    return new CCVNToolsNS();
}

namespace
{

const int PollingIntervalMin = 2;
const int PollingIntervalMax = 1440;

const QStringList& operationRequestors()
{
    static const QStringList values = {QStringLiteral("CVNPanvue"), QStringLiteral("OS Administrator"),
                                       QStringLiteral("Nimo Vistarr")};
    return values;
}

} // namespace

bool CCVNToolsNS::isValid()
{
    bool valid = true;
    bool ok = false;

    // Read in full width: a 64-bit value must not wrap into the valid range.
    const long long interval = gll(QStringLiteral("PollingIntervalInMinutes"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find polling interval in wyn settings namespace"));
        valid = false;
    }
    else if (interval < PollingIntervalMin || interval > PollingIntervalMax)
    {
        WYN_INFO(QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(interval));
        valid = false;
    }

    QString staging = gs(QStringLiteral("StagingDirectory"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find Staging directory in wyn settings namespace"));
        valid = false;
    }
    else if (!CSettingValueRules::plainText(QStringLiteral("StagingDirectory"), staging, false) ||
             !CSettingValueRules::stagingDirectory(staging, false))
    {
        WYN_INFO(
            QStringLiteral("Staging directory value %1 is invalid").arg(CLogger::escapeControls(staging)));
        valid = false;
    }

    QString mode = gs(QStringLiteral("Mode"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find mode in wyn namespace"));
        valid = false;
    }
    else if (!CSettingValueRules::mode(mode, false))
    {
        WYN_INFO(QStringLiteral("Mode value %1 is invalid").arg(CLogger::escapeControls(mode)));
        valid = false;
    }

    const QString requestor = gs(QStringLiteral("OperationRequestor"), ok);
    if (!ok)
    {
        WYN_ERROR(QStringLiteral("Unable to find OperationRequestor in cvnwyn namespace"));
        valid = false;
    }
    else if (!operationRequestors().contains(requestor, Qt::CaseInsensitive))
    {
        WYN_ERROR(
            QStringLiteral("OperationRequestor value %1 is invalid").arg(CLogger::escapeControls(requestor)));
        valid = false;
    }
    return valid;
}
