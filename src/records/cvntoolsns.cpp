#include "cvntoolsns.h"

#include "recordnames.h"
#include "global.h"
#include "logger.h"
#include "pagerepair.h"
#include "refusalreport.h"
#include "settingvaluerules.h"
#include "wyndata.h"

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

    // A page's values were set by others, not typed at this console: the
    // rules' refusals go to the run log only, and a refused member is
    // repaired alone (keepLocalValuesOfInvalidMembers), which says so once.
    // The folder is judged by what its name says; whether the host lets the
    // agent use it is checked where it is used, so a folder's mode never
    // makes the page unreadable.
    QString staging = gs(QStringLiteral("StagingDirectory"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find Staging directory in wyn settings namespace"));
        valid = false;
    }
    else if (!CSettingValueRules::plainText(QStringLiteral("StagingDirectory"), staging, true) ||
             !CSettingValueRules::stagingFolderName(staging, true))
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
    else if (!CSettingValueRules::mode(mode, true))
    {
        WYN_INFO(QStringLiteral("Mode value %1 is invalid").arg(CLogger::escapeControls(mode)));
        valid = false;
    }

    const QString requestor = gs(QStringLiteral("OperationRequestor"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find OperationRequestor in cvnwyn namespace"));
        valid = false;
    }
    else if (!operationRequestors().contains(requestor, Qt::CaseInsensitive))
    {
        WYN_INFO(
            QStringLiteral("OperationRequestor value %1 is invalid").arg(CLogger::escapeControls(requestor)));
        valid = false;
    }
    return valid;
}

void CCVNToolsNS::keepLocalValuesOfInvalidMembers()
{
    const QString pageName = QStringLiteral("CVNWYN");
    if (isValid())
    {
        CRefusalReport::say(pageName, {});
        return;
    }
    // One member another client set outside its rule costs only itself: it
    // keeps the local record's value, and every other member is taken.
    const CPageRepair::Check valid = CPageRepair::checksOf<CCVNToolsNS>();
    const QSharedPointer<CHIntent> local =
        CPageRepair::localSource(RecordName::Main, CWYNData(), valid, QStringLiteral("WYN values"));
    if (!local)
        return;
    const QList<CPageRepair::Replaced> replaced = CPageRepair::takeValidMembers(*this, *local, valid, false);
    QList<QPair<QString, QString>> refusals;
    for (const CPageRepair::Replaced& r : replaced)
        refusals.append(
            {r.member, QStringLiteral("The WYN page read from the controller holds %1 %2, which is "
                                      "not valid; the local value %3 is kept")
                           .arg(r.member, r.pageValue, r.sourceValue)});
    CRefusalReport::say(pageName, refusals);
}
