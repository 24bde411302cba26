/*
 * Opens one SQLite file and lends out compiled statements on it, reusing idle ones by their exact
 * text. A lent statement sits in m_statements until deleteStatement moves it to m_idle or
 * finalizes it. cleanUpDB finalizes both sets before closing the handle, so pointers still held by
 * callers die with it. m_openStatus is -1 before the first open and after a successful close;
 * otherwise it holds SQLite's result of the open.
 */
#include "dbconnection.h"

#include "dbstatement.h"

#include <sqlite3.h>

#include <QMutexLocker>

#include <cstdio>
#include <sys/stat.h>

CDBConnection::CDBConnection() : m_db(nullptr), m_lastId(0), m_openStatus(-1) {}

CDBConnection::CDBConnection(const QString& fileName)
    : m_fileName(fileName), m_db(nullptr), m_lastId(0), m_openStatus(-1)
{
}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    if (!cleanUpDB() && m_db)
    {
        // A handle that could not be closed now is closed once its last statement goes.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool CDBConnection::initDB()
{
    // A failed open leaves its error code in m_openStatus, so a second initDB is refused until
    // cleanUpDB has closed the handle and put back -1.
    if (m_fileName.isEmpty() || m_openStatus != -1)
        return false;
    const QByteArray name = m_fileName.toUtf8();
    m_openStatus = sqlite3_open_v2(
        name.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (m_openStatus != SQLITE_OK)
    {
        // SQLite usually hands back a handle even when the open fails; it stays in m_db for this
        // message and for cleanUpDB to close.
        std::printf("ERROR %d :: %s\n", m_openStatus, sqlite3_errmsg(m_db));
        return false;
    }
    const int rc = chmod(name.constData(), S_IRUSR | S_IWUSR);
    if (rc != 0)
        std::printf("Failed to change permissions on cvntarq.pdb to read-only. error: %d", rc);
    return true;
}

CDBStatement* CDBConnection::createStatement(const QString& sql)
{
    if (m_openStatus == -1)
    {
        std::printf("ERROR :: Database not yet initialized");
        return nullptr;
    }
    QMutexLocker lock(&m_mutex);
    auto idle = m_idle.find(sql);
    if (idle != m_idle.end())
    {
        CDBStatement* statement = idle.value();
        m_idle.erase(idle);
        m_statements.insert(statement->getId(), statement);
        return statement;
    }
    CDBStatement* statement = new CDBStatement(sql, this);
    statement->setId(++m_lastId);
    m_statements.insert(statement->getId(), statement);
    // A failed prepare is not reported here: the statement comes back with the error in its
    // status, execute() refuses it, and deleteStatement finalizes it because it has no handle.
    statement->init();
    return statement;
}

bool CDBConnection::deleteStatement(CDBStatement** statement)
{
    QMutexLocker lock(&m_mutex);
    if (!statement || !*statement || m_openStatus == -1)
    {
        std::printf("ERROR :: Database not yet initialized");
        return false;
    }
    // Ids count from 1 on each connection, so statement 3 of another connection could match an id
    // here; comparing the pointers as well refuses it.
    auto it = m_statements.find((*statement)->getId());
    if (it == m_statements.end() || it.value() != *statement)
        return false;
    m_statements.erase(it);
    CDBStatement* done = *statement;
    *statement = nullptr;
    // Kept for the next use of the same text when it takes parameters (a text
    // with its values written in is seldom seen twice), prepared and rewinds
    // cleanly: a lookup then prepares each of its statements once.
    if (done->handle() && sqlite3_bind_parameter_count(done->handle()) > 0 && done->rewind() &&
        (m_idle.contains(done->sql()) || m_idle.size() < kStatementCacheSize))
    {
        // With 64 idle entries a new text is finalized instead, while a text already cached gets
        // one more entry.
        m_idle.insert(done->sql(), done);
        return true;
    }
    delete done;
    return true;
}

void CDBConnection::cleanUpStatements()
{
    if (m_openStatus == -1)
        return;
    qDeleteAll(m_statements);
    m_statements.clear();
}

void CDBConnection::finalizeIdle()
{
    qDeleteAll(m_idle);
    m_idle.clear();
}

void CDBConnection::shrinkMemory()
{
    if (m_openStatus == -1)
        return;
    // createStatement and deleteStatement each take m_mutex, which is not recursive, so the caller
    // must not hold it. This text has no parameters, so the statement is finalized and not cached.
    CDBStatement* statement = createStatement(QStringLiteral("PRAGMA shrink_memory"));
    if (!statement)
        return;
    if (!statement->execute())
        std::printf("Warning :: Failed to shrink memory");
    deleteStatement(&statement);
}

bool CDBConnection::cleanUpDB()
{
    if (m_openStatus == -1)
        return true;
    // sqlite3_close answers SQLITE_BUSY while a statement is unfinalized, so both sets go first.
    qDeleteAll(m_statements);
    m_statements.clear();
    finalizeIdle();
    const int rc = sqlite3_close(m_db);
    if (rc == SQLITE_OK)
    {
        m_db = nullptr;
        m_openStatus = -1;
        return true;
    }
    if (rc == SQLITE_BUSY)
        std::printf("Warning :: Sqlite database at %s is busy. Please try again.\n",
                    m_fileName.toLatin1().constData());
    else
        std::printf("ERROR %d :: %s\n", rc, sqlite3_errmsg(m_db));
    return false;
}

int CDBConnection::backupDB(const QString& path)
{
    if (path.isEmpty())
        return SQLITE_ERROR;
    sqlite3* target = nullptr;
    int rc = sqlite3_open(path.toUtf8().constData(), &target);
    if (rc == SQLITE_OK)
    {
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", m_db, "main");
        if (backup)
        {
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        // The backup calls leave their error in the target handle, so the result is read there,
        // also when sqlite3_backup_init gave null.
        rc = sqlite3_errcode(target);
    }
    sqlite3_close(target);
    return rc;
}

namespace
{
void printCounter(const char* label, int current, int highest)
{
    std::printf("%s :: pCurrent=%d , Max reached = %d\n", label, current, highest);
}
} // namespace

void CDBConnection::printSQLliteStatus()
{
    static const char* const labels[] = {
        "Memory used", "Pagecache used", "Pagecache overflow", "Scratch used", "Scratch overflow",
        "Malloc size", "Parser stack",   "Pagecache size",     "Scratch size", "Malloc count"};
    std::printf("SQLlite usage statistics\n");
    std::printf("---------------------------\n");
    for (int i = 0; i < 10; ++i)
    {
        int current = 0;
        int highest = 0;
        // The index is passed as SQLite's counter code, so the order of the labels must not
        // change; the last 0 leaves the high-water marks as they are.
        sqlite3_status(i, &current, &highest, 0);
        printCounter(labels[i], current, highest);
    }
}

void CDBConnection::printDBStatus()
{
    static const char* const labels[] = {
        "Lookaside used",      "Cache used",          "Schema overflow", "Statements used", "Lookaside hit",
        "Lookaside miss size", "Lookaside miss full", "Cache hit",       "Cache miss",      "Cache write"};
    if (m_openStatus == -1)
    {
        std::printf("Database not yet initialized");
        return;
    }
    std::printf("Database usage statistics for file %s\n", m_fileName.toLatin1().constData());
    std::printf("-----------------------------------------\n");
    for (int i = 0; i < 10; ++i)
    {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(m_db, i, &current, &highest, 0);
        printCounter(labels[i], current, highest);
    }
}

int CDBConnection::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}
