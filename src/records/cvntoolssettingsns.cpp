#include "cvntoolssettingsns.h"

#include "recordnames.h"
#include "constants.h"
#include "global.h"
#include "guardedtext.h"
#include "jsonInterface.h"
#include "logger.h"
#include "pagerepair.h"
#include "refusalreport.h"
#include "wynsettingsdata.h"
#include "secretmask.h"
#include "settingvaluerules.h"

CCVNToolsSettingsNS::CCVNToolsSettingsNS()
{
    setName(QStringLiteral("CCVNToolsSettingsNS"));
}

CCVNToolsSettingsNS::CCVNToolsSettingsNS(const CCVNToolsSettingsNS& other) : CHIntentInheritor(other) {}

CCVNToolsSettingsNS::CCVNToolsSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}

CCVNToolsSettingsNS::~CCVNToolsSettingsNS() = default;

CHIntent* CCVNToolsSettingsNS::clone() const
{
    return new CCVNToolsSettingsNS(*this);
}

CHIntent* CCVNToolsSettingsNS::instance() const
{
    return new CCVNToolsSettingsNS();
}

namespace
{

const int RebootDelayMin = 60;
const int RebootDelayMax = 3600;

const QStringList& operationModes()
{
    static const QStringList values = {QStringLiteral("Offline"), QStringLiteral("Online")};
    return values;
}

const QStringList& rebootActions()
{
    static const QStringList values = {QStringLiteral("Always"), QStringLiteral("Never"),
                                       QStringLiteral("Yes"), QStringLiteral("No"),
                                       QStringLiteral("IfNeeded")};
    return values;
}

bool isRequestState(const QString& value)
{
    return value.compare(QLatin1String("Idle"), Qt::CaseInsensitive) == 0 ||
           NValidStates.contains(value, Qt::CaseInsensitive);
}

// The baseline the page last held and the rules refused, for the stage that
// names it.
CGuardedText& refusedBaseline()
{
    static CGuardedText text;
    return text;
}

} // namespace

QString CCVNToolsSettingsNS::takeRefusedBaseline()
{
    return refusedBaseline().take();
}

bool CCVNToolsSettingsNS::isBaselineUriValid(QString uri)
{
    return CSettingValueRules::uriBaseline(uri, true);
}

bool CCVNToolsSettingsNS::isValid()
{
    bool valid = true;
    bool ok = false;

    // A page's values were set by others, not typed at this console: the
    // rules' refusals go to the run log only (the page repair tries each
    // member alone, and would print each refusal many times). Baseline URIs
    // may carry credentials, under any scheme: a refused one is shown masked
    // however it is written, on one line.
    QString baseline = gs(QStringLiteral("UriBaseline"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find Baseline uri in wyn settings namespace"));
        valid = false;
    }
    else if (!CSettingValueRules::uriBaseline(baseline, true))
    {
        WYN_INFO(QStringLiteral("Baseline uri value %1 is invalid")
                     .arg(CLogger::escapeControls(CSecretMask::maskUriValue(baseline))));
        valid = false;
    }

    QString additional = gs(QStringLiteral("AdditionalBaseline"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find Additional Baseline uri in wyn settings namespace"));
        valid = false;
    }
    else if (!CSettingValueRules::uriBaseline(additional, true))
    {
        WYN_INFO(QStringLiteral("Additional Baseline uri value %1 is invalid")
                     .arg(CLogger::escapeControls(CSecretMask::maskUriValue(additional))));
        valid = false;
    }

    const QString status = gs(QStringLiteral("RequestStatus"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find request status in wyn settings namespace"));
        valid = false;
    }
    else if (!isRequestState(status))
    {
        WYN_INFO(QStringLiteral("Request Status value %1 is invalid").arg(CLogger::escapeControls(status)));
        valid = false;
    }

    const QString opMode = gs(QStringLiteral("OperationMode"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find Operation Mode in wyn settings namespace"));
        valid = false;
    }
    else if (!operationModes().contains(opMode, Qt::CaseInsensitive))
    {
        WYN_INFO(QStringLiteral("Operation Mode value %1 is invalid").arg(CLogger::escapeControls(opMode)));
        valid = false;
    }

    const QSharedPointer<CHIntent> reboot = gh(QStringLiteral("RebootOptions"), ok);
    if (!ok || reboot.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to find reboot options in wyn settings namespace"));
        valid = false;
    }
    else
    {
        // Read in full width: a 64-bit value must not wrap into the valid range.
        const long long delay = reboot->gll(QStringLiteral("DelaySeconds"), ok);
        if (!ok)
        {
            WYN_INFO(QStringLiteral("Unable to find reboot delay in wyn settings namespace"));
            valid = false;
        }
        else if (delay < RebootDelayMin || delay > RebootDelayMax)
        {
            WYN_INFO(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            valid = false;
        }

        QString message = reboot->gs(QStringLiteral("RebootMessage"), ok);
        if (!ok)
        {
            WYN_INFO(QStringLiteral("Unable to find reboot message in wyn settings namespace"));
            valid = false;
        }
        else if (!CSettingValueRules::rebootMessage(message, true))
        {
            WYN_INFO(QStringLiteral("Reboot message value %1 is invalid")
                         .arg(CSecretMask::maskUriUserInfo(CLogger::escapeControls(message))));
            valid = false;
        }

        const QString action = reboot->gs(QStringLiteral("Action"), ok);
        if (!ok)
        {
            WYN_INFO(QStringLiteral("Unable to find reboot action in wyn settings namespace"));
            valid = false;
        }
        else if (!rebootActions().contains(action, Qt::CaseInsensitive))
        {
            WYN_INFO(
                QStringLiteral("Reboot action value %1 is invalid").arg(CLogger::escapeControls(action)));
            valid = false;
        }
    }

    gb(QStringLiteral("RebootAllowed"), ok);
    if (!ok)
    {
        WYN_INFO(QStringLiteral("Unable to find reboot allowed flag in wyn settings namespace"));
        valid = false;
    }
    return valid;
}

void CCVNToolsSettingsNS::keepLocalValuesOfInvalidMembers()
{
    const QString pageName = QStringLiteral("Settings");
    // A page holding "None" may be the agent's own answer to the refused one,
    // written back: it leaves the refused one noted.
    bool given = false;
    const QString page = gs(QStringLiteral("UriBaseline"), given);
    if (given && !isBaselineUriValid(page))
        refusedBaseline().set(CLogger::escapeControls(CSecretMask::maskUriValue(page)));
    else if (given && page.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        refusedBaseline().set(QString());
    if (isValid())
    {
        CRefusalReport::say(pageName, {});
        return;
    }
    // A baseline that fails its rule is a request refused, not one that the last
    // baseline may answer: the initial "None" stands in for it, so that a stage
    // of it fails as an invalid baseline instead of staging an older image.
    // A local record that fails its checks itself mends nothing.
    const CPageRepair::Check valid = CPageRepair::checksOf<CCVNToolsSettingsNS>();
    const QSharedPointer<CHIntent> local = CPageRepair::localSource(RecordName::Settings, CWYNSettingsData(),
                                                                    valid, QStringLiteral("WYN settings"));
    if (!local)
        return;
    bool ok = false;
    const QString requested = gs(QStringLiteral("UriBaseline"), ok);
    const bool baselineRefused = ok && !isBaselineUriValid(requested) && valid(*local);
    if (baselineRefused)
        local->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    const QList<CPageRepair::Replaced> replaced = CPageRepair::takeValidMembers(*this, *local, valid, false);
    QList<QPair<QString, QString>> refusals;
    for (const CPageRepair::Replaced& r : replaced)
    {
        const QString kept = baselineRefused && r.member == QStringLiteral("UriBaseline")
                                 ? QStringLiteral("the baseline is refused and %1 is used in its place")
                                 : QStringLiteral("the local value %1 is kept");
        refusals.append(
            {r.member, QStringLiteral("The WYN settings page read from the controller holds %1 %2, "
                                      "which is not valid; %3")
                           .arg(r.member, r.pageValue, kept.arg(r.sourceValue))});
    }
    CRefusalReport::say(pageName, refusals);
}
