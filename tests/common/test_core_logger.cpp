// The run log: entry layouts, banner, file choice and rotation, and the
// controller health-log buffers and their hand-over.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <ctime>
#include <thread>

#include "test_core_support.h"

namespace
{

// Checks the run log at two levels. Layout tests call the private writer directly, write one entry
// into a temporary file and compare its bytes; the other tests mostly set up a CRunLogFixture,
// post through the global logger and read back the log file it names. Health-log tests also look
// into the private part's buffers and install a fake audit log through a factory, which records
// what is handed over and in which order. The logger, its path and the hand-over hooks are global
// state, so the fixture has to stand before a test posts, and settings a test changes itself are
// put back at its end.
const QDateTime kFixedTime(QDate(2026, 3, 5), QTime(13, 7, 9, 45));
// The hour is on the twelve-hour clock and the milliseconds take three digits: 13:07:09 with 45 ms
// reads 01:07:09:045 pm.
const char* const kFixedTimeText = "Mar-05-2026 01:07:09:045 pm";

// Opened without text mode, so the comparisons see line ends just as the logger wrote them.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Writes one entry with the given layout into a fresh file and returns its bytes.
QByteArray entryBytes(int layout, const QString& tag, const QString& location, const QString& extra,
                      const QString& message)
{
    // The folder and the file in it go away when this function returns, so the result has to be a
    // copy of the bytes and not a path.
    QTemporaryDir dir;
    QFile file(dir.filePath("entry.log"));
    file.open(QIODevice::WriteOnly);
    CLoggerPrivate p;
    // A layout other than 1 or 2 falls through to the third writer, the one-line form most tests
    // use.
    if (layout == 1)
        p.writeLogType1(&file, tag, kFixedTime, location, extra, message, 0);
    else if (layout == 2)
        p.writeLogType2(&file, tag, kFixedTime, location, extra, message, 0);
    else
        p.writeLogType3(&file, tag, kFixedTime, location, extra, message, 0);
    // Closing flushes what QFile still buffers; readAll opens the path a second time and could
    // otherwise miss the end of the entry.
    file.close();
    return readAll(file.fileName());
}

} // namespace

TEST(CoreLogger, LineLayoutIsExact)
{
    const QString head = QString("[INFO] :: %1 :: [global.cpp:1234] :: ").arg(kFixedTimeText);
    // These build the cutting case: one space, 99 a, 99 b, one space and 50 c make 250 characters.
    // The first piece of 100 begins with the space and the second ends with it, so after trimming
    // the lines hold 99, 99 and 50 characters.
    const QString a100 = QString(100, 'a');
    const QString b100 = QString(100, 'b');
    struct Case
    {
        const char* name;
        QString message;
        QString expected;
    } const cases[] = {
        {"empty message", "", head + "\n\n"},
        {"plain", "hello", head + "hello\n\n"},
        {"double line feed keeps an empty piece", "before\n\nafter", head + "before\n\nafter\n\n"},
        {"250 characters cut 100/100/50 and trimmed",
         " " + a100.mid(1) + b100.left(99) + " " + QString(50, 'c'),
         head + a100.mid(1) + "\n" + b100.left(99) + "\n" + QString(50, 'c') + "\n\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(entryBytes(3, "[INFO]", "global.cpp:1234", QString(), c.message), c.expected.toUtf8())
            << c.name;
    }
    // No location block without a location; the extra text gets its own separator.
    EXPECT_EQ(entryBytes(3, "[WARN]", QString(), QString(), "m"),
              QString("[WARN] :: %1 :: m\n\n").arg(kFixedTimeText).toUtf8());
    EXPECT_EQ(entryBytes(3, "[WARN]", "x.cpp:1", "extra", "m"),
              QString("[WARN] :: %1 :: [x.cpp:1] :: extra :: m\n\n").arg(kFixedTimeText).toUtf8());
}

TEST(CoreLogger, BlockAndTableLayouts)
{
    // In this layout the message stands below its own heading and keeps its line break; two spaces
    // separate the location from the extra text.
    EXPECT_EQ(entryBytes(2, "[ERROR]", "a.cpp:2", "x", "one\ntwo"),
              QString("[ERROR] %1 a.cpp:2  x\n-- Message --\none\ntwo\n\n").arg(kFixedTimeText).toUtf8());

    const QString table = QString::fromUtf8(entryBytes(1, "[INFO]", "a.cpp:2", QString(), "hi"));
    const QStringList rows = table.split('\n');
    // Four left cells (tag, time, location, empty extra) beside one message cell, then the rule.
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0], "| " + QString("[INFO]").leftJustified(29) + " |" + "| " +
                           QString("hi").leftJustified(86) + " |");
    EXPECT_EQ(rows[1],
              "| " + QString(kFixedTimeText).leftJustified(29) + " |" + "| " + QString(86, ' ') + " |");
    // The extra text is empty here, yet its cell still takes a row. The message has run out after
    // row 0, so both sides are blanks padded to the full cell width.
    EXPECT_EQ(rows[3], "| " + QString(29, ' ') + " |" + "| " + QString(86, ' ') + " |");
    // The rule is as wide as a row: 2 + 29 + 2 = 33 for the left cell and 2 + 86 + 2 = 90 for the
    // message cell, 123 together.
    EXPECT_EQ(rows[4], QString(123, '='));
    EXPECT_EQ(rows[5], "");
}

TEST(CoreLogger, ColumnizeBoxedAndPlain)
{
    CLoggerPrivate p;
    // The width counts the box: of 8 characters, 4 go to the borders and their spaces, so the text
    // is cut every 4. An empty text still gives one blank row, and without a box the whole width
    // is left to the text.
    EXPECT_EQ(p.columnize("abcdefgh", 8, true), QStringList({"| abcd |", "| efgh |"}));
    EXPECT_EQ(p.columnize("", 8, true), QStringList({"|      |"}));
    EXPECT_EQ(p.columnize("ab\n\ncd", 4, false), QStringList({"ab", "", "cd"}));
}

// The time stamp is written by hand; it must read as Qt's English formatting does.
TEST(CoreLogger, TimeStampsReadAsTheEnglishLocaleWritesThem)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The times sit on the edges of the twelve-hour clock and of the padding: hour 0 must read 12
    // am, hour 12 reads 12 pm, hour 23 reads 11 pm, and 7 ms must come out as 007.
    const QDateTime cases[] = {
        QDateTime(QDate(2026, 1, 1), QTime(0, 0, 0, 0)),
        QDateTime(QDate(2026, 2, 9), QTime(0, 59, 59, 999)),
        QDateTime(QDate(2026, 6, 30), QTime(11, 59, 5, 7)),
        QDateTime(QDate(2026, 7, 4), QTime(12, 0, 0, 0)),
        QDateTime(QDate(2026, 12, 31), QTime(23, 9, 1, 10)),
        QDateTime(QDate(1999, 9, 19), QTime(13, 7, 9, 45)),
    };
    for (const QDateTime& when : cases)
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("entry.log"));
        file.open(QIODevice::WriteOnly);
        CLoggerPrivate p;
        p.writeLogType3(&file, "[INFO]", when, QString(), QString(), "m", 0);
        file.close();
        // The locale is named outright, so the expected text does not depend on the language
        // settings of the machine running the test.
        const QString expected = english.toString(when, "MMM-dd-yyyy hh:mm:ss:zzz ap");
        EXPECT_EQ(readAll(file.fileName()), ("[INFO] :: " + expected + " :: m\n\n").toUtf8())
            << expected.toStdString();
    }
}

// The zone is loaded when the run log opens a file: entries follow the zone
// in force then, and a reopened file picks up a changed one.
TEST(CoreLogger, EntriesCarryTheLocalTimeOfTheZoneLoadedAtOpening)
{
    const QByteArray savedZone = qgetenv("TZ");
    // qgetenv gives an empty array both for an unset variable and for an empty one; this flag
    // tells them apart when the zone is restored.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    QTemporaryDir dir;
    const QString path = dir.filePath("zone.log");
    const QRegularExpression stamp(
        "\\] :: ([A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}):\\d{3} ([ap]m) :: \\[z.cpp:1\\] :: tick");
    // Every case writes to the same path, so the last match is taken and entries of earlier cases
    // cannot be mistaken for the new one. The captures leave the milliseconds out, and am or pm is
    // put in upper case to suit the AP of the parse format.
    const auto lastStamp = [&]
    {
        QRegularExpressionMatchIterator it = stamp.globalMatch(QString::fromUtf8(readAll(path)));
        QRegularExpressionMatch last;
        while (it.hasNext())
            last = it.next();
        return QLocale(QLocale::English, QLocale::UnitedStates)
            .toDateTime(last.captured(1) + " " + last.captured(2).toUpper(), "MMM-dd-yyyy hh:mm:ss AP");
    };
    struct Case
    {
        const char* zone;
        // Seconds to add to UTC. POSIX zone strings count the other way, positive to the west:
        // XYZ-5:30 is 5.5 hours ahead of UTC, or 19800 seconds, and ABC+7 is 25200 seconds behind.
        int offsetSecs;
    } const cases[] = {{"UTC0", 0}, {"XYZ-5:30", 5 * 3600 + 1800}, {"ABC+7", -7 * 3600}};
    CLogger log;
    ASSERT_TRUE(log.initialize());
    for (const Case& c : cases)
    {
        qputenv("TZ", c.zone);
        // A name that is already registered is refused, so the file must be released before it can
        // be opened again under the new zone. In the first round the name is not registered yet
        // and the call has nothing to release.
        log.unregisterLogFile(path);
        ASSERT_TRUE(log.registerLogFile(path, "Zone"));
        log.postLog(path, CLogger::INFO, "z.cpp", 1, "tick", 0, 3);
        const QDateTime written = lastStamp();
        ASSERT_TRUE(written.isValid()) << c.zone;
        const QDateTime expected = QDateTime::currentDateTimeUtc().addSecs(c.offsetSecs);
        // Both wall-clock readings are labelled UTC, so their difference is plain seconds and no
        // zone is applied again. The 10 seconds allow for the time between writing the entry and
        // reading the clock here.
        const QDateTime asUtc(written.date(), written.time(), Qt::UTC);
        EXPECT_LE(qAbs(asUtc.secsTo(QDateTime(expected.date(), expected.time(), Qt::UTC))), 10) << c.zone;
    }
    if (hadZone)
        qputenv("TZ", savedZone);
    else
        qunsetenv("TZ");
    // Changing the variable alone does not reload the C library's zone; without this call, later
    // tests in the process could still run with the last case's zone.
    tzset();
}

TEST(CoreLogger, BannerAndEntryThroughTheRunLog)
{
    CRunLogFixture run;
    ASSERT_TRUE(CGlobal::gp_logger);
    EXPECT_EQ(CGlobal::g_gLogFilepath, QDir(run.workDir()).absoluteFilePath("wyn_1.log"));
    // The path is given with folders on purpose: the entry below must show just the file name, as
    // [global.cpp:77].
    CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, "../common/src/global.cpp", 77,
                                "first", 0, 3);

    const QString text = run.logText();
    const QString stars = QString(123, '*');
    const QRegularExpression time("[A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} [ap]m");
    const QStringList lines = text.split('\n');
    // Five banner lines, the entry and two empty pieces make 8. The check stops the test before
    // the indexing below could run past the list.
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines[0], stars);
    EXPECT_EQ(lines[1], QString("*          WYN Log").leftJustified(122) + "*");
    // The stamp is 27 characters long: the star, 10 spaces, the stamp and 84 spaces make 122, and
    // the closing star brings the line to 123 like the others.
    EXPECT_TRUE(
        QRegularExpression("^\\*          " + time.pattern() + " {84}\\*$").match(lines[2]).hasMatch())
        << lines[2].toStdString();
    EXPECT_EQ(lines[3],
              QString("*          WYN Version: 2.7.1.0.\"13\".exported.x64").leftJustified(122) + "*");
    EXPECT_EQ(lines[4], stars);
    EXPECT_TRUE(QRegularExpression("^\\[INFO\\] :: " + time.pattern() + " :: \\[global.cpp:77\\] :: first$")
                    .match(lines[5])
                    .hasMatch())
        << lines[5].toStdString();
    // The entry ends in two line feeds, which split turns into these two empty pieces.
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "");
}

TEST(CoreLogger, ControlCharactersInAMessageAreEscaped)
{
    CRunLogFixture run;
    ASSERT_TRUE(CGlobal::gp_logger);
    struct Case
    {
        const char* name;
        // The first two cases pass a value through escapeControls, which turns even a line feed
        // into a backslash and an n. postLog must then leave that backslash as it is, or the text
        // would be escaped twice.
        QString message;
        QString shown; // the entry's message piece
    } const cases[] = {
        // An outside value, escaped for its entry.
        {"line feed inside a value", CLogger::escapeControls("name=a\n[ERROR] :: forged"),
         "name=a\\n[ERROR] :: forged"},
        {"carriage return and tab in a value", CLogger::escapeControls("a\rb\tc"), "a\\rb\\tc"},
        // Whatever a message holds: only its own line breaks and tabs stay.
        {"carriage return in a message", "a\rb", "a\\rb"},
        {"escape, bell and delete", QString("x") + QChar(0x1b) + "[2J" + QChar(7) + QChar(0x7f),
         "x\\x1b[2J\\x07\\x7f"},
        {"plain text is kept", "plain = text", "plain = text"},
    };
    // Posted in table order, because the entries found in the log are matched to the cases by
    // index.
    for (const Case& c : cases)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, "a.cpp", 1, c.message, 0, 3);
    const QStringList lines = run.logText().split('\n');
    QStringList entries;
    for (const QString& line : lines)
    {
        // This marker is 17 characters long, 4 + 9 + 4, which is the offset used to reach the
        // message behind it.
        const int at = line.indexOf(" :: [a.cpp:1] :: ");
        if (at >= 0)
            entries << line.mid(at + 17);
        // No line of the log starts with text of a message.
        EXPECT_FALSE(line.startsWith("[ERROR] :: forged")) << line.toStdString();
    }
    ASSERT_EQ(entries.size(), int(sizeof cases / sizeof cases[0]));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(entries[int(i)], cases[i].shown) << cases[i].name;
}

TEST(CoreLogger, WhatIsDroppedAndWhatIsKept)
{
    CRunLogFixture run;
    CLogger* log = CGlobal::gp_logger;
    const QByteArray before = run.logBytes();

    log->postLog(CGlobal::g_gLogFilepath, CLogger::DEBUG, "x.cpp", 1, "hidden", 0, 3);
    log->postLog("/not/registered.log", CLogger::ERROR, "x.cpp", 1, "lost", 0, 3);
    EXPECT_EQ(run.logBytes(), before) << "DEBUG is off at start; unregistered names change nothing";
    // An ERROR with code 0 normally goes into the service buffer, so an empty buffer shows that an
    // entry for an unregistered name is dropped before the buffering as well as before the file.
    EXPECT_TRUE(run.privatePart()->m_serviceBuffer.isEmpty());

    log->setDebugMode(true);
    log->postLog(CGlobal::g_gLogFilepath, CLogger::DEBUG, "x.cpp", 1, "shown", 0, 3);
    EXPECT_TRUE(run.logText().contains("[DEBUG] :: "));
    EXPECT_TRUE(run.logText().contains(":: [x.cpp:1] :: shown\n"));

    // 9 matches no log type; such a value gets a fixed text.
    EXPECT_EQ(CLogger::typeToString(static_cast<CLogger::LogType>(9)), "UNKNOWN");

    // Registering the same name twice is refused; an empty name too.
    EXPECT_FALSE(log->registerLogFile(CGlobal::g_gLogFilepath, "again"));
    EXPECT_FALSE(log->registerLogFile("", "x"));
    CLogger bare;
    EXPECT_FALSE(bare.registerLogFile("/tmp/never.log", "x")) << "no private part before initialize()";

    // After unregistering, entries for the name are dropped.
    log->unregisterLogFile(CGlobal::g_gLogFilepath);
    const QByteArray closed = run.logBytes();
    log->postLog(CGlobal::g_gLogFilepath, CLogger::ERROR, "x.cpp", 1, "after close", 0, 3);
    EXPECT_EQ(run.logBytes(), closed);
}

TEST(CoreLogger, EntriesOfTwoThreadsNeverInterleave)
{
    CRunLogFixture run;
    // At 300 characters each message is written as three lines of 100, so a lock that covered
    // single lines and not the whole entry would let the other thread's lines in between.
    const QString a = QString(300, 'a');
    const QString b = QString(300, 'b');
    auto writer = [](const QString& message)
    {
        for (int i = 0; i < 200; ++i)
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, "t.cpp", 1, message, 0, 3);
    };
    std::thread first(writer, a);
    std::thread second(writer, b);
    first.join();
    second.join();
    const QString text = run.logText();
    const QString entryA =
        " :: " + QString(100, 'a') + "\n" + QString(100, 'a') + "\n" + QString(100, 'a') + "\n\n";
    const QString entryB =
        " :: " + QString(100, 'b') + "\n" + QString(100, 'b') + "\n" + QString(100, 'b') + "\n\n";
    // The expected text runs from the separator to the closing blank line, so an entry split by
    // the other thread is not counted and the total falls below 200.
    EXPECT_EQ(text.count(entryA), 200);
    EXPECT_EQ(text.count(entryB), 200);
}

// ---------------------------------------------------------------- file choice and rotation

TEST(CoreLogger, FileChoiceAndRotation)
{
    // The sizes sit on the limit: a file of 9,999,999 bytes is still appended to, while one of
    // 10,000,000 counts as full and the next number is chosen. With 9 and 10 present the answer is
    // 11, although as text "9" sorts after "10".
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, qint64>> files; // existing files and sizes
        const char* base;
        const char* chosen;
        // What is in the folder after the call. The chosen file is not created by it: when
        // wyn_2.log is full the answer is wyn_3.log, yet just wyn_2.log remains, since the full
        // file is kept and the lower numbers are deleted.
        std::vector<const char*> remaining;
    } const cases[] = {
        {"empty folder", {}, "wyn", "wyn_1.log", {}},
        {"highest not full: append",
         {{"wyn_1.log", 5000000}, {"wyn_2.log", 9999999}},
         "wyn",
         "wyn_2.log",
         {"wyn_1.log", "wyn_2.log"}},
        {"highest full: next number, older deleted",
         {{"wyn_1.log", 5000000}, {"wyn_2.log", 10000000}},
         "wyn",
         "wyn_3.log",
         {"wyn_2.log"}},
        {"numbers compare as numbers",
         {{"wyn_9.log", 10}, {"wyn_10.log", 10000000}},
         "wyn",
         "wyn_11.log",
         {"wyn_10.log"}},
        {"service logs are separate",
         {{"wynservice_4.log", 10000000}},
         "wyn",
         "wyn_1.log",
         {"wynservice_4.log"}},
        {"service rotation",
         {{"wynservice_4.log", 10000000}, {"wyn_7.log", 1}},
         "wynservice",
         "wynservice_5.log",
         {"wyn_7.log", "wynservice_4.log"}},
        {"names without a number take no part",
         {{"wyn_x.log", 10000000}, {"wyn_1.log", 10000000}},
         "wyn",
         "wyn_2.log",
         {"wyn_1.log", "wyn_x.log"}},
    };
    for (const Case& c : cases)
    {
        QTemporaryDir dir;
        for (const auto& f : c.files)
        {
            QFile file(dir.filePath(f.first));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Gives the file its length without the test having to write 10,000,000 bytes.
            ASSERT_TRUE(file.resize(f.second));
        }
        EXPECT_EQ(CGlobal::getLogFileNameAndDoCleanup(dir.path(), c.base),
                  QDir(dir.path()).absoluteFilePath(c.chosen))
            << c.name;
        QStringList expected;
        for (const char* r : c.remaining)
            expected << r;
        expected.sort();
        QStringList actual = QDir(dir.path()).entryList(QDir::Files);
        actual.sort();
        EXPECT_EQ(actual, expected) << c.name;
    }
    // A folder that does not exist is treated like an empty one: the name with number 1 comes back
    // and no error is raised.
    EXPECT_EQ(CGlobal::getLogFileNameAndDoCleanup("/nonexistent/folder", "wyn"),
              "/nonexistent/folder/wyn_1.log");
}

TEST(CoreLogger, RecreatingTheRunLogAppendsToTheSameFile)
{
    CRunLogFixture run("wynservice");
    const QString first = CGlobal::g_gLogFilepath;
    EXPECT_TRUE(first.endsWith("/wynservice_1.log"));
    CGlobal::unInitializeWYNLogger();
    EXPECT_EQ(CGlobal::gp_logger, nullptr);
    CGlobal::initializeWYNLogger("wynservice");
    EXPECT_EQ(CGlobal::g_gLogFilepath, first);
    // One banner from the fixture and one from the second start: the file was far from full, so it
    // was chosen again and appended to, not emptied.
    EXPECT_EQ(run.logText().count("*          WYN Log"), 2);
}

// ---------------------------------------------------------------- health-log buffers

namespace
{

QByteArray versionHeader()
{
    // 122 padded characters and two line feeds give 124 bytes, the figure the size calculations in
    // the hand-over test build on.
    return QByteArray("WYN Version: 2.7.1.0.\"13\".exported.x64").leftJustified(122, ' ') + "\n\n";
}

// Installs a factory handing out one fake audit log, owned by the run log.
CFakeAuditLog* installFake(bool ready = true)
{
    CFakeAuditLog* fake = new CFakeAuditLog;
    fake->ready = ready;
    // Captured by value, so the mutable lambda carries its own copy from call to call. A second
    // request gets a new object; giving out the same pointer twice would leave it with two owners.
    bool handedOut = false;
    setAuditLogFactory(
        [fake, handedOut]() mutable -> CAuditLogInterface*
        {
            if (handedOut)
                return new CFakeAuditLog;
            handedOut = true;
            return fake;
        });
    return fake;
}

void post(CLogger::LogType type, const QString& message, int code)
{
    CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, type, "h.cpp", 5, message, code, 3);
}

} // namespace

TEST(CoreHealthLog, EntriesLandInTheBufferOfTheirCode)
{
    CRunLogFixture run;
    CLoggerPrivate* p = run.privatePart();
    EXPECT_EQ(versionHeader().size(), 124);
    EXPECT_EQ(p->m_versionHeader.toUtf8(), versionHeader());

    post(CLogger::INFO, "info zero", 0);
    post(CLogger::INFO, "codes 2 to 5 and 9", 2);
    post(CLogger::INFO, "x", 3);
    post(CLogger::INFO, "x", 4);
    post(CLogger::INFO, "x", 5);
    post(CLogger::INFO, "x", 9);
    EXPECT_TRUE(p->m_componentBuffer.isEmpty());
    EXPECT_TRUE(p->m_serviceBuffer.isEmpty());
    EXPECT_TRUE(p->m_installerBuffer.isEmpty());

    // Code 0 is judged by the type as well: the INFO entry above stayed out of the buffers, while
    // this ERROR goes to the service buffer, where code 6 goes too. Code 1 feeds the component
    // buffer and code 8 the installer buffer.
    post(CLogger::ERROR, "error zero", 0);
    post(CLogger::INFO, "on demand", 6);
    post(CLogger::WARN, "component", 1);
    post(CLogger::INFO, "installer", 8);

    // Each buffer starts with the version header, followed by the entries exactly as written.
    const QByteArray log = run.logBytes();
    auto entry = [&log](const char* message)
    {
        // Cuts one whole entry out of the log: find the message with its blank line, step back to
        // the blank line that ends the entry before, and take everything between. This works as
        // long as the messages themselves hold no blank line.
        const int end = log.indexOf(QByteArray(message) + "\n\n");
        const int start = log.lastIndexOf("\n\n", end) + 2;
        return log.mid(start, end + static_cast<int>(strlen(message)) + 2 - start);
    };
    EXPECT_EQ(p->m_serviceBuffer, versionHeader() + entry("error zero") + entry("on demand"));
    EXPECT_EQ(p->m_componentBuffer, versionHeader() + entry("component"));
    EXPECT_EQ(p->m_installerBuffer, versionHeader() + entry("installer"));
    EXPECT_TRUE(p->m_componentBuffer.contains("[WARN] :: "));
}

TEST(CoreHealthLog, HandOverPastOneKibibyte)
{
    CRunLogFixture run;
    CFakeAuditLog* fake = installFake();
    CGlobal::gp_logger->postLogsToKBX(); // makes the audit log; nothing to send yet
    CLoggerPrivate* p = run.privatePart();
    ASSERT_EQ(p->m_auditLog, fake);
    EXPECT_TRUE(fake->handedOver.empty());

    p->writetoBuffer(QString(900, 'x'), 7); // 124 + 900 = 1024 bytes
    p->checkWriteToBlackbox(7);
    EXPECT_TRUE(fake->handedOver.empty()) << "exactly 1,024 bytes stay";
    // This byte makes 1,025, the first size past the limit, so the next check hands the buffer
    // over.
    p->writetoBuffer("y", 7);
    p->checkWriteToBlackbox(7);
    ASSERT_EQ(fake->handedOver.size(), 1u);
    EXPECT_EQ(fake->handedOver[0].second, 7);
    EXPECT_EQ(fake->handedOver[0].first.toUtf8(), versionHeader() + QByteArray(900, 'x') + "y");
    EXPECT_TRUE(p->m_serviceBuffer.isEmpty());

    // After a hand-over the next entry starts with the header again.
    p->writetoBuffer("z", 7);
    EXPECT_EQ(p->m_serviceBuffer, versionHeader() + "z");

    // Code 6 fills the service buffer but starts no hand-over.
    p->writetoBuffer(QString(2000, 's'), 6);
    p->checkWriteToBlackbox(6);
    EXPECT_EQ(fake->handedOver.size(), 1u);
}

TEST(CoreHealthLog, RefusedHandOverKeepsTheTextAndRetries)
{
    CRunLogFixture run;
    CFakeAuditLog* fake = installFake();
    fake->accept = false;
    CGlobal::gp_logger->postLogsToKBX();
    // Header and message together pass 1,024 bytes, so this single post starts a hand-over. The
    // fake records the refused attempt too, which is why one call is expected.
    const QString big(1100, 'e');
    post(CLogger::ERROR, big, 0);
    ASSERT_EQ(fake->handedOver.size(), 1u);
    const QByteArray kept = run.privatePart()->m_serviceBuffer;
    EXPECT_EQ(fake->handedOver[0].first.toUtf8(), kept);

    fake->accept = true;
    // A short entry is enough for the second attempt, because the refused text is still in the
    // buffer and keeps it above the limit.
    post(CLogger::ERROR, "next", 0);
    ASSERT_EQ(fake->handedOver.size(), 2u);
    EXPECT_TRUE(fake->handedOver[1].first.toUtf8().startsWith(kept)) << "resent with what was added since";
    EXPECT_TRUE(fake->handedOver[1].first.contains("next"));
    EXPECT_TRUE(run.privatePart()->m_serviceBuffer.isEmpty());
    // The hand-over's own lines (code 0) are in the run log but never buffered.
    EXPECT_TRUE(run.logText().contains("The return code from Vaviveda is: 1"));
}

TEST(CoreHealthLog, EndOfRunHandsEveryBufferOverInOrder)
{
    CRunLogFixture run;
    // Posted in the order 8, 1, 7 but expected as 1, 7, 8: the end of the run has a fixed order of
    // its own. Each buffer stays below the limit, so nothing asks for a hand-over earlier.
    post(CLogger::INFO, "installer", 8);
    post(CLogger::INFO, "component", 1);
    post(CLogger::INFO, "service", 7);
    CFakeAuditLog* fake = installFake();
    CGlobal::gp_logger->postLogsToKBX();
    ASSERT_EQ(fake->handedOver.size(), 3u);
    EXPECT_EQ(fake->handedOver[0].second, 1);
    EXPECT_EQ(fake->handedOver[1].second, 7);
    EXPECT_EQ(fake->handedOver[2].second, 8);
    EXPECT_TRUE(fake->handedOver[0].first.contains("component"));
    EXPECT_TRUE(run.privatePart()->m_componentBuffer.isEmpty());
}

TEST(CoreHealthLog, NotReadyOrMissingAuditLogKeepsTheBuffers)
{
    {
        CRunLogFixture run;
        CFakeAuditLog* fake = installFake(false);
        // Past the limit, so the post itself already has reason to hand over and postLogsToKBX
        // gives a second one; neither may reach an audit log that is not ready.
        post(CLogger::WARN, QString(1500, 'w'), 0);
        CGlobal::gp_logger->postLogsToKBX();
        EXPECT_TRUE(fake->handedOver.empty());
        EXPECT_FALSE(run.privatePart()->m_serviceBuffer.isEmpty());
    }
    {
        CRunLogFixture run; // no factory installed
        post(CLogger::WARN, "kept", 0);
        CGlobal::gp_logger->postLogsToKBX();
        // Called twice on purpose: the missing audit log is reported once, not at each attempt.
        CGlobal::gp_logger->postLogsToKBX();
        EXPECT_TRUE(run.privatePart()->m_serviceBuffer.contains("kept"));
        EXPECT_EQ(run.logText().count("No audit log is available"), 1);
    }
}

TEST(CoreHealthLog, EventsPassThroughUnchanged)
{
    CRunLogFixture run;
    CFakeAuditLog* fake = installFake();
    // Code, mode and target have different values, so two arguments swapped on the way would show.
    CGlobal::gp_logger->postEventLog("installed", 2, "bundle.zip", true, 3, 1);
    ASSERT_EQ(fake->events.size(), 1u);
    const CFakeAuditLog::Event& e = fake->events[0];
    EXPECT_EQ(e.text, "installed");
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.details, "bundle.zip");
    EXPECT_TRUE(e.installEvent);
    EXPECT_EQ(e.mode, 3);
    EXPECT_EQ(e.target, 1);
}

// A post to the health log reaches the controller channel, which may wait
// long and whose helper threads log lines of their own: the run log lets its
// lock go for the call, so another thread's line is written meanwhile, and a
// post asked for during it (a line the audit log logs) follows it in order.
TEST(CoreHealthLog, PostsLeaveTheRunLogFreeWhileTheChannelWaits)
{
    CRunLogFixture run;
    struct CWaitingAuditLog : CFakeAuditLog
    {
        bool otherLineWritten = false;
        std::vector<QString> order;
        std::future<void> line; // kept: on a run log that held its lock, it ends after the post
        bool write(QString text, int code, QString const& details, bool installEvent, int mode,
                   int target) override
        {
            order.push_back(text);
            // Limited to the first post; the queued one also comes through here and would
            // otherwise start a thread and a further post of its own.
            if (text == "first")
            {
                // The wait notice of a channel thread, while this post waits for its reply.
                line = std::async(std::launch::async, [] { post(CLogger::INFO, "Waiting for Nimo", 0); });
                // The wait has an end, so a run log that held its lock shows up as a false flag
                // and not as a hang. A local future would not do: the one std::async returns waits
                // for its thread when destroyed, and that thread would be waiting for this very
                // post.
                otherLineWritten = line.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
                // A post asked for during this one: queued, not nested.
                CGlobal::gp_logger->postEventLog("second", 2, QString(), false, 3, 1);
                // Noted after the inner request has returned. A nested post would have put
                // "second" before this mark; a queued one comes after it.
                order.push_back("first done");
            }
            return CFakeAuditLog::write(text, code, details, installEvent, mode, target);
        }
    };
    CWaitingAuditLog* fake = new CWaitingAuditLog;
    setAuditLogFactory([fake]() -> CAuditLogInterface* { return fake; });
    CGlobal::gp_logger->postEventLog("first", 2, QString(), false, 3, 1);
    // Makes sure the other thread has finished before the log is read and before the fixture goes
    // away.
    fake->line.wait();
    EXPECT_TRUE(fake->otherLineWritten) << "the other thread's line waited for the post";
    EXPECT_TRUE(run.logText().contains("Waiting for Nimo"));
    EXPECT_EQ(fake->order, (std::vector<QString>{"first", "first done", "second"}));
    ASSERT_EQ(fake->events.size(), 2u);
}

TEST(CoreHealthLog, OfflineHandOver)
{
    CRunLogFixture run;
    struct Call
    {
        QString folder, staging, label;
        bool kyv10;
    };
    std::vector<Call> calls;
    CGlobal::setOfflineLogHandOver(
        [&calls](const QString& folder, bool kyv10, const QString& staging, const QString& label)
        {
            calls.push_back({folder, staging, label, kyv10});
            return 0;
        });
    // The second argument says whether the run is offline, the third is passed on as kyv10. The
    // two calls use opposite values, so mixing them up would be noticed.
    CGlobal::writeLogsToBlobForOffline("/opt/wyn/bin", false, true);
    EXPECT_TRUE(calls.empty()) << "not offline: the controller is not touched";
    CGlobal::writeLogsToBlobForOffline("/opt/wyn/bin", true, false);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].folder, "/opt/wyn/bin");
    EXPECT_EQ(calls[0].staging, QDir(run.workDir()).absoluteFilePath("stagingdirectory"));
    EXPECT_EQ(calls[0].label, "Error");
    EXPECT_FALSE(calls[0].kyv10);

    // An empty function takes out the lambda, which refers to the local list of calls and must not
    // outlive this test. The call after it then has no hand-over to use and leaves a line in the
    // run log.
    CGlobal::setOfflineLogHandOver(OfflineLogHandOver());
    CGlobal::writeLogsToBlobForOffline("/opt/wyn/bin", true, true);
    EXPECT_TRUE(run.logText().contains("No offline log hand-over is available"));
}

TEST(CoreLogger, WorkFolderAndRunLogSetUp)
{
    // The work folder is shared by the whole process and is put back at the end. The checks in
    // between are EXPECT, which do not leave the function on failure, so the restoring line is
    // still reached.
    const QDir saved = CGlobal::g_engineTmpDir;
    QTemporaryDir dir;
    EXPECT_TRUE(CGlobal::setTempDir(dir.path()));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), QDir(dir.path()).absoluteFilePath("wyn"));
    EXPECT_TRUE(QFileInfo(dir.filePath("wyn")).isDir());
    EXPECT_TRUE(CGlobal::setTempDir(dir.path())) << "an existing folder is fine";
    CGlobal::g_engineTmpDir = saved;
}
