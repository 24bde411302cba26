#ifndef WYN_RECORDMEMBERORDER_H
#define WYN_RECORDMEMBERORDER_H

// CRecordMemberOrder: the order in which a record's members are written to its
// record file. Each record class registers its own order from its own file
// with a static object, as it registers its prototype:
//
//   static CRecordMemberOrder _order_CFoo(QStringLiteral("CFoo"), {...members...},
//                                         {QStringLiteral("Foo")});
//
// The last argument names the members under which the record sits nested in
// another one (records read back from a file carry that name, not the class's).
// The record writer looks an order up by name and knows no record class.

#include <QString>
#include <QStringList>

class CRecordMemberOrder
{
public:
    CRecordMemberOrder(const QString& recordName, const QStringList& members,
                       const QStringList& nestedUnder = QStringList());

    // The registered order for a record or nested member name; empty when
    // none was registered. A second registration of a name keeps the first.
    static QStringList lookup(const QString& name);
    static bool isRegistered(const QString& name);
};

#endif // WYN_RECORDMEMBERORDER_H
