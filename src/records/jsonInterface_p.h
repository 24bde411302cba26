#ifndef JSONINTERFACE_P_H
#define JSONINTERFACE_P_H

// Names shared by the source files of CJSONInterface (split by topic).

#include "recordnames.h"
#include "hintent.h"
#include "recordmemberorder.h"
#include "recordsyncstate.h"
#include "wynsettingsdata.h"

#include <QList>
#include <QPair>
#include <QString>

namespace jsoninterface
{

inline const QString MainRecord = RecordName::Main;
inline const QString SettingsRecord = RecordName::Settings;
inline const QString InventoryRecord = RecordName::Inventory;
inline const QString ManagerRecord = RecordName::Manager;

// A list member that holds nothing may take a list of any kind: an empty array
// reads back as an empty text list, which would otherwise refuse objects.
inline bool setChildList(const QSharedPointer<CHIntent>& record, const QString& member,
                         const QList<QSharedPointer<CHIntent>>& list)
{
    if (record->hasMember(member) && record->type(member) != CHIntent::m_hintentlist_id &&
        record->lcount(member) == 0)
        record->removeMember(member);
    return record->amm(member, list, true);
}

// A nested object of the settings record (its options and its schedule): the
// fields a merge copies are the members of that object in the settings
// record's defaults, with their kinds, in their record-file order; the first
// of them must be present for a merge to happen.
struct NestedRow
{
    QString member;
    QString tested;
    QList<QPair<QString, char>> fields; // 'b' truth value, 'i' whole number, 's' text
};

inline QList<NestedRow> buildNestedRows()
{
    QList<NestedRow> rows;
    const CWYNSettingsData defaults;
    bool ok = false;
    for (const QString& member : CRecordMemberOrder::lookup(SettingsRecord))
    {
        if (defaults.type(member) != CHIntent::m_hsharedptr_id)
            continue;
        const QSharedPointer<CHIntent> child = defaults.gh(member, ok);
        if (!child)
            continue;
        QStringList names = CRecordMemberOrder::lookup(member);
        if (names.isEmpty())
            names = child->getMemberList();
        NestedRow row;
        row.member = member;
        for (const QString& name : names)
        {
            if (!child->hasMember(name))
                continue;
            const int t = child->type(name);
            const char kind = t == QMetaType::Bool                                ? 'b'
                              : (t == QMetaType::LongLong || t == QMetaType::Int) ? 'i'
                                                                                  : 's';
            row.fields.append(qMakePair(name, kind));
        }
        if (row.fields.isEmpty())
            continue;
        row.tested = row.fields.first().first;
        rows.append(row);
    }
    return rows;
}

inline const NestedRow* nestedRow(const QString& member)
{
    static const QList<NestedRow> rows = buildNestedRows();
    for (const NestedRow& row : rows)
    {
        if (row.member == member)
            return &row;
    }
    return nullptr;
}

// One member copied by kind; a member the source lacks arrives as its kind's
// absent value.
inline void copyText(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gs(name, ok));
}

inline void copyBool(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gb(name, ok));
}

inline void copyWhole(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gi(name, ok));
}

// Copies the row's fields by kind.
inline void copyFields(const CHIntent& source, CHIntent& target, const QList<QPair<QString, char>>& fields)
{
    for (const auto& field : fields)
    {
        if (field.second == 'b')
            copyBool(target, source, field.first);
        else if (field.second == 'i')
            copyWhole(target, source, field.first);
        else
            copyText(target, source, field.first);
    }
}

inline bool equalsIgnoringCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace jsoninterface

#endif // JSONINTERFACE_P_H
