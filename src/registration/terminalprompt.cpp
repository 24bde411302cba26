/*
 * Puts a question to the controlling terminal and collects the answer byte by byte, doing echo and
 * erasing by itself because the terminal's own line editing is switched off meanwhile. The saved
 * settings go back before the descriptor is closed, and the bytes are decoded as UTF-8 only once
 * the line is complete.
 */
#include "terminalprompt.h"

#include "global.h"

#include <QByteArray>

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
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}
} // namespace

QString CTerminalPrompt::ask(const QString& prompt, bool echo)
{
    const int fd = ::open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return CGlobal::getContentFromConsole(prompt, echo);

    // Text still buffered in stdout has to come out first, as the question bypasses that buffer.
    fflush(stdout);
    const QByteArray question = prompt.toUtf8() + '\n';
    writeAll(fd, question.constData(), size_t(question.size()));

    struct termios saved;
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal)
    {
        struct termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // read returns as soon as one byte is there, without a timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    QByteArray line;
    for (;;)
    {
        char c = 0;
        if (::read(fd, &c, 1) != 1 || c == '\n' || c == '\r')
            break;
        if (c == kErase)
        {
            // An erase on an empty line is swallowed, so the cursor never moves back past the
            // start of the answer.
            if (!line.isEmpty())
            {
                line.chop(1);
                if (echo)
                    writeAll(fd, "\b \b", 3);
            }
            continue;
        }
        line.append(c);
        if (echo)
            writeAll(fd, &c, 1);
    }
    writeAll(fd, "\n", 1);
    if (isTerminal)
        ::tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    return QString::fromUtf8(line);
}
