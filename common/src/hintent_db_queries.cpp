// CHIntent's mapping onto SQLite: the id queries of the finders.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- id queries

QString CHIntent::sortOrderString(const QString& sortMember, bool ascending) const
{
    // An empty or unknown sort member falls back to h_id, and a member without a column to
    // kIdColumn, so that the LIMIT added by the callers cuts an ordered result.
    QString member = sortMember.isEmpty() ? QStringLiteral("h_id") : sortMember;
    if (!hasMember(member))
        member = QStringLiteral("h_id");
    QString column = makeColumnName(member);
    if (column.isEmpty())
        column = kIdColumn;
    return QStringLiteral(" ORDER BY %1 %2").arg(ident(column), ascending ? "ASC" : "DESC");
}

namespace
{
QString selectList(bool withLinks)
{
    // The two link columns let a removal find the row in the parent's link table. remove_internal
    // picks them out by column name, so their order here is free.
    return withLinks ? QStringLiteral("h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG")
                     : QStringLiteral("h_id_h_LONGLONG");
}
} // namespace

QString CHIntent::makeSearchQuery(const QString& member, const QString& value, int start, int count,
                                  const QString& sortMember, bool ascending, bool withLinks) const
{
    // An empty string stands for no query. executeRemoveQuery refuses it, so an unknown key
    // removes nothing.
    if (!hasMember(member))
        return QString("");
    const QString column = makeColumnName(member);
    if (column.isEmpty())
        return QString("");
    // All values go into one arg call, which replaces the markers in a single pass, so a %1 inside
    // value stays text. limitClause puts the offset first: start 20 and count 10 give LIMIT 20 ,
    // 10.
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3 = %4")
               .arg(selectList(withLinks), ident(m_className), ident(column), literal(value)) +
           sortOrderString(sortMember, ascending) + limitClause(start, count);
}

QString CHIntent::makeSearchQuery(const QStringList& members, const QStringList& values, int start, int count,
                                  const QString& sortMember, bool ascending, bool withLinks) const
{
    if (members.isEmpty() || values.isEmpty() || members.size() != values.size())
        return QString("");
    QStringList comparisons;
    for (int i = 0; i < members.size(); ++i)
    {
        // Pairs with an unknown member or an empty value are left out, not treated as errors:
        // members a and b with the values 1 and nothing filter on a alone. Only when no pair is
        // left is there no query.
        if (!hasMember(members.at(i)) || values.at(i).isEmpty())
            continue;
        const QString column = makeColumnName(members.at(i));
        if (column.isEmpty())
            continue;
        comparisons << QStringLiteral("%1 = %2").arg(ident(column), literal(values.at(i)));
    }
    if (comparisons.isEmpty())
        return QString("");
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3")
               .arg(selectList(withLinks), ident(m_className), comparisons.join(QLatin1String(" AND "))) +
           sortOrderString(sortMember, ascending) + limitClause(start, count);
}

QString CHIntent::makeConditionSearchQuery(const QString& condition, int start, int count,
                                           const QString& sortMember, bool ascending) const
{
    if (condition.isEmpty())
        return QString("");
    CConditionParser parser(condition);
    const QString normalised = parser.start();
    if (normalised.isEmpty())
        return QString("");
    QStringList tokens;
    for (const QString& item : normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
        if (isConnective(item))
        {
            tokens << item;
            continue;
        }
        // One item holds left side, operator and right side joined by |$|. Items are split at
        // spaces, so a space inside a quoted value is written %20, which conditionValue turns
        // back.
        const QStringList parts = item.split(kListSeparator);
        if (parts.size() < 3)
            return QString("");
        const QString left = hasMember(parts.at(0)) ? makeColumnName(parts.at(0)) : QString();
        QString value;
        QString right;
        // A right side that opens with a quote is a value and becomes an SQL literal; any other
        // must name a member, which lets two columns be compared.
        if (conditionValue(parts.at(2), value))
            right = literal(value);
        else if (hasMember(parts.at(2)))
            right = ident(makeColumnName(parts.at(2)));
        // A member that the class lacks is an error, never a query.
        if (left.isEmpty() || right.isEmpty())
            return QString("");
        tokens << ident(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + right;
    }
    // arg runs on the prefix alone and the tokens are joined on afterwards, so percent signs in a
    // value are not taken for markers.
    const QString query = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 WHERE ").arg(ident(m_className)) +
                          tokens.join(QLatin1Char(' '));
    return query + sortOrderString(sortMember, ascending) + limitClause(start, count);
}
