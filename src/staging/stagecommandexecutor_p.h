#ifndef STAGECOMMANDEXECUTOR_P_H
#define STAGECOMMANDEXECUTOR_P_H

// Names the stage executor's source files share.

#include "retcode.h"

#include <QList>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;

namespace stagenames
{
inline const QString kStageFailed = QStringLiteral("StageFailed");
inline const QString kBaselineDatabase = QStringLiteral("BaselineDB.pdb");
inline const QString kRegistryFile = QStringLiteral("TARQRegistryEN.json");
inline const QString kBaselinePattern = QStringLiteral("bp*.xml");
// Health-log code of the lines meant for the controller's health log.
constexpr int kHealthLog = 7;

// The engine's own signature and hash files, in the order they are copied;
// they stay beside the engine when inapplicable components are removed.
inline const QStringList& engineSignatureFiles()
{
    static const QStringList names = {
        QStringLiteral("tarq_linux64.hash"), QStringLiteral("tarq_linux64.compsig"),
        QStringLiteral("tarq_aggr_linux64.hash"), QStringLiteral("tarq_aggr_linux64.compsig")};
    return names;
}

inline bool equalsNoCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The state a stage records for status: while a schedule waits, "Scheduled"
// in place of anything but "Activated", with the retry code appended (and an
// empty argument list beside it) when a failed stage is retried at the
// schedule's time.
QString stateForSchedule(CWYNMetadataInterface& metadata, const QString& status, QList<RetCode>& codes,
                         QList<QStringList>& argumentLists);
} // namespace stagenames

#endif // STAGECOMMANDEXECUTOR_P_H
