#ifndef RECORDNAMES_H
#define RECORDNAMES_H

// The agent's records by name. Each name is its record class's (the type a
// stored object is read back as) and its file's in the records folder
// ("/etc/config/wyn/<name>.json"): a stored record and its class must agree,
// so the name is spelled here once.

#include <QString>

namespace RecordName
{

constexpr QLatin1String Main("CWYNData");
constexpr QLatin1String Settings("CWYNSettingsData");
constexpr QLatin1String Inventory("CSystemInventory");
constexpr QLatin1String Manager("CPNVData");
constexpr QLatin1String Login("CWYNNimoDetails");
constexpr QLatin1String Schedule("CWYNSchedule");
// The objects of the settings page, each a class of its own.
constexpr QLatin1String RebootOptions("CWYNRebootOptions");
constexpr QLatin1String InstallationOptions("CWYNInstallationOptions");
constexpr QLatin1String OptionalComponents("CWYNOptionalComponents");
// The sync's bookkeeping beside the records: the changes owed to the
// controller, the values as last synced, the notes not yet said.
constexpr QLatin1String PendingWrites("CWYNPendingWrites");
constexpr QLatin1String SyncedValues("CWYNSyncedValues");
constexpr QLatin1String SyncNotes("CWYNSyncNotes");

} // namespace RecordName

#endif // RECORDNAMES_H
