#ifndef WYN_DBCONNECTION_H
#define WYN_DBCONNECTION_H

// One open SQLite database file and the statements made on it.

#include <QHash>
#include <QMutex>
#include <QString>

struct sqlite3;
class CDBStatement;

class CDBConnection
{
public:
    CDBConnection();
    explicit CDBConnection(const QString& fileName);
    virtual ~CDBConnection();
    CDBConnection(const CDBConnection&) = delete;
    CDBConnection& operator=(const CDBConnection&) = delete;

    void setFileName(const QString& fileName) { m_fileName = fileName; }
    QString getFileName() const { return m_fileName; }
    bool initDB();
    bool isIntialized() const { return m_openStatus != -1; }
    sqlite3* getDatabaseHandle() const { return m_db; }

    CDBStatement* createStatement(const QString& sql);
    bool deleteStatement(CDBStatement** statement);
    void cleanUpStatements();
    void shrinkMemory();
    bool cleanUpDB();
    int backupDB(const QString& path);
    void printSQLliteStatus();
    void printDBStatus();

    // Rows changed by the last finished INSERT, UPDATE or DELETE on this handle.
    int changes() const;

private:
    QString m_fileName;
    sqlite3* m_db;
    QHash<int, CDBStatement*> m_statements;
    int m_lastId;
    int m_openStatus;
    QMutex m_mutex;
};

#endif
