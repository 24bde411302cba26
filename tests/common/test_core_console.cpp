// Console input and output, run in a child process whose standard input and
// output are files the test controls.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "global.h"

namespace
{

// The two channels are kept apart so that a test can check the echo and the answer separately.
// Typing "secret" with echo off leaves just the prompt and line ends in shown, while result still
// holds the word.
struct ConsoleRun
{
    QByteArray shown;  // what went to standard output
    QByteArray result; // what the operation returned, as UTF-8
};

// Forks because the operation works on the process's own descriptors 0 and 1, which the test
// runner needs for itself. The child shares no memory with the parent after the fork, so the
// operation's answer travels back through a third file, read once waitpid has returned.
ConsoleRun runOnConsole(const QByteArray& typed, const std::function<QString()>& operation)
{
    QTemporaryDir dir;
    const QByteArray in = QFile::encodeName(dir.filePath("in"));
    const QByteArray out = QFile::encodeName(dir.filePath("out"));
    const QByteArray res = QFile::encodeName(dir.filePath("result"));
    {
        QFile f(dir.filePath("in"));
        f.open(QIODevice::WriteOnly);
        f.write(typed);
    }
    // Text still buffered here would be copied into the child by fork, and the child's own flush
    // would then write it into the out file and spoil shown.
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
    {
        // No controlling terminal: the prompt reads standard input.
        setsid();
        const int inFd = open(in.constData(), O_RDONLY);
        const int outFd = open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(inFd, 0);
        dup2(outFd, 1);
        const QByteArray result = operation().toUtf8();
        // _exit does not flush stdio buffers, so without this the printed text would be lost.
        fflush(stdout);
        const int resFd = open(res.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed write ends the child with 2, so the parent's status check reports it and an
        // empty result is not mistaken for an empty answer.
        if (write(resFd, result.constData(), static_cast<size_t>(result.size())) < 0)
            _exit(2);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ConsoleRun run;
    QFile o(dir.filePath("out"));
    o.open(QIODevice::ReadOnly);
    run.shown = o.readAll();
    QFile r(dir.filePath("result"));
    r.open(QIODevice::ReadOnly);
    run.result = r.readAll();
    return run;
}

} // namespace

TEST(CoreConsole, ReadingALine)
{
    // In the first case "ab" is echoed, the erase key (0x7f) answers with backspace, space,
    // backspace to wipe the "b", and "c" follows, giving "ac". The text after the line end is not
    // part of the answer. The literal is split after \x7f because "c" is a hex digit and would
    // otherwise join the escape.
    struct Case
    {
        const char* name;
        QByteArray typed;
        bool echo;
        QByteArray shown;
        QByteArray result;
    } const cases[] = {
        {"erase key removes and echoes the erase sequence",
         "ab\x7f"
         "c\nrest",
         true, "Enter:\nab\b \bc\n", "ac"},
        {"erase on an empty line does nothing", "\x7fx\n", true, "Enter:\nx\n", "x"},
        {"backspace is an ordinary character", "a\bb\n", true, "Enter:\na\bb\n", "a\bb"},
        {"input that ends without a line end", "abc", true, "Enter:\nabc\n", "abc"},
        {"no echo", "secret\n", false, "Enter:\n\n", "secret"},
        {"UTF-8 text", "gr\xc3\xbc\xc3\x9f\n", false, "Enter:\n\n", "gr\xc3\xbc\xc3\x9f"},
    };
    for (const Case& c : cases)
    {
        const bool echo = c.echo;
        const ConsoleRun run =
            runOnConsole(c.typed, [echo]() { return CGlobal::getContentFromConsole("Enter:", echo); });
        EXPECT_EQ(run.shown, c.shown) << c.name;
        EXPECT_EQ(run.result, c.result) << c.name;
    }
}

TEST(CoreConsole, PasswordPrompt)
{
    // An empty prompt brings up the default "Password: ", and the blanks around the typed text are
    // trimmed. With echo off, two line ends follow the prompt directly.
    ConsoleRun run = runOnConsole("  s3cret  \n", []() { return CGlobal::getPassword(""); });
    EXPECT_EQ(run.shown, "Password: \n\n");
    EXPECT_EQ(run.result, "s3cret");
    run = runOnConsole("k\n", []() { return CGlobal::getPassword("Key password:"); });
    EXPECT_EQ(run.shown, "Key password:\n\n");
}

TEST(CoreConsole, Printing)
{
    // The flag decides whether a line end follows. Text stops at an embedded NUL, so "hidden" does
    // not appear, and the user part of an address is masked up to the "@" even with a slash in the
    // password and an upper-case scheme.
    ConsoleRun run = runOnConsole("",
                                  []()
                                  {
                                      CGlobal::printOnConsole("prompt> ", false);
                                      CGlobal::printOnConsole(QString("cut") + QChar(0) + "hidden", true);
                                      CGlobal::printOnConsole(QString::fromUtf8("grüß"), true);
                                      CGlobal::printOnConsole("uri HTTPS://u:p/w@h/b.iso", true);
                                      return QString();
                                  });
    EXPECT_EQ(run.shown, "prompt> cut\ngr\xc3\xbc\xc3\x9f\nuri HTTPS://<********>h/b.iso\n");

    run = runOnConsole("",
                       []()
                       {
                           CGlobal::printOnConsoleT("stamped");
                           return QString();
                       });
    EXPECT_TRUE(QRegularExpression("^\\d{2}:\\d{2}:\\d{2}:\\d{3}::stamped\n$")
                    .match(QString::fromUtf8(run.shown))
                    .hasMatch())
        << run.shown.toStdString();
}

// The prompt on a real pseudo-terminal that is the process's controlling
// terminal while its standard input is a file: the answer is the one typed
// on the terminal, and with echo off nothing of it is shown there.
TEST(CoreConsole, PromptAsksTheControllingTerminal)
{
    QTemporaryDir dir;
    const QByteArray in = QFile::encodeName(dir.filePath("in"));
    const QByteArray res = QFile::encodeName(dir.filePath("result"));
    {
        QFile f(dir.filePath("in"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("from-stdin\n");
    }
    for (const bool echo : {false, true})
    {
        fflush(stdout);
        int master = -1;
        // forkpty starts the child in a new session with the pseudo-terminal as controlling
        // terminal and as descriptors 0, 1 and 2.
        const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // Just descriptor 0 is replaced, so "from-stdin" would turn up as the result if the
            // prompt read standard input.
            dup2(open(in.constData(), O_RDONLY), 0);
            const QByteArray result = CGlobal::getContentFromConsole("Typed:", echo).toUtf8();
            const int resFd = open(res.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (write(resFd, result.constData(), static_cast<size_t>(result.size())) < 0)
                _exit(2);
            _exit(0);
        }
        QByteArray shown;
        bool answered = false;
        for (;;)
        {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof buffer);
            // On Linux, reading the master fails once the child has closed its side, so an error
            // here is the normal end of the loop.
            if (n <= 0)
                break;
            shown.append(buffer, static_cast<int>(n));
            // The prompt may arrive in pieces, hence the search in everything gathered so far. The
            // flag keeps the answer to one, since shown goes on containing "Typed:".
            if (!answered && shown.contains("Typed:"))
            {
                answered = true;
                // The erase key removes the "e", so "Se", erase, "cret7" becomes "Scret7".
                const char typed[] = "Se\x7f"
                                     "cret7\r";
                ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QFile r(dir.filePath("result"));
        ASSERT_TRUE(r.open(QIODevice::ReadOnly));
        EXPECT_EQ(r.readAll(), QByteArray("Scret7")) << "echo " << echo;
        // Looks for "cret7" and not the whole answer, because with echo on the wiped "e" and its
        // erase sequence stand between "S" and the rest.
        EXPECT_EQ(shown.contains("cret7"), echo) << shown.toStdString();
    }
}
