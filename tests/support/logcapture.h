// Sends the run log to a file of its own for a test's lifetime, so the test can look for the lines
// an operation wrote; the process logger and its file name are put back afterwards.
#ifndef WYN_TEST_LOGCAPTURE_H
#define WYN_TEST_LOGCAPTURE_H

#include <QString>

#include <memory>

class CLogger;

class CLogCapture
{
public:
    // path: the capture file; empty for one of this process's own under the temporary folder.
    // debug: DEBUG lines are written too.
    explicit CLogCapture(const QString& path = QString(), bool debug = false);
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    const QString& path() const { return m_path; }
    QString text() const;
    // True when the text holds the line as written, or as the run log wraps a long message.
    bool has(const QString& line) const;
    int count(const QString& line) const;

    // A whole message as the run log writes it: cut into trimmed pieces of 100 characters, one a
    // line.
    static QString wrapped(const QString& message);

private:
    QString m_path;
    std::unique_ptr<CLogger> m_logger;
    CLogger* m_oldLogger = nullptr;
    QString m_oldName;
};

#endif // WYN_TEST_LOGCAPTURE_H
