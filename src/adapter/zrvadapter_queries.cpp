// CZRVAdapter: the controller's own facts: firmware, security state, time, login modes.

#include "zrvadapter.h"

#include "cryptointerfacelinux.h"
#include "zrvadapter_p.h"

#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "redfishlib.h"

#include "AppInfo.h"
#include "CvnsrvConstants.h"
#include "VeskAPI.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

using namespace zrvadapter;

namespace
{

const QString MinimumFirmwareText = QStringLiteral("2.30");
// Lowest firmware of generation 4 that the agent works with, in hundredths.
const int MinimumFirmwareHundredths = 230;
const QString RequiredDetailsText =
    QStringLiteral("The configuration changes for the command will be saved once the details are provided");

} // namespace

int CZRVAdapter::tpmCheck()
{
    if (!lockOrLog(__LINE__))
        return TPM_CHECK_LOCK_FAILED;
    // The TPM state comes from the host's SMBIOS table and needs no login.
    const int result = m_redfishlib ? m_redfishlib->getTPMState() : (cvnsrv::System::IsTPMEnabled() ? 0 : 1);
    unlockCVNREST();
    return result;
}

RetCode CZRVAdapter::getNimoFirmwareVersion(int& generation, float& version, QString& etag, bool ownChannel)
{
    Q_UNUSED(etag);
    if (!ownChannel)
        return onChannel(__LINE__,
                         [&](CRedfishLib& lib) { return lib.getNimoFirmwareVersion(generation, version); });
    if (!lockOrLog(__LINE__))
        return RC_FAILURE;
    const RetCode result = CRedfishLib::getNimoFirmwareVersionStatic(generation, version);
    unlockCVNREST();
    return result;
}

int CZRVAdapter::versionHundredths(float version)
{
    return qRound(static_cast<double>(version) * 100.0);
}

RetCode CZRVAdapter::NimoversionAndKQZcheck(QString& etag)
{
    int generation = 0;
    float version = 0.0f;
    const RetCode result = getNimoFirmwareVersion(generation, version, etag, false);
    if (result != 0)
        return result;
    if (generation > 4)
        return RC_SUCCESS;
    if (generation == 4)
        return versionHundredths(version) >= MinimumFirmwareHundredths ? RC_SUCCESS : NIMO_VERSION_TOO_OLD;
    return NIMO_VERSION_TOO_OLD;
}

void CZRVAdapter::NimoversionAndKQZcheckMessaging()
{
    // Why the call that failed did so, read before the checks below talk to
    // the controller themselves (a reply to one of them ends the away state).
    const ChannelFailure failure = lastChannelFailure();
    noteChannelFailure(ChannelFailure::None);
    // Another process held the channel: the wait said so when it gave up, and
    // nothing about the controller is known.
    if (failure == ChannelFailure::ChannelHeld)
        return;
    // Nothing failed on the controller's road (a local check failed): no hint
    // about the controller would be true.
    if (failure == ChannelFailure::None && !VeskIsControllerAway())
        return;
    const bool away = failure == ChannelFailure::NoAnswer || VeskIsControllerAway();
    QString etag;
    QString message;
    QString state;
    bool askForDetails = true;
    if (NimoversionAndKQZcheck(etag) == NIMO_VERSION_TOO_OLD)
        message =
            QStringLiteral("Current Nimo version is less than v%1. Upgrade Nimo firmware to v%1 or higher")
                .arg(MinimumFirmwareText);
    else if (!CGlobal::isVESKDriverAvailable())
        message = QStringLiteral(
            "Nimo Channel Interface Driver is not installed; WYN cannot function with out Nimo "
            "Channel Interface Driver");
    else if (failure == ChannelFailure::NoDevice)
    {
        // The driver's package is there but no device of it opened: neither
        // credentials nor the controller's answer are the matter.
        message = QStringLiteral(
                      "Communication to Nimo failed: no Nimo channel device could be opened (%1*); the Nimo "
                      "Channel Interface Driver is not loaded or Nimo offers no device.")
                      .arg(QString::fromLatin1(cvnsrv::constants::kDeviceNameTemplate)
                               .replace(QLatin1String("%d"), QString()));
        askForDetails = false;
    }
    else if (away)
    {
        // Credentials would not help a controller that takes requests and
        // sends no reply; the closing line of the run says so too.
        message = QStringLiteral("Communication to Nimo failed: Nimo did not answer in time.");
        askForDetails = false;
    }
    else if (!m_iskyv10)
        message =
            QStringLiteral("Unable to read Nimo version details. Ensure that Nimo version is v%1 or higher")
                .arg(MinimumFirmwareText);
    else if (failure != ChannelFailure::LoginNeeded)
    {
        // The controller answered, and not that a login is needed.
        message = QStringLiteral(
            "Communication to Nimo failed: Nimo answered the request with an error; the run log has its "
            "answer.");
        askForDetails = false;
    }
    else if (getSecurityStatus(state) == 0 &&
             state.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0)
        message = QStringLiteral(
            "Nimo is in a higher security mode. WYN needs credentials to communicate with Nimo. Use wyn -set "
            "nimousername=<username> nimopassword=<password> to set the Nimo credentials. If Nimo is in CAC "
            "mode, "
            "then use wyn -addcertificate <path_to_certificate_file> to set the certificate details");
    else
        message = QStringLiteral(
            "Communication to Nimo failed. If Nimo is configured in any of the higher security modes, then "
            "use wyn "
            "-set nimousername=<username> nimopassword=<password> to set the Nimo credentials. If Nimo is in "
            "CAC "
            "mode, then use wyn -addcertificate <path_to_certificate_file> to set the certificate details");
    if (m_messageshown)
        return;
    m_messageshown = true;
    // A stored login that its host key file cannot unwrap: the file and what is wrong with it.
    const QString keyProblem = CCryptoInterfaceLinux::hostKeyProblem();
    if (!keyProblem.isEmpty())
        CGlobal::printOnConsole(keyProblem, true);
    CGlobal::printOnConsole(message);
    if (askForDetails)
        CGlobal::printOnConsole(RequiredDetailsText);
}

RetCode CZRVAdapter::getSecurityStatus(QString& state)
{
    return onChannel(__LINE__, [&state](CRedfishLib& lib)
                     { return lib.getNimoSecurityState(state) ? RC_FAILURE : RC_SUCCESS; });
}

QString CZRVAdapter::getNimoTime(QString& etag)
{
    QSharedPointer<CHIntent> object;
    if (funcZRVGet(m_datetimeuri, object, etag, false) != 0 || object.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to get NIMO Time at this moment."));
        return QString();
    }
    return textMember(*object, QStringLiteral("DateTime"));
}

bool CZRVAdapter::isNIMOAccessible(QString& etag)
{
    QSharedPointer<CHIntent> object;
    return funcZRVGet(m_manageruri, object, etag, false) == 0;
}

RetCode CZRVAdapter::getCACStatus(bool& certificateLoginEnabled, bool& strictCACModeEnabled)
{
    QString etag;
    QSharedPointer<CHIntent> object;
    const int result = funcZRVGet(CERTIFICATE_URI, object, etag, false);
    if (result != 0)
        return result;
    bool ok = false;
    const bool login = object->gb(CERTIFICATE_LOGIN_ENABLED, ok);
    certificateLoginEnabled = ok && login;
    const bool strict = object->gb(STRICT_CAC_MODE_ENABLED, ok);
    strictCACModeEnabled = ok && strict;
    WYN_INFO(QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
                 .arg(certificateLoginEnabled ? 1 : 0)
                 .arg(strictCACModeEnabled ? 1 : 0));
    return RC_SUCCESS;
}

RetCode CZRVAdapter::executeDownloadCommand(QString source, QString destination, quint64 maxBytes)
{
    WYN_INFO(QStringLiteral("Performing component download from %1 to path %2").arg(source, destination));
    QByteArray body;
    QString etag;
    return runRedfishLib(REST_DOWNLOADCOMP, source, body, destination, etag, FinalAnswer::None, maxBytes);
}
