#include "terminalprompt.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
const char kTerminal[] = "/dev/tty";
const char kErase = 127;

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

// Line editing and echo off on fd while it lives, when fd is a terminal.
class CQuietTerminal
{
public:
    explicit CQuietTerminal(int fd) : m_fd(fd), m_isTerminal(::tcgetattr(fd, &m_saved) == 0)
    {
        if (!m_isTerminal)
            return;
        struct termios raw = m_saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    ~CQuietTerminal()
    {
        if (m_isTerminal)
            ::tcsetattr(m_fd, TCSANOW, &m_saved);
    }
    CQuietTerminal(const CQuietTerminal&) = delete;
    CQuietTerminal& operator=(const CQuietTerminal&) = delete;
    bool isTerminal() const { return m_isTerminal; }

private:
    int m_fd;
    struct termios m_saved;
    bool m_isTerminal;
};

// Asks on in (a terminal or standard input), showing on out. A terminal's
// Enter may arrive as a carriage return; a file's line ends only at "\n".
QString askOn(int in, int out, const QString& prompt, bool echo)
{
    fflush(stdout);
    // Echo goes off before the question is shown, so that an answer typed
    // ahead of it is never shown by the terminal itself.
    const CQuietTerminal quiet(in);
    const QByteArray question = prompt.toUtf8() + '\n';
    writeAll(out, question.constData(), size_t(question.size()));
    QByteArray line;
    for (;;)
    {
        char c = 0;
        const ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1 || c == '\n' || (c == '\r' && quiet.isTerminal()))
            break;
        if (c == kErase)
        {
            if (!line.isEmpty())
            {
                line.chop(1);
                if (echo)
                    writeAll(out, "\b \b", 3);
            }
            continue;
        }
        line.append(c);
        if (echo)
            writeAll(out, &c, 1);
    }
    writeAll(out, "\n", 1);
    return QString::fromUtf8(line);
}
} // namespace

QString CTerminalPrompt::ask(const QString& prompt, bool echo)
{
    const int fd = ::open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return askOn(STDIN_FILENO, STDOUT_FILENO, prompt, echo);
    const QString answer = askOn(fd, fd, prompt, echo);
    ::close(fd);
    return answer;
}
