#ifndef WYN_SYSLOGWRITER_H
#define WYN_SYSLOGWRITER_H

// The one door to the host's system log. On the host it is syslog(3); tests
// install a recorder in its place so they can see ident, facility, priority
// and message, and can make a write fail.

#include <QByteArray>

class CSysLogWriter
{
public:
    virtual ~CSysLogWriter() = default;
    virtual void open(const char* ident, int options, int facility);
    // True when the message was handed to the system log.
    virtual bool write(int priority, const QByteArray& message);
    virtual void close();

    // The process's writer: the syslog(3) one unless a test installed another
    // (the installer keeps ownership; null restores the default).
    static CSysLogWriter* instance();
    static void setInstance(CSysLogWriter* writer);
};

#endif
