#include "dbconnectionpool.h"

#include "dbconnection.h"
#include "dbstatement.h"

#include <QMutexLocker>

#include <cstdio>

CDBConnectionPool::CDBConnectionPool() {}

CDBConnectionPool::~CDBConnectionPool() {}

CDBConnectionPool* CDBConnectionPool::getInstance()
{
    static CDBConnectionPool pool;
    return &pool;
}

bool CDBConnectionPool::setFileName(const QString& fileName)
{
    m_fileName = fileName;
    if (init())
        return true;
    std::printf("Failed to enable WAL journal mode\n");
    return false;
}

namespace
{
bool runPragma(QSharedPointer<CDBConnection>& connection, const char* sql)
{
    CDBStatement* statement = connection->createStatement(QString::fromLatin1(sql));
    if (!statement)
        return false;
    const bool ok = statement->execute();
    connection->deleteStatement(&statement);
    return ok;
}
} // namespace

bool CDBConnectionPool::init()
{
    // Set up on a connection of its own, which closes again: the journal mode stays
    // with the file, the cache size with that connection only.
    QSharedPointer<CDBConnection> connection = popDBConnection();
    if (!connection)
        return false;
    return runPragma(connection, "PRAGMA journal_mode = DELETE") &&
           runPragma(connection, "PRAGMA journal_mode") &&
           runPragma(connection, "PRAGMA cache_size = 10000") && runPragma(connection, "PRAGMA cache_size");
}

QSharedPointer<CDBConnection> CDBConnectionPool::popDBConnection()
{
    QMutexLocker lock(&m_mutex);
    if (m_idle.isEmpty())
    {
        QSharedPointer<CDBConnection> connection(new CDBConnection(m_fileName));
        connection->initDB();
        return connection;
    }
    return m_idle.takeFirst();
}

void CDBConnectionPool::pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard)
{
    if (discard || !connection)
        return;
    QMutexLocker lock(&m_mutex);
    // The connection keeps its cache of prepared statements and its page
    // cache for the next user; memory is given back when it closes.
    connection->cleanUpStatements();
    m_idle.append(connection);
}

void CDBConnectionPool::reset()
{
    m_fileName.clear();
    m_idle.clear();
}
