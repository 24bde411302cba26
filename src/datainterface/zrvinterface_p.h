#ifndef ZRVINTERFACE_P_H
#define ZRVINTERFACE_P_H

// Names shared by the source files of CZRVInterface (split by topic).

#include <QString>

namespace zrvinterface
{

// Entry count of the controller's update task queue page.
inline const QString TaskQueueCountMember = QStringLiteral("Members@odata.count");

inline const QString RequestorManager = QStringLiteral("CVNPanvue");
inline const QString RequestorAdministrator = QStringLiteral("OS Administrator");

// True when a and b are the same name, letter case aside.
inline bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The failure state after activation is spelt two ways by managers and by
// older agents; both mean the same state.
inline bool isActivateFailed(const QString& state)
{
    return sameName(state, QStringLiteral("ActivateFailed")) ||
           sameName(state, QStringLiteral("ActivationFailed"));
}

} // namespace zrvinterface

#endif // ZRVINTERFACE_P_H
