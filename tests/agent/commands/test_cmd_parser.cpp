// The command-line parser: prefixes, the command table, the parameter string it
// hands on, its log lines, and the password mask on every line it logs.

#include "command.h"
#include "commandlineparser.h"
#include "test_cmd_util.h"

#include <QSet>

#include <gtest/gtest.h>

namespace
{
// Gives whole command lines to the parser and inspects the CHIntent tree that comes out: a command
// node with its index and name, and below it a parameters node with the list of entries. The
// helpers parse a line and read single members of that tree. Further tests capture the log to
// check how refusals are worded and that a password stays out of it. The last ones call the static
// masking and run-option functions, which need no parser object.
struct Parsed
{
    bool ok = false;
    QSharedPointer<CHIntent> command;
};

Parsed parse(const QString& line)
{
    CCommandLineParser parser(cmdUnusedFacade());
    Parsed p;
    p.ok = parser.parseCommandLine(line);
    // Fetched after a refusal too, when it is expected to be null. The shared pointer keeps the
    // tree alive once the local parser is gone.
    p.command = parser.getCommandHIntent();
    return p;
}

// Gives -1 both for a null command and for a missing index; no row of the table uses that id.
int commandIndex(const QSharedPointer<CHIntent>& command)
{
    bool ok = false;
    const int id = command ? command->gi("command_index", ok) : -1;
    return ok ? id : -1;
}

QString commandName(const QSharedPointer<CHIntent>& command)
{
    bool ok = false;
    return command ? command->gs("command_name", ok) : QString();
}

// Unlike the two readers above, this one needs a command that is not null, so tests assert a
// successful parse first.
QList<QSharedPointer<CHIntent>> parameters(const QSharedPointer<CHIntent>& command)
{
    bool ok = false;
    QSharedPointer<CHIntent> params = command->gh("parameters", ok);
    if (!params)
        return {};
    return params->ghl("parameter", ok);
}

QString text(const QSharedPointer<CHIntent>& object, const char* member)
{
    bool ok = false;
    return object->gs(member, ok);
}
} // namespace

TEST(CmdParser, EveryCommandWordGivesItsId)
{
    // The words that need no parameters, with the id of each row of the table.
    struct Row
    {
        const char* word;
        int id;
        const char* parameters;
    };
    QTemporaryDir dir;
    // The rows below keep raw pointers into path and keys, so both must be named objects that
    // outlive the table.
    const QByteArray path = dir.path().toUtf8();
    const QByteArray keys = "dir=" + path;
    const Row rows[] = {
        {"HELP", 1, ""},
        {"?", 1, ""},
        {"STATUS", 2, ""},
        {"STAGE", 3, ""},
        {"DEPLOY", 4, ""},
        {"DEPLOYREBOOT", 5, ""},
        {"SET", 6, "mode=ondemand"},
        {"IMPORTCONFIG", 7, path.constData()},
        {"EXPORTCONFIG", 8, ""},
        {"REGISTER", 9, ""},
        {"DEREGISTER", 10, ""},
        {"CLEARSTAGING", 11, ""},
        {"ACTIVATE", 12, ""},
        {"STOP", 13, ""},
        {"START", 14, ""},
        {"VERSION", 15, ""},
        {"DEPLOYFINISH", 16, ""},
        {"VERIFY", 17, ""},
        {"ISSELFUPDATE", 19, ""},
        {"CONFIGURE", 20, "options=bios"},
        {"IMPORTKEYS", 22, keys.constData()},
        {"IMPORTCONFIGFROMXPK", 23, ""},
        {"CLEARNIMOCREDS", 26, ""},
        {"ADDCERTIFICATE", 27, path.constData()},
        {"CLEARCERTIFICATE", 28, ""},
    };
    QSet<int> ids;
    for (const Row& row : rows)
    {
        const QString word = QString::fromLatin1(row.word);
        const QString params = QString::fromUtf8(row.parameters);
        // Three spellings, such as HELP, help and Help, with two prefixes make six lines for each
        // row. The command name must come back in capitals from all of them.
        for (const QString& typed : {word, word.toLower(), word.left(1) + word.mid(1).toLower()})
        {
            for (const char* prefix : {"-", "/"})
            {
                const QString line =
                    QString::fromLatin1(prefix) + typed + (params.isEmpty() ? "" : " " + params);
                SCOPED_TRACE(line.toStdString());
                const Parsed p = parse(line);
                ASSERT_TRUE(p.ok);
                EXPECT_EQ(commandIndex(p.command), row.id);
                EXPECT_EQ(commandName(p.command), word);
                EXPECT_EQ(p.command->getName(), QStringLiteral("command"));
            }
        }
        ids.insert(row.id);
    }
    // There are 25 rows, but HELP and ? share id 1.
    EXPECT_EQ(ids.size(), 24);
    for (int unreachable : {18, 21, 24, 25})
        EXPECT_FALSE(ids.contains(unreachable));
    // The internal queued update has no command word.
    EXPECT_FALSE(parse("-NIMOQUEUEDUPDATE").ok);
}

TEST(CmdParser, RefusedLinesAndTheirLogLines)
{
    struct Case
    {
        const char* line;
        const char* logged; // besides the closing line, unless it is "No command provided"
    };
    // A line without a prefix, even just a leading blank before it, is quoted as typed. With a
    // prefix, one character is dropped and the word is put in capitals, so "--help" is logged as
    // "-HELP" and "-" as nothing between two blanks. Rows with nullptr fail on their parameters,
    // and only the closing line is checked.
    const Case cases[] = {
        {"", "No command provided"},
        {" ", "Command   is invalid"},
        {"help", "Command help is invalid"},
        {" -help", "Command  -help is invalid"},
        {"--help", "Command -HELP is invalid"},
        {"-", "Command  is invalid"},
        {"-helpme", "Command HELPME is invalid"},
        {"-deploy  simulate  noautoverify", nullptr}, // the empty token between two blanks
        {"-help now", nullptr},
        {"-status serversettings nonsense", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        CLogCapture log(QString(), true);
        CCommandLineParser parser(cmdUnusedFacade());
        const std::string printed = cmdCaptureStdout([&] { EXPECT_FALSE(parser.parseCommandLine(c.line)); });
        EXPECT_TRUE(printed.empty()) << printed; // the run prints the user's message
        EXPECT_TRUE(parser.getCommandHIntent().isNull());
        // The log trims what a message ends with.
        EXPECT_TRUE(log.has(QStringLiteral("Command without EXE name: %1").arg(c.line).trimmed()));
        if (c.logged)
        {
            EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        }
        const bool empty = QString(c.line).isEmpty();
        // An empty line is turned away before a command is parsed, so the closing line is missing
        // there and appears exactly once otherwise.
        EXPECT_EQ(log.count("at the end of the parseSingleCommand status is false"), empty ? 0 : 1);
    }
}

TEST(CmdParser, ParameterStringIsTrimmedButKeepsInnerBlanks)
{
    // Two blanks after the command word leave no trace.
    Parsed p = parse("-status  serversettings");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(parameters(p.command).size(), 1);
    EXPECT_EQ(text(parameters(p.command).at(0), "parameter_name"), QStringLiteral("SERVERSETTINGS"));

    // A path with blanks reaches the command whole.
    QTemporaryDir dir;
    const QString file = dir.filePath("my config file.dat");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The blanks around the path go and those inside the file name stay. A bare path comes back as
    // the value of a parameter named FILENAME.
    p = parse("-importconfig   " + file + "  ");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(parameters(p.command).size(), 1);
    EXPECT_EQ(text(parameters(p.command).at(0), "parameter_name"), QStringLiteral("FILENAME"));
    EXPECT_EQ(text(parameters(p.command).at(0), "parameter_value"), file);
}

TEST(CmdParser, AReparseReusesTheCommandButCallersKeepTheirTree)
{
    CCommandLineParser parser(cmdUnusedFacade());
    ASSERT_TRUE(parser.parseCommandLine("-status serversettings"));
    // Held across the next parse on purpose: it must still show id 2 and one parameter after the
    // parser has moved on to id 15, so the parser may not rewrite a tree that a caller holds.
    const QSharedPointer<CHIntent> first = parser.getCommandHIntent();
    ASSERT_TRUE(parser.parseCommandLine("-version"));
    EXPECT_EQ(commandIndex(parser.getCommandHIntent()), 15);
    EXPECT_EQ(commandIndex(first), 2);
    EXPECT_EQ(parameters(first).size(), 1);
    // A refused parameter string leaves no tree to hand out.
    EXPECT_FALSE(parser.parseCommandLine("-version long"));
    EXPECT_TRUE(parser.getCommandHIntent().isNull());
}

TEST(CmdParser, PasswordNeverReachesTheLog)
{
    const char* lines[] = {
        "-nimopassword=Secret1 -status",              // the unknown key is the whole first piece
        "status nimousername=u nimopassword=Secret1", // no prefix: the whole line is logged
        "-status nimousername=u NimoPassword=Secret1",
        "-status nimousername=u nimopassword=Secret1 bogus",
        "-deployfinish nimopassword=Secret1",
        "-deployfinish wynreturncode=xnimopassword=Secret1",
        "-exportconfig /tmp/cmdtest-nimopassword=Secret1/sub/file.dat",
        "-set nimopassword=Secret1 mode=sometimes",
        "-set nimopassword=Secret1",
    };
    for (const char* line : lines)
    {
        SCOPED_TRACE(line);
        CLogCapture log(QString(), true);
        CCommandLineParser parser(cmdUnusedFacade());
        // Whether the line is accepted does not matter here, only what was logged on the way.
        cmdCaptureStdout([&] { (void)parser.parseCommandLine(line); });
        EXPECT_FALSE(log.text().contains("Secret1")) << log.text().toStdString();
        // With an empty log the check above would pass without proving anything.
        EXPECT_FALSE(log.text().isEmpty());
    }
    // Parsing the export line may create this folder; removing one that does not exist does no
    // harm.
    QDir("/tmp/cmdtest-nimopassword=Secret1").removeRecursively();
}

TEST(CmdParser, PasswordMask)
{
    // The marker keeps its spelling and the value becomes eight asterisks whatever its length. In
    // "nimopassword=a=b nimousername=u" the first equals sign ends the marker, so the user name
    // behind it disappears as well.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        // Joined text: where a value ends is unknown, so all after the marker goes.
        {"-status nimopassword=abc", "-status nimopassword=********"},
        {"-NIMOPASSWORD=abc -x", "-NIMOPASSWORD=********"},
        {"nimopassword=a=b nimousername=u", "nimopassword=********"},
        {"nimousername=u nimopassword=pass word", "nimousername=u nimopassword=********"},
        {"nimopassword= next", "nimopassword=********"},
        {"nimopassword=", "nimopassword="}, // nothing to hide
        {"nimopassword", "nimopassword"},
        {"a  nimoPassword=x  b", "a  nimoPassword=********"},
        {"no secret here", "no secret here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCommand::maskPassword(c.in), QString(c.out)) << c.in;
}

TEST(CmdParser, PasswordMaskOfSeparateArguments)
{
    // Here the end of the value is known from the argument's own bounds: "pass word" is hidden
    // whole, blank included, and mode=ondemand after it survives. The arguments are joined with
    // single blanks.
    const struct
    {
        QStringList in;
        const char* out;
    } cases[] = {
        {{"-set", "nimopassword=pass word", "mode=ondemand"}, "-set nimopassword=******** mode=ondemand"},
        {{"-set", "NimoPassword=\"q u\" =x", "nimousername=u"}, "-set NimoPassword=******** nimousername=u"},
        {{"-set", "nimopassword=a=b c=d"}, "-set nimopassword=********"},
        {{"-status"}, "-status"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCommand::maskArguments(c.in), QString(c.out)) << c.in.join('|').toStdString();
}

TEST(CmdParser, RunOptionsAreTakenOutBeforeParsing)
{
    // Starts true so that the first call has to write false itself; the same variable is reused
    // below to see it turn true and then false again.
    bool installer = true;
    EXPECT_EQ(CCommandLineParser::removeRunOptions({"--silent", "-status", "--SILENT", "serversettings"},
                                                   installer),
              QStringList({"-status", "serversettings"}));
    EXPECT_FALSE(installer);
    EXPECT_EQ(CCommandLineParser::removeRunOptions({"-deregister", "-Installer", "-installer"}, installer),
              QStringList({"-deregister"}));
    EXPECT_TRUE(installer);
    // Only whole arguments count.
    EXPECT_EQ(CCommandLineParser::removeRunOptions({"-status", "--silently"}, installer),
              QStringList({"-status", "--silently"}));
    EXPECT_FALSE(installer);
}
