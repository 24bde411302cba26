#ifndef SETPARAMETERINDEX_H
#define SETPARAMETERINDEX_H

// The index of each set parameter, stored with it as "parameter_index"; every
// later stage (set, import, export) finds its member's row by it.
namespace SetParameterIndex
{
enum Value : int
{
    PollingIntervalInMinutes = 1,
    Mode = 2,
    StagingDirectory = 3,
    Force = 4,
    IgnoreWarnings = 5,
    OptionalComponents = 6,
    Action = 7,
    RebootMessage = 8,
    RebootDelay = 9,
    BaselineUri = 10,
    SaveLogs = 11,
    StageRetryCount = 12,
    TpmByPassFlag = 13,
    OperationRequestor = 14,
    IsSelfUpdate = 15,
    SelfUpdateStatus = 16,
    WynCompName = 17,
    CvnTarqPid = 18,
    RequestStatus = 19,
    BaselineVersion = 20,
    InstallStageOccurredMode = 21,
    Verify = 22,
    RebootAllowed = 23,
    EnableNimoQueuedUpdates = 24,
    NimoUsername = 25,
    NimoPassword = 26,
    DirectDeploy = 27,
    NimoCertificate = 28,
    UpdateSubOperationAllowed = 29
};
} // namespace SetParameterIndex

#endif // SETPARAMETERINDEX_H
