#ifndef COMMANDIDS_H
#define COMMANDIDS_H

// The set parameters' indexes live with their members' rows.
#include "setparameterindex.h"

// Command identifiers shared by the command table, the command object, the
// executor factory and the application. 18 and 24 name no command. The
// schedule step (21) and the queued update (25) have no command word: the
// step that needs one asks the factory for it.
namespace CommandId
{
enum Value : int
{
    Help = 1,
    Status = 2,
    Stage = 3,
    Deploy = 4,
    DeployReboot = 5,
    Set = 6,
    ImportConfig = 7,
    ExportConfig = 8,
    Register = 9,
    Deregister = 10,
    ClearStaging = 11,
    Activate = 12,
    Stop = 13,
    Start = 14,
    Version = 15,
    DeployFinish = 16,
    Verify = 17,
    IsSelfUpdate = 19,
    Configure = 20,
    Schedule = 21, // internal: one step of a scheduled request
    ImportKeys = 22,
    ImportConfigFromXPK = 23,
    NimoQueuedUpdate = 25,
    ClearNimoCreds = 26,
    AddCertificate = 27,
    ClearCertificate = 28,
    Highest = 28
};
} // namespace CommandId

#endif // COMMANDIDS_H
