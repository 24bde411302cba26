// CHIntent's mapping onto SQLite: joins across classes.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- join

QString CHIntent::createTabledotVariable(const QString& text)
{
    // Turns "Person.age" into "Person.age_h_LONGLONG", with the kind taken from the registered
    // class. Exactly one dot is accepted. Each failure gives an empty string, so callers need only
    // that one test; unknown names are also printed.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString("");
    const QString className = parts.at(0).trimmed();
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
    {
        std::printf("Class %s not registered or doesn't exist\n", latin1(parts.at(0)).constData());
        return QString("");
    }
    if (!prototype->isActiveRecord())
    {
        std::printf("Class %s is not an active record enabled class\n", latin1(parts.at(0)).constData());
        return QString("");
    }
    const QString member = parts.at(1).trimmed();
    // A star names no member and has no kind, so it is passed through as it stands.
    const QString column =
        member == QLatin1String("*") ? QStringLiteral("*") : prototype->makeColumnName(member);
    if (column.isEmpty())
    {
        std::printf("Variable %s not found in class %s\n", latin1(parts.at(1)).constData(),
                    latin1(parts.at(0)).constData());
        return QString("");
    }
    return prototype->getName() + QLatin1Char('.') + column;
}

// Appends the plain "Class.member" form without the kind, since selectEntries maps each entry to
// its column later. On failure the list is left unchanged.
bool CHIntent::addAllElements(const QString& className, QStringList& list)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
    {
        std::printf("Class %s not registered or doesn't exist\n", latin1(className).constData());
        return false;
    }
    if (!prototype->isActiveRecord())
    {
        std::printf("Class %s is not an active record enabled class\n", latin1(className).constData());
        return false;
    }
    for (const QString& member : prototype->getMemberList())
        list << className + QLatin1Char('.') + member;
    return true;
}

namespace
{
// "Class.column" as SQL, each part an identifier.
QString qualified(const QString& tableDotColumn)
{
    // The parts are quoted one by one, because quoting the whole text would make the dot part of a
    // single name. A star stays bare, or SQL would look for a column called "*".
    const int dot = tableDotColumn.indexOf(QLatin1Char('.'));
    const QString column = tableDotColumn.mid(dot + 1);
    return ident(tableDotColumn.left(dot)) + QLatin1Char('.') +
           (column == QLatin1String("*") ? column : ident(column));
}

// What the select list of a join names: the classes in order of first use,
// their row ids as read (0 until read), and the id columns selected only to
// find the children.
struct CJoinSelection
{
    // Its keys are also the set of selected classes: appendWhere uses them to avoid naming a class
    // twice in FROM, and joinedRow overwrites the values for each row.
    QHash<QString, int> rowIds;
    // Kept apart from rowIds because a QHash has no dependable order, and the FROM list is written
    // from this.
    QStringList classOrder;
    // joinedRow reads these ids to find children and then takes them out of the result, since the
    // caller did not ask for them.
    QStringList implicitIds;
    QStringList selected;
};

// Replaces every "Class.*" entry by the class's members. False on an entry
// without a class or an unknown class.
bool expandAllEntries(QStringList& entries)
{
    // The index moves on only past an entry that needs no expansion, because expanding changes the
    // list under the loop.
    for (int i = 0; i < entries.size();)
    {
        QString entry = entries.at(i);
        entry.remove(QLatin1Char(' '));
        if (!entry.contains(QLatin1Char('.')))
            return false;
        QString head = entry;
        // For a renamed entry such as "Person.name(label)" only the part before the bracket names
        // the class and member; the dot must be found there and not in the new name.
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')')))
            head = entry.left(entry.indexOf(QLatin1Char('(')));
        const int dot = head.indexOf(QLatin1Char('.'));
        if (dot < 0)
            return false;
        if (head.mid(dot + 1) == QLatin1String("*"))
        {
            entries.removeAt(i);
            if (!CHIntent::addAllElements(head.left(dot), entries))
                return false;
            // The members were added at the end and the rest moved up, so the scan starts again.
            // It comes to an end because each round removes a star entry and adds only member
            // entries. "Person.*" before "Car.name" therefore puts Car.name first in the select
            // list.
            i = 0;
            continue;
        }
        ++i;
    }
    return true;
}

// The select list: each entry as "Class___name_h_KIND", then the ids of the
// classes whose id was not asked for. False on an entry that names no column.
bool selectEntries(const QStringList& entries, CJoinSelection& selection)
{
    for (QString entry : entries)
    {
        entry.remove(QLatin1Char(' '));
        if (!entry.contains(QLatin1Char('.')))
            return false;
        QString column;
        QString resultName;
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')')))
        {
            // With the closing brackets gone, the new name runs from the first opening bracket to
            // the next one or to the end: "Person.name(label)" becomes "Person.name(label", which
            // gives the column for "Person.name" and the result name "label".
            entry.remove(QLatin1Char(')'));
            const int open = entry.indexOf(QLatin1Char('('));
            const int next = entry.indexOf(QLatin1Char('('), open + 1);
            resultName = next < 0 ? entry.mid(open + 1) : entry.mid(open + 1, next - open - 1);
            column = CHIntent::createTabledotVariable(entry.left(open));
        }
        else
        {
            column = CHIntent::createTabledotVariable(entry);
            const QStringList parts = entry.split(QLatin1Char('.'));
            resultName = parts.value(1);
        }
        // The result name becomes part of the alias that joinedRow takes apart again, so only a
        // plain identifier is accepted.
        if (column.isEmpty() || resultName.isEmpty() || !isPlainIdentifier(resultName))
            return false;
        const int dot = column.indexOf(QLatin1Char('.'));
        const QString className = column.left(dot);
        const int h = column.indexOf(QLatin1String("_h_"), dot);
        QString word = h < 0 ? QString() : column.mid(h + 3);
        // Child links are stored under the member's own name, which a new result name would hide,
        // so object kinds carry it along. "Person.car(vehicle)" gets the alias
        // "Person___vehicle_h_HINTENT_orig_car". HINTENTLIST contains the same word and is covered
        // too.
        if (word.contains(QLatin1String("HINTENT")))
            word += QLatin1String("_orig_") + column.mid(dot + 1, h - dot - 1);
        selection.selected << qualified(column) + QLatin1String(" AS ") +
                                  ident(className + QLatin1String("___") + resultName + QLatin1String("_h_") +
                                        word);
        const QString idColumn = className + QLatin1String(".h_id_h_LONGLONG");
        // On first use the class's id is noted as implicit; the check below takes it off again if
        // this entry or a later one asks for the id itself.
        if (!selection.rowIds.contains(className))
        {
            selection.rowIds.insert(className, 0);
            selection.classOrder << className;
            selection.implicitIds << idColumn;
        }
        if (column == idColumn)
            selection.implicitIds.removeAll(idColumn);
    }
    for (const QString& idColumn : selection.implicitIds)
    {
        // "Person.h_id_h_LONGLONG" becomes "Person___h_id_h_LONGLONG", the same form as the other
        // aliases, so joinedRow reads it in the same way.
        QString alias = idColumn;
        alias.replace(QLatin1Char('.'), QLatin1String("___"));
        selection.selected << qualified(idColumn) + QLatin1String(" AS ") + ident(alias);
    }
    return true;
}

// Appends the classes the condition names beyond the selected ones and the
// WHERE clause of the parsed condition. False on a term it cannot write.
bool appendWhere(const QString& normalised, const CJoinSelection& selection, QString& sql)
{
    // The parser's output separates terms and connectives by blanks, and the parts of a term by
    // kListSeparator. No items means that there was no condition, so no WHERE is written.
    const QStringList items = normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (items.isEmpty())
        return true;
    QStringList otherClasses;
    QString where;
    for (const QString& item : items)
    {
        if (isConnective(item))
        {
            where += QLatin1Char(' ') + item + QLatin1Char(' ');
            continue;
        }
        const QStringList parts = item.split(kListSeparator);
        // A term needs three parts: the left member, the operator and the right side.
        if (parts.size() < 3)
            return false;
        const QString left = CHIntent::createTabledotVariable(parts.at(0));
        QString value;
        QString right;
        QString rightColumn;
        // The right side is tried as a value first; only what is not a value is looked up as
        // "Class.member", which is how two classes are compared.
        if (conditionValue(parts.at(2), value))
            right = literal(value);
        else
        {
            rightColumn = CHIntent::createTabledotVariable(parts.at(2));
            right = rightColumn.isEmpty() ? QString() : qualified(rightColumn);
        }
        if (left.isEmpty() || right.isEmpty())
            return false;
        // Both sides can bring in a class that the select list does not use. It has to appear in
        // FROM as well, but once only.
        for (const QString& c : {left, rightColumn})
        {
            if (c.isEmpty())
                continue;
            const QString cls = c.left(c.indexOf(QLatin1Char('.')));
            if (!selection.rowIds.contains(cls) && !otherClasses.contains(cls))
                otherClasses << cls;
        }
        where +=
            QLatin1Char(' ') + qualified(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + right;
    }
    // The sql passed in must end with the FROM list, because the further classes are joined onto
    // it with commas before WHERE. Nothing is added until all terms have been read, so a false
    // return leaves sql unchanged.
    for (const QString& c : otherClasses)
        sql += QLatin1Char(',') + ident(c);
    sql += QLatin1String(" WHERE ") + where;
    return true;
}
} // namespace

// A member of a joined row whose children are read from its class's links.
struct CHIntent::CJoinNoted
{
    // The name in the joined object, which differs from member when the entry was renamed.
    QString resultName;
    QString className;
    // The member's own name in its class, by which the links are matched.
    QString member;
    bool list;
};

// Builds one SELECT over several classes and returns one object per row, with children attached.
// ok becomes true only at the very end, so an empty list with ok true means no rows. The classes
// are listed with commas, so without a condition that relates them each row of one is paired with
// each row of the others.
QList<QSharedPointer<CHIntent>> CHIntent::join(const QStringList& entriesIn, bool& ok,
                                               const QString& condition, const QString& groupBy,
                                               bool distinct, int start, int count)
{
    QList<QSharedPointer<CHIntent>> result;
    ok = false;
    if (entriesIn.isEmpty())
        return result;
    QString normalised;
    if (!condition.isEmpty())
    {
        CConditionParser parser(condition);
        normalised = parser.start();
        // A condition was given but could not be parsed. Going on would run the join without it
        // and return far too many rows.
        if (normalised.isEmpty())
            return result;
    }
    QStringList entries = entriesIn;
    CJoinSelection selection;
    // Stars must be expanded first, because selectEntries handles only entries that name a single
    // member.
    if (!expandAllEntries(entries) || !selectEntries(entries, selection))
        return result;
    QStringList from;
    for (const QString& c : selection.classOrder)
        from << ident(c);
    QString sql = QStringLiteral("SELECT ");
    if (distinct)
        sql += QLatin1String("DISTINCT ");
    sql += selection.selected.join(',') + QLatin1String(" FROM ") + from.join(',');
    // The order of these steps is the order of the clauses in SQL: WHERE, then GROUP BY, then
    // LIMIT.
    if (!appendWhere(normalised, selection, sql))
        return result;
    if (!groupBy.isEmpty())
    {
        const QString group = createTabledotVariable(groupBy);
        if (group.isEmpty())
            return result;
        sql += QLatin1String(" GROUP BY ") + qualified(group);
    }
    // A count of -1 means no limit, and start then has no effect. Otherwise start 5 and count 10
    // give "LIMIT 5 , 10", which skips five rows.
    if (count != -1)
        sql += start == 0 ? QStringLiteral(" LIMIT %1").arg(count)
                          : QStringLiteral(" LIMIT %1 , %2").arg(start).arg(count);

    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return result;
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        pool->pushDBConnection(connection, false);
        return result;
    }
    bool failed = false;
    for (bool row = statement->numColumns() > 0; row && !failed; row = statement->nextRow())
    {
        QList<CJoinNoted> noted;
        QSharedPointer<CHIntent> object =
            joinedRow(statement, selection.rowIds, selection.implicitIds, noted);
        // joinedRow must run first for each row: it sets the row ids and the noted members that
        // this call uses. The children are read over the same connection while the join's
        // statement is still open.
        failed = !attachJoinedChildren(connection, *object, noted, selection.rowIds);
        result << object;
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    // One failed row drops the whole result, so callers do not get a list in which some children
    // are missing.
    if (failed)
        return QList<QSharedPointer<CHIntent>>();
    ok = true;
    return result;
}

// Takes each column alias apart to learn the class, member and kind of its value. Object members
// get a placeholder and are noted, and attachJoinedChildren fills them afterwards, when all the
// row's ids are known; implicit ids come last in the select list.
QSharedPointer<CHIntent> CHIntent::joinedRow(CDBStatement* statement, QHash<QString, int>& rowIds,
                                             const QStringList& implicitIds, QList<CJoinNoted>& noted)
{
    // A row mixes members of several classes, so it goes into a plain CHIntent and not into one of
    // the joined classes.
    QSharedPointer<CHIntent> object(factory(QStringLiteral("CHIntent"), true));
    for (int i = 0; i < statement->numColumns(); ++i)
    {
        const QString name = statement->columnName(i);
        const int sep = name.indexOf(QLatin1String("___"));
        if (sep < 0)
            continue;
        // "Person___age_h_LONGLONG" gives the class "Person", the member "age" and the word
        // "LONGLONG". The class does not become part of the member name, so "Person.name" and
        // "Car.name" both go to "name" unless one is renamed.
        const QString className = name.left(sep);
        const QString rest = name.mid(sep + 3);
        const int h = rest.indexOf(QLatin1String("_h_"));
        if (h < 0)
            continue;
        const QString member = rest.left(h);
        QString word = rest.mid(h + 3);
        QString original = member;
        const int orig = word.indexOf(QLatin1String("_orig_"));
        if (orig >= 0)
        {
            // For "HINTENT_orig_car" this keeps "car" for the link lookup and cuts the word back
            // to "HINTENT", which stringToType can read.
            original = word.mid(orig + 6);
            word = word.left(orig);
        }
        const int t = stringToType(word);
        bool read = false;
        const QString text = statement->getText(i, read);
        if (t == QMetaType::LongLong)
        {
            const qlonglong n = statement->getInt64(i, read);
            object->addModifyMember(member, n);
            // The id must be stored before the removal below, because the children are looked up
            // by it.
            if (member == QLatin1String("h_id") && rowIds.contains(className))
                rowIds[className] = int(n);
            // Only an id the caller did not select is removed; one that was asked for stays in the
            // object.
            if (rest == kIdColumn && implicitIds.contains(className + QLatin1String(".h_id_h_LONGLONG")))
                object->removeMember(member);
        }
        else if (t == QMetaType::Bool)
            object->addModifyMember(member, text == QLatin1String("TRUE"));
        else if (t == QMetaType::Double)
            object->addModifyMember(member, statement->getDouble(i, read));
        else if (t == QMetaType::QString)
            object->addModifyMember(member, text);
        else if (t == m_hsharedptr_id)
        {
            // The column of a single child holds the child's class name, and from that an object
            // is made to stand in until the linked record is loaded.
            QScopedPointer<CHIntent> made(factory(text, true));
            object->addModifyMember(member, made.data(), true);
            noted.append({member, className, original, false});
        }
        else if (t == m_hintentlist_id)
        {
            // An empty list is set at once, so the member exists in the result even when the row
            // has no children.
            object->addModifyMember(member, QList<QSharedPointer<CHIntent>>(), false);
            noted.append({member, className, original, true});
        }
        else
            addStoredList(*object, member, t, text);
    }
    return object;
}

// Reads the children of each noted member through the links of the class it came from. Returns
// false only when a linked child class cannot be made, which makes join give up its result.
bool CHIntent::attachJoinedChildren(QSharedPointer<CDBConnection>& connection, CHIntent& object,
                                    const QList<CJoinNoted>& noted, const QHash<QString, int>& rowIds)
{
    for (const CJoinNoted& n : noted)
    {
        QSharedPointer<CHIntent> prototype = getRegisteredClass(n.className);
        // A class without an entry in rowIds gives 0, as does an id not yet read; without a parent
        // id there are no links to look up, so the member keeps its placeholder.
        const int parentId = rowIds.value(n.className);
        if (!prototype || parentId == 0)
            continue;
        for (const CLinkRow& link : orderedLinks(connection, n.className, parentId))
        {
            QString childClass;
            QString member;
            splitLinkKey(link.key, childClass, member);
            // The links cover all members of the parent, so those of the others are passed over.
            // The comparison uses the original name, because links know nothing of result names.
            if (member != n.member)
                continue;
            QScopedPointer<CHIntent> child(factory(childClass, false));
            if (!child)
                return false;
            child->addModifyMember(QStringLiteral("h_id"), link.childId);
            // A link whose child row cannot be loaded is passed over without failing the join.
            if (child->loadRow(connection) > 0)
            {
                if (n.list)
                    object.append(n.resultName, static_cast<const CHIntent*>(child.data()), false);
                else
                    object.addModifyMember(n.resultName, static_cast<const CHIntent*>(child.data()), false);
            }
        }
    }
    return true;
}
