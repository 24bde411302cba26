#ifndef WYN_DBSTATEMENT_H
#define WYN_DBSTATEMENT_H

// One prepared SQLite statement, made and owned by a CDBConnection.

#include <QByteArray>
#include <QString>

struct sqlite3_stmt;
class CDBConnection;

class CDBStatement
{
public:
    CDBStatement();
    CDBStatement(const QString& sql, CDBConnection* connection);
    ~CDBStatement();
    CDBStatement(const CDBStatement&) = delete;
    CDBStatement& operator=(const CDBStatement&) = delete;

    bool init();
    bool execute();
    bool nextRow();
    int numColumns() const { return m_columnCount; }
    QString columnName(int column) const;
    int columnType(int column) const;

    int getInt(int column, bool& ok) const;
    long long getInt64(int column, bool& ok) const;
    double getDouble(int column, bool& ok) const;
    QString getText(int column, bool& ok) const;
    QByteArray getBLOB(int column, bool& ok) const;
    // Index of a column of the current row by its name; -1 when there is none.
    int columnIndex(const QString& name) const;

    int bindParameterIndex(const QString& name) const;
    bool bindInt(int index, int value);
    bool bindInt64(int index, long long value);
    bool bindDouble(int index, double value);
    bool bindText(int index, const char* text, int length);
    bool bindText(int index, const QString& text);
    bool bindBLOB(int index, const void* data, int length);

    int getStatus() const { return m_status; }
    QString getStatusMsg() const;
    void printStatusMsg(const QString& prefix) const;

    int getId() const { return m_id; }
    void setId(int id) { m_id = id; }
    sqlite3_stmt* handle() const { return m_stmt; }
    const QString& sql() const { return m_text; }
    // Makes the prepared statement ready for another use: reset, no bindings,
    // status OK. False when it cannot be used again.
    bool rewind();

    // Cap of the busy and locked retries of execute(): about a minute at 125 ms each.
    static const int kMaxBusyRetries = 480;

private:
    bool validRead(int column) const;

    QString m_text;
    QByteArray m_sql;
    sqlite3_stmt* m_stmt;
    CDBConnection* m_connection;
    int m_id;
    int m_status;
    int m_columnCount;
    const char* m_tail;
};

#endif
