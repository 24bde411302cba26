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

    // A statement for sql: a cached one of the same text, rewound, when one is
    // idle, else a newly prepared one. deleteStatement hands it back: a
    // prepared statement with parameters goes to the idle cache (up to
    // kStatementCacheSize), any other is finalized.
    CDBStatement* createStatement(const QString& sql);
    bool deleteStatement(CDBStatement** statement);
    // Finalizes the statements still handed out.
    void cleanUpStatements();
    int cachedStatementCount() const { return m_idle.size(); }

    static constexpr int kStatementCacheSize = 64;
    void shrinkMemory();
    bool cleanUpDB();
    int backupDB(const QString& path);
    void printSQLliteStatus();
    void printDBStatus();

    // Rows changed by the last finished INSERT, UPDATE or DELETE on this handle.
    int changes() const;

private:
    void finalizeIdle();

    QString m_fileName;
    sqlite3* m_db;
    QHash<int, CDBStatement*> m_statements;
    // Idle prepared statements by their text.
    QMultiHash<QString, CDBStatement*> m_idle;
    int m_lastId;
    int m_openStatus;
    QMutex m_mutex;
};

#endif
