#ifndef WYN_DBCONNECTIONPOOL_H
#define WYN_DBCONNECTIONPOOL_H

// The process-wide pool of idle connections to one database file.

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

class CDBConnection;

class CDBConnectionPool
{
public:
    static CDBConnectionPool* getInstance();
    virtual ~CDBConnectionPool();

    // Stores the file and sets it up; false (after printing) when the set-up failed.
    bool setFileName(const QString& fileName);
    QString getFileName() const { return m_fileName; }
    bool init();
    QSharedPointer<CDBConnection> popDBConnection();
    void pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard);
    void reset();
    int idleCount() const { return m_idle.size(); }

private:
    CDBConnectionPool();
    CDBConnectionPool(const CDBConnectionPool&) = delete;
    CDBConnectionPool& operator=(const CDBConnectionPool&) = delete;

    QList<QSharedPointer<CDBConnection>> m_idle;
    QString m_fileName;
    QMutex m_mutex;
};

#endif
