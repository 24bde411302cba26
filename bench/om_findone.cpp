// findOne of a record with children (one child object, three in a list) side by
// side with plain SQLite reading the same rows with statements prepared once:
// alternating rounds over the same 1,000 records, the median of each, and
// their ratio.

#include "dbconnectionpool.h"
#include "hintent.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// Must share no factor with the stride 389 in main, or some records would be looked up repeatedly
// and others skipped.
const int kRecords = 1000;
// Odd, so that median lands on a true middle: index 3 of 7 sorted rates.
const int kRounds = 7;

class CLookupSetting : public CHIntentInheritor
{
public:
    CLookupSetting()
    {
        setName("CLookupSetting");
        amm("Name", QString(""));
        amm("Value", 0);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new CLookupSetting(*this); }
    CHIntent* instance() const override { return new CLookupSetting(); }
};

// The class name and the Key member are repeated as text in CPlainReader's SQL (table
// CLookupRecord, column Key_h_STRING) and in the findOne call, so a rename has to reach all of
// them.
class CLookupRecord : public CHIntentInheritor
{
public:
    CLookupRecord()
    {
        setName("CLookupRecord");
        amm("Key", QString(""));
        amm("Count", 0);
        amm("Ratio", 0.0);
        CLookupSetting main;
        amm("Main", &main, true);
        amm("Items", QList<QSharedPointer<CHIntent>>(), true);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new CLookupRecord(*this); }
    CHIntent* instance() const override { return new CLookupRecord(); }
};

// Constructed before main runs, ahead of initializeDataBase and of findOne, which gets the class
// only as a string.
CRegisterHelper<CLookupSetting> _member_CLookupSetting("CLookupSetting");
CRegisterHelper<CLookupRecord> _member_CLookupRecord("CLookupRecord");

// Record 5 gets Key "key-5", Count 5 and items item-0 to item-2 with values 0 to 2; Ratio and Main
// keep the constructor's defaults.
QSharedPointer<CHIntent> recordWithChildren(int i)
{
    QSharedPointer<CHIntent> r(new CLookupRecord());
    r->amm("Key", QString("key-%1").arg(i));
    r->amm("Count", i);
    for (int k = 0; k < 3; ++k)
    {
        CLookupSetting s;
        s.amm("Name", QString("item-%1").arg(k));
        s.amm("Value", k);
        r->append("Items", &s, true);
    }
    return r;
}

// Needs at least one value; sorts its own copy, so the caller's order stays.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Plain SQLite: the id by key, the row, its links in order, and each child's
// row and links, every statement prepared once.
class CPlainReader
{
public:
    // Preparing compiles against tables that must already exist, so main builds the reader only
    // after the saves.
    explicit CPlainReader(const QString& path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr);
        m_byKey = prepare("SELECT h_id_h_LONGLONG FROM CLookupRecord WHERE Key_h_STRING = ?1 LIMIT 1");
        m_record = prepare("SELECT * FROM CLookupRecord WHERE h_id_h_LONGLONG = ?1");
        m_recordLinks = prepare("SELECT child_id, child_type, child_name FROM CLookupRecord_polymorphic "
                                "WHERE parent_id = ?1 ORDER BY h_id");
        m_child = prepare("SELECT * FROM CLookupSetting WHERE h_id_h_LONGLONG = ?1");
        m_childLinks = prepare("SELECT child_id, child_type, child_name FROM CLookupSetting_polymorphic "
                               "WHERE parent_id = ?1 ORDER BY h_id");
    }
    ~CPlainReader()
    {
        // Statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized ones.
        for (sqlite3_stmt* s : {m_byKey, m_record, m_recordLinks, m_child, m_childLinks})
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }

    // Bytes read, so that nothing is optimised away.
    long lookup(const QByteArray& key)
    {
        long bytes = 0;
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so key has to outlive the
        // steps below.
        sqlite3_bind_text(m_byKey, 1, key.constData(), key.size(), SQLITE_STATIC);
        if (sqlite3_step(m_byKey) != SQLITE_ROW)
        {
            sqlite3_reset(m_byKey);
            return 0;
        }
        const sqlite3_int64 id = sqlite3_column_int64(m_byKey, 0);
        // The id is taken first, as a column is readable only while the statement stands on its
        // row. Without the reset, the next lookup's bind would be refused.
        sqlite3_reset(m_byKey);
        bytes += readRow(m_record, id);
        std::vector<sqlite3_int64> children;
        sqlite3_bind_int64(m_recordLinks, 1, id);
        while (sqlite3_step(m_recordLinks) == SQLITE_ROW)
        {
            children.push_back(sqlite3_column_int64(m_recordLinks, 0));
            bytes += sqlite3_column_bytes(m_recordLinks, 1) + sqlite3_column_bytes(m_recordLinks, 2);
        }
        sqlite3_reset(m_recordLinks);
        // One child object and three list items give four links, so a lookup runs 3 + 4 x 2 = 11
        // statements. A child's own links are read but not followed.
        for (sqlite3_int64 child : children)
        {
            bytes += readRow(m_child, child);
            sqlite3_bind_int64(m_childLinks, 1, child);
            while (sqlite3_step(m_childLinks) == SQLITE_ROW)
                bytes += sqlite3_column_bytes(m_childLinks, 1);
            sqlite3_reset(m_childLinks);
        }
        return bytes;
    }

private:
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "cannot prepare %s: %s\n", sql, sqlite3_errmsg(m_db));
            std::exit(1);
        }
        return s;
    }

    static long readRow(sqlite3_stmt* s, sqlite3_int64 id)
    {
        long bytes = 0;
        sqlite3_bind_int64(s, 1, id);
        while (sqlite3_step(s) == SQLITE_ROW)
        {
            for (int c = 0; c < sqlite3_column_count(s); ++c)
            {
                // Asking for the text first makes the byte count that of the text form: an integer
                // 250 counts as 3 bytes, NULL as 0.
                sqlite3_column_text(s, c);
                bytes += sqlite3_column_bytes(s, c);
            }
        }
        sqlite3_reset(s);
        return bytes;
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_byKey = nullptr;
    sqlite3_stmt* m_record = nullptr;
    sqlite3_stmt* m_recordLinks = nullptr;
    sqlite3_stmt* m_child = nullptr;
    sqlite3_stmt* m_childLinks = nullptr;
};

} // namespace

int main()
{
    // Declared before the reader, so destroyed after it: the connection closes before the folder
    // is removed.
    QTemporaryDir dir;
    const QString path = dir.filePath("bench.pdb");
    CDBConnectionPool::getInstance()->reset();
    CDBConnectionPool::getInstance()->setFileName(path);
    CHIntent::initializeDataBase();
    for (int i = 0; i < kRecords; ++i)
        recordWithChildren(i)->save();

    std::vector<QString> keys;
    std::vector<QByteArray> rawKeys;
    // The records come up as 0, 389, 778, 167 and so on, each once per round. The UTF-8 keys are
    // made here to keep the conversion out of the plain side's timing.
    for (int i = 0; i < kRecords; ++i)
    {
        // A fixed stride visits the records out of their stored order.
        const int n = (i * 389) % kRecords;
        keys.push_back(QString("key-%1").arg(n));
        rawKeys.push_back(keys.back().toUtf8());
    }

    CPlainReader plain(path);
    std::vector<double> project, baseline;
    long sink = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        QElapsedTimer clock;
        clock.start();
        for (const QString& key : keys)
        {
            bool ok = false;
            QSharedPointer<CHIntent> found = CHIntent::findOne("CLookupRecord", ok, "Key", key);
            if (!ok || !found)
            {
                std::fprintf(stderr, "lookup of %s failed\n", qPrintable(key));
                return 1;
            }
        }
        // Lookups per second: 1,000 lookups in 50 ms give 1e12 / 5e7 = 20,000.
        project.push_back(kRecords * 1e9 / clock.nsecsElapsed());

        clock.restart();
        for (const QByteArray& key : rawKeys)
            sink += plain.lookup(key);
        baseline.push_back(kRecords * 1e9 / clock.nsecsElapsed());
    }
    const double a = median(project);
    const double b = median(baseline);
    // A ratio below 1 means findOne is slower: 5,000 against 20,000 lookups/s prints 0.25.
    std::printf(
        "findOne with children: %.0f lookups/s; plain SQLite, statements prepared once: %.0f lookups/s; "
        "ratio %.2f (%ld bytes read)\n",
        a, b, a / b, sink);
    CDBConnectionPool::getInstance()->reset();
    // The variable holds the target path. QFile::copy does not overwrite, so a file already there
    // stays as it is.
    if (qEnvironmentVariableIsSet("BENCH_KEEP_DB"))
        QFile::copy(path, qEnvironmentVariable("BENCH_KEEP_DB"));
    return 0;
}
