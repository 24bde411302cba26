/*
 * Turns a numeric result code into the text identifier reported for it. A constant table maps
 * codes to bare names, convertRetCodeToMessageID looks one up, and getRedfishMessageID puts a
 * product prefix and the version in front of it. The table is the only place where a code and its
 * name meet, so a code without an entry passes through both functions with an empty name and
 * raises no error.
 */
#include "retcode.h"

#include "global.h"

#include <QHash>

namespace
{

// The table is built once, on the first call, and is const from then on, so callers in several
// threads can read it without a lock, and the reference stays valid until static objects are
// destroyed at exit.
const QHash<int, QString>& messageNames()
{
    // The keys are plain numbers that the compiler does not check against RetCode, so a renumbered
    // code needs its entry moved by hand. The numbering has gaps (41 and 59 to 62, for example).
    // If a key were listed twice, the later entry would win. Each name goes letter for letter into
    // the finished identifier, so respelling one changes what is reported.
    static const QHash<int, QString> names = {
        {7, QStringLiteral("ComponentFailedToDeploy")},
        {16, QStringLiteral("StateChangedInServerSettings")},
        {33, QStringLiteral("Success")},
        {34, QStringLiteral("ClearStagingFailed")},
        {35, QStringLiteral("InvalidBaselineUri")},
        {36, QStringLiteral("InvalidBaselineUriDetail")},
        {37, QStringLiteral("InsufficientDiskSpace")},
        {38, QStringLiteral("InsufficientDiskSpaceDetail")},
        {39, QStringLiteral("VirtualMediaMountingFailed")},
        {40, QStringLiteral("VirtualMediaBusy")},
        {42, QStringLiteral("BaselineUriIsNotAnXPK")},
        {43, QStringLiteral("BaselineUriIsNotAnXPKDetail")},
        {44, QStringLiteral("FileCopyError")},
        {45, QStringLiteral("CVNTARQExecutionError")},
        {46, QStringLiteral("CVNTARQInventoryFailed")},
        {47, QStringLiteral("CVNTARQDeploymentFailed")},
        {48, QStringLiteral("CVNTARQVersionMismatch")},
        {49, QStringLiteral("TarqRunningInstanceFound")},
        {50, QStringLiteral("StagingDirectoryValidationFailed")},
        {51, QStringLiteral("StagingDirectoryValidationFailedDetail")},
        {52, QStringLiteral("StagingDirectoryCreationFailed")},
        {53, QStringLiteral("StagingDirectoryCreationFailedDetail")},
        {54, QStringLiteral("StagingTimeOutOccurred")},
        {55, QStringLiteral("RebootError")},
        {56, QStringLiteral("RecoveryStageFailed")},
        {57, QStringLiteral("RecoveryDeployFailed")},
        {58, QStringLiteral("UnknownDataInCVNServerSettings")},
        {63, QStringLiteral("ScheduleMissed")},
        {64, QStringLiteral("UnsupportedModeForSchedule")},
        {65, QStringLiteral("InvalidScheduleTime")},
        {66, QStringLiteral("StagedInOnDemandMode")},
        {67, QStringLiteral("StagedInAutoMode")},
        {68, QStringLiteral("DeployedInOnDemandMode")},
        {69, QStringLiteral("DeployedInAutoMode")},
        {70, QStringLiteral("RetryStageAtScheduleTime")},
        {72, QStringLiteral("TARQSecurityVerficationFailed")},
        {73, QStringLiteral("ActivationFailed")},
        {74, QStringLiteral("ActivationFailedDetail")},
        {75, QStringLiteral("ActivationFailedDueToMissingFiles")},
        {76, QStringLiteral("TARQDebrandedVersion")},
        {77, QStringLiteral("TARQPreviousVersion")},
        {78, QStringLiteral("InstallFailedDueToMissingFiles")},
        {79, QStringLiteral("CompSecurityVerficationFailed")},
        {80, QStringLiteral("RebootDetectionFailed")},
        {81, QStringLiteral("WaitingForUpdateManagerInstruction")},
        {82, QStringLiteral("HigherWYNModeIsNeeded")},
        {85, QStringLiteral("NimoQueuedUpdatePending")},
        {86, QStringLiteral("NimoQueuedUpdateRebootRequired")},
        {87, QStringLiteral("NimoQueuedUpdateInProgress")},
        {88, QStringLiteral("NimoQueuedUpdateCompleted")},
        {89, QStringLiteral("LegacyAndNimoQueuedUpdatesRequested")},
        {90, QStringLiteral("NimoQueuedUpdateDisabled")},
        {100, QStringLiteral("TARQExecutionError")},
        {101, QStringLiteral("TARQInventoryFailed")},
        {102, QStringLiteral("TARQDeploymentFailed")},
        {103, QStringLiteral("StagedInOnDemandNimoQueuedMode")},
        {104, QStringLiteral("StagedInAutoNimoQueuedMode")},
        {105, QStringLiteral("DeployedInOnDemandNimoQueuedMode")},
        {106, QStringLiteral("DeployedInAutoNimoQueuedMode")},
        {107, QStringLiteral("TARQVersionMismatchInHighSecurityMode")},
        {108, QStringLiteral("SystemNotInMaintenanceMode")},
        {110, QStringLiteral("FailedDependencyComponent")},
        {112, QStringLiteral("RebootCouldNotBeHonored")},
        {113, QStringLiteral("PendingRequestAccepted")},
        {114, QStringLiteral("VirtualMediaMountSuccesfull")},
        {115, QStringLiteral("VirtualMediaMountRetry")},
        {116, QStringLiteral("CopyingRequiredFiles")},
        {117, QStringLiteral("LaunchTARQStaging")},
        {118, QStringLiteral("LaunchTARQInstall")},
        {119, QStringLiteral("LaunchTARQVerify")},
        {120, QStringLiteral("StageComponent")},
        {121, QStringLiteral("VerifyStagedFiles")},
        {122, QStringLiteral("RebootingSystem")},
        {125, QStringLiteral("ComponentUptoDate")},
    };
    return names;
}

} // namespace

QString convertRetCodeToMessageID(RetCode code)
{
    // value() gives an empty string for a code that is not listed and adds nothing to the table.
    return messageNames().value(code);
}

// Whatever messageId held before is replaced. The return value is 0 for an unlisted code too, so
// only the text shows whether a name was found.
int CGlobal::getRedfishMessageID(RetCode code, QString& messageId)
{
    const QString prefix = g_isKyv10orHigher ? QStringLiteral("WYN") : QStringLiteral("CVNWYN");
    // The parts are joined by dots: code 33 gives "WYN.<version>.Success" when g_isKyv10orHigher
    // is set and "CVNWYN.<version>.Success" otherwise. Code 41 has no name, so its text ends with
    // the dot after the version. WYN_VERSION_STRING has to be a string literal for QStringLiteral
    // to accept it.
    messageId = prefix + QLatin1Char('.') + QStringLiteral(WYN_VERSION_STRING) + QLatin1Char('.') +
                convertRetCodeToMessageID(code);
    return 0;
}
