#ifndef ZRVADAPTER_P_H
#define ZRVADAPTER_P_H

// Names shared by the source files of CZRVAdapter (split by topic).

#include "constants.h"
#include "hintent.h"

#include <QString>

namespace zrvadapter
{

// The lower-case page names that more than one topic addresses.
inline const QString ManagerPage = OS_SETTINGS_NS.toLower();
inline const QString TaskQueuePage = NIMO_TASK_QUEUE.toLower();

inline QString textMember(const CHIntent& object, const QString& name)
{
    bool ok = false;
    const QString value = object.gs(name, ok);
    return ok ? value : QString();
}

} // namespace zrvadapter

#endif // ZRVADAPTER_P_H
