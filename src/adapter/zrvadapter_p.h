#ifndef ZRVADAPTER_P_H
#define ZRVADAPTER_P_H

// Names shared by the source files of CZRVAdapter (split by topic).

#include "constants.h"
#include "hintent.h"

#include <QString>
#include <QStringList>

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

// The links of the controller's provider collection: "Members" with "@odata.id"
// on Redfish controllers, "links"/"Member" with "href" on older ones. ok is false
// when the collection holds no such list.
inline QStringList providerMemberUris(const QSharedPointer<CHIntent>& collection, bool redfish, bool& ok)
{
    ok = false;
    QStringList uris;
    if (!collection)
        return uris;
    QList<QSharedPointer<CHIntent>> members;
    if (redfish)
    {
        members = collection->ghl(QStringLiteral("Members"), ok);
    }
    else
    {
        const QSharedPointer<CHIntent> links = collection->gh(QStringLiteral("links"), ok);
        if (ok && links)
            members = links->ghl(QStringLiteral("Member"), ok);
    }
    const QString memberUriName = redfish ? QStringLiteral("@odata.id") : QStringLiteral("href");
    for (const QSharedPointer<CHIntent>& member : members)
    {
        bool found = false;
        const QString uri = member.isNull() ? QString() : member->gs(memberUriName, found);
        if (found)
            uris << uri;
    }
    return uris;
}

} // namespace zrvadapter

#endif // ZRVADAPTER_P_H
