#ifndef WYN_LOGGER_H
#define WYN_LOGGER_H

// CLogger: the run log. It keeps open files by registered name and writes
// typed, dated, located entries; CLoggerPrivate holds the files, formats the
// entries and keeps the controller health-log buffers.

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class CAuditLogInterface;

class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit CLoggerPrivate(QObject* parent = nullptr);
    ~CLoggerPrivate() override;

    // The audit log, made on first need (see auditlogseam.h); owned.
    CAuditLogInterface* m_auditLog = nullptr;
    QHash<QString, QFile*> m_files;
    int m_columnWidth0 = 33;
    int m_columnWidth1 = 90;
    int m_format = 3;
    // "WYN Version: <build>" padded to 122 characters, then two line feeds.
    QString m_versionHeader;
    // Health-log buffers: code 1; codes 6 and 7; code 8.
    QByteArray m_componentBuffer;
    QByteArray m_serviceBuffer;
    QByteArray m_installerBuffer;
    bool m_noAuditLogReported = false;
    // The run log's lock (CLogger's), taken here around the buffers while a
    // hand-over runs outside it; null for a private part on its own.
    QMutex* m_guard = nullptr;

    // Health-log posts waiting for the one thread that posts (see
    // CLogger::postPending): an event, a buffer's hand-over past its size, or
    // every buffer at the end of a run.
    struct PendingPost
    {
        enum Kind
        {
            Event,
            HandOver,
            Everything
        } kind = Event;
        int code = 0;
        QString text;
        QString details;
        bool installEvent = false;
        int mode = 0;
        int target = 0;
    };
    QList<PendingPost> m_pendingPosts;
    bool m_posting = false;

    QStringList columnize(QString text, int width, bool boxed);
    void writeLogType1(QFile* file, QString typeTag, QDateTime when, QString location, QString extra,
                       QString message, int healthCode);
    void writeLogType2(QFile* file, QString typeTag, QDateTime when, QString location, QString extra,
                       QString message, int healthCode);
    void writeLogType3(QFile* file, QString typeTag, QDateTime when, QString location, QString extra,
                       QString message, int healthCode);
    void writetoBuffer(QString text, int healthCode);
    // Hand a buffer (every buffer) over to the audit log: its text is copied
    // under the guard, handed over without it, and what was handed over is
    // dropped from the buffer once the controller took it.
    void checkWriteToBlackbox(int healthCode);
    void logToBlackBox();
    void initializeAuditLogger();

    // Writes one entry whose time stamp is already formatted.
    void logStamped(const QString& logName, const QString& typeTag, const QString& stamp,
                    const QString& location, const QString& extra, const QString& message, int healthCode);

private:
    QByteArray* handOverBuffer(int healthCode);
    void handOver(QByteArray* buffer, int code, bool onlyPastThreshold);
    void writeLayout1(QFile* file, const QString& typeTag, const QString& stamp, const QString& location,
                      const QString& extra, const QString& message, int healthCode);
    void writeLayout2(QFile* file, const QString& typeTag, const QString& stamp, const QString& location,
                      const QString& extra, const QString& message, int healthCode);
    void writeLayout3(QFile* file, const QString& typeTag, const QString& stamp, const QString& location,
                      const QString& extra, const QString& message, int healthCode);
    // Writes one formatted entry to file and keeps it for the health log.
    void writeEntry(QFile* file, const QString& text, int healthCode);

    QString m_entryText;

public slots:
    void slot_addFile(QString name, QString title, QFile* file);
    void slot_logMessage(QString logName, QString typeTag, QDateTime when, QString location, QString extra,
                         QString message, int healthCode);
    void slot_close();
    void slot_removeFile(QString name);
};

class CLogger
{
public:
    enum LogType
    {
        INFO = 0,
        WARN = 1,
        ERROR = 2,
        DEBUG = 3
    };
    enum LogFormat
    {
        TABLE = 1,
        BLOCK = 2,
        LINE = 3
    };
    typedef int LogMode;

    CLogger();
    CLogger(QString name, CLogger::LogMode mode, bool showLocation, bool flag, CLogger::LogFormat format);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // A value from outside (the controller, the command line) for a log
    // entry: its control characters, line breaks included, as escapes
    // ("\n", "\r", "\t", "\x1b"), so that the entry stays one entry.
    static QString escapeControls(const QString& value);

    bool initialize();
    bool registerLogFile(QString name, QString title);
    void unregisterLogFile(QString name);
    void postLog(QString logName, CLogger::LogType type, QByteArray sourceFile, int line, QString message,
                 int healthCode, int format = 3);
    void postEventLog(QString text, int code, QString const& details, bool installEvent, int mode,
                      int target);
    void postLogsToKBX();

    static QString typeToString(CLogger::LogType type);
    void setDebugMode(bool on);
    bool getDebugMode() const;
    void setColumnLength(int index, int width);
    int getColumnLength(int index) const;
    void setLogFormat(CLogger::LogFormat format);
    CLogger::LogFormat getLogFormat() const;

    // The private part, for the entry point's own checks and for tests.
    CLoggerPrivate* privatePart() const { return m_private; }

private:
    // Posts what waits for the health log, in order, with the lock let go
    // around each call into the audit log (which reaches the controller
    // channel). One thread posts at a time: a post asked for meanwhile, on
    // that thread (a line the audit log logs) or another, is queued and
    // posted by it.
    void postPending();

    CLoggerPrivate* m_private = nullptr;
    QString m_name;
    // Kept as given; nothing in the logger depends on it.
    [[maybe_unused]] LogMode m_mode = 0;
    LogFormat m_format = LINE;
    int m_columnWidth0 = 33;
    int m_columnWidth1 = 90;
    bool m_debug = false;
    bool m_showLocation = true;
    [[maybe_unused]] bool m_flag = false;
    QMutex m_mutex{QMutex::Recursive};
};

#endif
