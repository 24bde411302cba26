// The README's lock table lists every kind of lock between the agent's processes, under its name
// and with its file, so that a kind added in the code cannot be missing from it.
#include "lockkinds.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QStringList>

TEST(LockTable, TheReadmeListsEveryLockKind)
{
    QFile readme(QStringLiteral(WYN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const int section = text.indexOf(QStringLiteral("#### Locks between the agent's processes"));
    ASSERT_GE(section, 0);
    // The section's first table, to its last row.
    QStringList rows;
    bool inTable = false;
    for (const QString& line : text.mid(section).split('\n'))
    {
        if (!line.startsWith(QLatin1Char('|')))
        {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        if (line.startsWith(QStringLiteral("| ")) && !line.startsWith(QStringLiteral("| lock |")))
            rows << line;
    }
    ASSERT_FALSE(rows.isEmpty());

    QSet<QString> names;
    for (const CFileLock::Kind* kind : wynLockKinds())
    {
        const QString name = QString::fromLatin1(kind->name);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(names.contains(name)) << "two kinds of one name";
        names.insert(name);
        bool listed = false;
        for (const QString& row : rows)
        {
            const QStringList cells = row.split('|');
            listed = listed || (cells.value(1).trimmed().startsWith(name) &&
                                cells.value(2).contains(QString::fromLatin1(kind->file)));
        }
        EXPECT_TRUE(listed) << "no row of the README's lock table names it with " << kind->file;
    }
    EXPECT_EQ(rows.size(), names.size()) << "a row for a kind the code does not have";
}
