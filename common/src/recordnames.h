#ifndef RECORDNAMES_H
#define RECORDNAMES_H

// The agent's records by name. Each name is its record class's (the type a
// stored object is read back as) and its file's in the records folder
// ("/etc/config/wyn/<name>.json"): a stored record and its class must agree,
// so the name is spelled here once.

#include <QString>

namespace RecordName
{
// A literal's length is known to the compiler (QLatin1String's own
// constructor counts with strlen, which not every compiler folds).
template <int N> constexpr QLatin1String named(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}

constexpr QLatin1String Main = named("CWYNData");
constexpr QLatin1String Settings = named("CWYNSettingsData");
constexpr QLatin1String Inventory = named("CSystemInventory");
constexpr QLatin1String Manager = named("CPNVData");
constexpr QLatin1String Login = named("CWYNNimoDetails");
constexpr QLatin1String Schedule = named("CWYNSchedule");
// The objects of the settings page, each a class of its own.
constexpr QLatin1String RebootOptions = named("CWYNRebootOptions");
constexpr QLatin1String InstallationOptions = named("CWYNInstallationOptions");
constexpr QLatin1String OptionalComponents = named("CWYNOptionalComponents");
// The sync's bookkeeping beside the records: the changes owed to the
// controller, the values as last synced, the notes not yet said.
constexpr QLatin1String PendingWrites = named("CWYNPendingWrites");
constexpr QLatin1String SyncedValues = named("CWYNSyncedValues");
constexpr QLatin1String SyncNotes = named("CWYNSyncNotes");

} // namespace RecordName

#endif // RECORDNAMES_H
