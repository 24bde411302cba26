/*
 * Carries one SQL text through compiling, binding, stepping and reading, with m_status as the gate
 * between the stages. After init() it is SQLITE_OK, which binding and execute() require; execute()
 * already steps to the first row, so callers read that row before calling nextRow(). Column reads
 * need SQLITE_ROW. Once stepped, or after an error, the statement takes no new values until
 * rewind() sets the status back.
 */
#include "dbstatement.h"

#include "dbconnection.h"

#include <sqlite3.h>

#include <QThread>

#include <cstdio>
#include <random>

namespace
{
// Gives 0 to 249 ms, so that waiting processes do not retry in step. At the longest delay each
// time, 480 retries sleep 480 * 249 = 119520 ms, about two minutes.
int randomDelayMs()
{
    static thread_local std::minstd_rand rng(std::random_device{}());
    return int(rng() % 250);
}
} // namespace

CDBStatement::CDBStatement()
    : m_stmt(nullptr), m_connection(nullptr), m_id(0), m_status(0), m_columnCount(0), m_tail(nullptr)
{
}

CDBStatement::CDBStatement(const QString& sql, CDBConnection* connection)
    : m_text(sql), m_sql(sql.toUtf8()), m_stmt(nullptr), m_connection(connection), m_id(0), m_status(0),
      m_columnCount(0), m_tail(nullptr)
{
}

CDBStatement::~CDBStatement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

bool CDBStatement::init()
{
    sqlite3* db = m_connection ? m_connection->getDatabaseHandle() : nullptr;
    // The + 1 counts the terminating null, which spares SQLite a copy of the text. Only the first
    // statement in the text is compiled. A text that is empty or just a comment gives SQLITE_OK
    // with a null m_stmt, so other methods test both.
    m_status = sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size() + 1, &m_stmt, &m_tail);
    // Reading the schema waits out another process's exclusive lock as a step does.
    for (int tries = 0; (m_status == SQLITE_BUSY || m_status == SQLITE_LOCKED) && tries < kMaxBusyRetries;
         ++tries)
    {
        QThread::msleep(ulong(randomDelayMs()));
        m_status = sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size() + 1, &m_stmt, &m_tail);
    }
    return m_status == SQLITE_OK;
}

bool CDBStatement::rewind()
{
    if (!m_stmt)
        return false;
    // sqlite3_reset repeats the last step's error; the statement itself is
    // still sound, so a failed step does not keep it from being reused.
    sqlite3_reset(m_stmt);
    // sqlite3_reset keeps the bound values; without this the next user of a cached statement would
    // inherit them.
    if (sqlite3_clear_bindings(m_stmt) != SQLITE_OK)
        return false;
    m_status = SQLITE_OK;
    m_columnCount = 0;
    return true;
}

QString CDBStatement::getStatusMsg() const
{
    // The message belongs to the connection's latest call, not to this statement, so read it
    // before anything else uses the handle.
    sqlite3* db = m_connection ? m_connection->getDatabaseHandle() : nullptr;
    return QString::fromLatin1(sqlite3_errmsg(db));
}

void CDBStatement::printStatusMsg(const QString& prefix) const
{
    std::printf("%s Error %d :: %s\n", prefix.toLatin1().constData(), m_status,
                getStatusMsg().toLatin1().constData());
    std::fflush(stdout);
}

// True means the step worked, not that a row exists: an UPDATE or an empty SELECT ends in
// SQLITE_DONE with numColumns() at 0.
bool CDBStatement::execute()
{
    if (m_status != SQLITE_OK || !m_stmt)
    {
        std::printf("Error while executing the statement  %d :: %s\n", m_status,
                    getStatusMsg().toLatin1().constData());
        return false;
    }
    m_status = sqlite3_step(m_stmt);
    for (int tries = 0; (m_status == SQLITE_BUSY || m_status == SQLITE_LOCKED) && tries < kMaxBusyRetries;
         ++tries)
    {
        QThread::msleep(ulong(randomDelayMs()));
        // The reset ends the failed attempt but keeps the bindings, so the retry runs with the
        // same values.
        sqlite3_reset(m_stmt);
        m_status = sqlite3_step(m_stmt);
    }
    if (m_status == SQLITE_ROW)
    {
        m_columnCount = sqlite3_data_count(m_stmt);
        return true;
    }
    if (m_status == SQLITE_DONE || m_status == SQLITE_OK)
    {
        m_columnCount = 0;
        return true;
    }
    m_columnCount = 0;
    std::printf("Error while executing the statement  %d :: %s\n", m_status,
                getStatusMsg().toLatin1().constData());
    return false;
}

// False stands for both the end of the rows and an error; getStatus() tells them apart. A busy
// database is not retried here.
bool CDBStatement::nextRow()
{
    if ((m_status != SQLITE_ROW && m_status != SQLITE_OK) || !m_stmt)
        return false;
    m_status = sqlite3_step(m_stmt);
    if (m_status == SQLITE_ROW)
    {
        m_columnCount = sqlite3_data_count(m_stmt);
        return true;
    }
    m_columnCount = 0;
    if (m_status == SQLITE_DONE)
        return false;
    std::printf("Failed getting the next row %d :: %s\n", m_status, getStatusMsg().toLatin1().constData());
    return false;
}

bool CDBStatement::validRead(int column) const
{
    return m_stmt && m_status == SQLITE_ROW && column >= 0 && column < m_columnCount;
}

QString CDBStatement::columnName(int column) const
{
    if (!validRead(column))
        return QString("");
    return QString::fromLatin1(sqlite3_column_name(m_stmt, column));
}

int CDBStatement::columnType(int column) const
{
    return validRead(column) ? sqlite3_column_type(m_stmt, column) : 0;
}

int CDBStatement::columnIndex(const QString& name) const
{
    for (int i = 0; i < m_columnCount; ++i)
    {
        if (columnName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// ok tells whether the column could be read, not whether it held a value: SQL NULL gives 0 with ok
// true. Larger integers keep their low 32 bits, so 4294967297 reads as 1; use getInt64 for those.
int CDBStatement::getInt(int column, bool& ok) const
{
    ok = validRead(column);
    return ok ? sqlite3_column_int(m_stmt, column) : 0;
}

long long CDBStatement::getInt64(int column, bool& ok) const
{
    ok = validRead(column);
    return ok ? sqlite3_column_int64(m_stmt, column) : 0;
}

double CDBStatement::getDouble(int column, bool& ok) const
{
    ok = validRead(column);
    return ok ? sqlite3_column_double(m_stmt, column) : 0.0;
}

QString CDBStatement::getText(int column, bool& ok) const
{
    ok = validRead(column);
    if (!ok)
        return QString("");
    // The text call comes first because it may convert the value to UTF-8, and the byte count must
    // be that of the converted text.
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    if (!text)
        return QString("");
    return QString::fromUtf8(reinterpret_cast<const char*>(text), bytes);
}

QByteArray CDBStatement::getBLOB(int column, bool& ok) const
{
    ok = validRead(column);
    if (!ok)
        return QByteArray();
    // SQLite gives a null pointer for a zero-length blob as for NULL, so both return an empty
    // array with ok true.
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    return data ? QByteArray(static_cast<const char*>(data), bytes) : QByteArray();
}

// The name includes its prefix, as in ":id". Indexes start at 1, so 0 means not found.
int CDBStatement::bindParameterIndex(const QString& name) const
{
    if (m_status != SQLITE_OK || !m_stmt)
        return 0;
    return sqlite3_bind_parameter_index(m_stmt, name.toUtf8().constData());
}

// A failed bind, such as index 0, stays in m_status, so later binds and execute() fail too.
bool CDBStatement::bindInt(int index, int value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_int(m_stmt, index, value);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindInt64(int index, long long value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_int64(m_stmt, index, value);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindDouble(int index, double value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_double(m_stmt, index, value);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindText(int index, const char* text, int length)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    // A null pointer binds an empty string, not SQL NULL. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, which the QString overload needs because its buffer is gone on return.
    m_status = sqlite3_bind_text(m_stmt, index, text ? text : "", text ? length : 0, SQLITE_TRANSIENT);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindText(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return bindText(index, utf8.constData(), utf8.size());
}

bool CDBStatement::bindBLOB(int index, const void* data, int length)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    // Unlike bindText, null data binds SQL NULL.
    m_status = sqlite3_bind_blob(m_stmt, index, data, length, SQLITE_TRANSIENT);
    return m_status == SQLITE_OK;
}
