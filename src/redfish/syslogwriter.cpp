#include "syslogwriter.h"

#include <syslog.h>

namespace
{
CSysLogWriter s_default;
CSysLogWriter* s_current = &s_default;
// openlog keeps the pointer it is given, so the identifier must outlive it.
QByteArray s_ident;
} // namespace

void CSysLogWriter::open(const char* ident, int options, int facility)
{
    s_ident = QByteArray(ident ? ident : "");
    ::openlog(s_ident.constData(), options, facility);
}

bool CSysLogWriter::write(int priority, const QByteArray& message)
{
    // syslog(3) reports nothing back; handing it over is all we can know.
    ::syslog(priority, "%s", message.constData());
    return true;
}

void CSysLogWriter::close()
{
    ::closelog();
}

CSysLogWriter* CSysLogWriter::instance()
{
    return s_current;
}

void CSysLogWriter::setInstance(CSysLogWriter* writer)
{
    s_current = writer ? writer : &s_default;
}
