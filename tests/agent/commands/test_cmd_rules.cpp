// The command object: the rule of every command id, the parameters it stores,
// and the member tree it hands on.

#include "command.h"
#include "test_cmd_util.h"

#include <gtest/gtest.h>

namespace
{
// The stored parameters as "NAME=value|NAME=value", each checked to carry the
// parameter index -1 of every command but set.
QString stored(const QSharedPointer<CHIntent>& command, bool checkIndex = true)
{
    bool ok = false;
    // A missing child gives a marker text, which keeps it apart from the empty text of a command
    // accepted without parameters.
    const QSharedPointer<CHIntent> params = command->gh("parameters", ok);
    if (!ok || !params)
        return QStringLiteral("<no parameters child>");
    QStringList out;
    for (const QSharedPointer<CHIntent>& p : params->ghl("parameter", ok))
    {
        bool has = false;
        out << p->gs("parameter_name", has) + "=" + p->gs("parameter_value", has);
        // An index other than -1 is reported as a failure of the calling test, while the text is
        // still built and returned.
        if (checkIndex)
        {
            EXPECT_EQ(p->gi("parameter_index", has), -1);
        }
    }
    return out.join('|');
}

// The tree is kept for refused commands as well, so that a test can check what was left out of it.
struct Outcome
{
    bool accepted = false;
    QSharedPointer<CHIntent> command;
};

// The check has to run before the tree is fetched, because only an accepted check completes it.
// The command itself is gone on return; the shared pointer keeps the tree alive.
Outcome run(int id, const QString& parameters, const QString& name = QStringLiteral("WORD"))
{
    CCommand command(id, name, parameters, cmdUnusedFacade());
    Outcome o;
    o.accepted = command.validateParameterAndValues();
    o.command = command.getCommandHIntent();
    return o;
}

// Gives each test its own folder with one existing file, so the path rules meet real entries. The
// folder is removed with the fixture, together with anything the export rule creates in it.
class CmdRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_file = m_dir.filePath("settings.dat");
        // The file is closed, and its content written out, when this local object goes out of
        // scope at the end of SetUp().
        QFile f(m_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QTemporaryDir m_dir;
    QString m_file;
};
} // namespace

// Each row sends one raw parameter text through the rule of its id. Words are parted by single
// spaces, so a doubled space makes an empty word and refuses the command. One bad word refuses the
// whole text, wherever it stands. Names match in any case and, VERSION apart, are stored in upper
// case, while values keep the case they were typed in.
TEST_F(CmdRules, EveryCommandAcceptsAndRefuses)
{
    const QString dir = m_dir.path();
    // For a refused row the stored column is not compared, so it is simply left empty there.
    struct Case
    {
        int id;
        QString parameters;
        bool accepted;
        QString stored; // when accepted
    };
    // A word is cut at "=" and the part after the first one is the value: "serversettings=a=b"
    // stores a, and "wynreturncode=4=5" stores 4. A repeated name is not merged but stored once
    // per use, in the typed order. Some words are stored differently from how they are typed:
    // CONFIGURE drops the value of "serversettings=x", and the "dir" of IMPORTKEYS is stored under
    // the name IMPORTKEYS. The path commands take the whole text as one path and store it as
    // FILENAME.
    const QList<Case> cases = {
        // Commands that take nothing.
        {1, "", true, ""},
        {1, "x", false, ""},
        {9, "", true, ""},
        {9, "force", false, ""},
        {10, "", true, ""},
        {10, "nimousername=u", false, ""},
        {19, "", true, ""},
        {19, "now", false, ""},
        {23, "", true, ""},
        {23, "x=y", false, ""},
        {26, "", true, ""},
        {26, "nimousername=u", false, ""},
        {28, "", true, ""},
        {28, dir, false, ""},
        // Commands with a list of names.
        {2, "", true, ""},
        {2, "ServerSettings", true, "SERVERSETTINGS="},
        {2, "serversettings nimousername=u nimopassword=p nimocertificate=/c", true,
         "SERVERSETTINGS=|NIMOUSERNAME=u|NIMOPASSWORD=p|NIMOCERTIFICATE=/c"},
        {2, "serversettings=a=b", true, "SERVERSETTINGS=a"},
        {2, "serversettings serversettings", true, "SERVERSETTINGS=|SERVERSETTINGS="},
        {2, "serversettings bogus", false, ""},
        {2, "bogus serversettings", false, ""},
        {2, "serversettings  nimousername=u", false, ""}, // the empty token
        {2, "simulate", false, ""},
        // "simulate" has no dry run behind it: refused, never carried out for real.
        {3, "simulate", false, ""},
        {3, "Simulate nimousername=u", false, ""},
        {3, "noautoverify", false, ""},
        {4, "simulate noautoverify offlinehighsecurity nimousername=u nimopassword=p nimocertificate=c",
         false, ""},
        {4, "noautoverify offlinehighsecurity nimousername=u nimopassword=p nimocertificate=c", true,
         "NOAUTOVERIFY=|OFFLINEHIGHSECURITY=|NIMOUSERNAME=u|NIMOPASSWORD=p|NIMOCERTIFICATE=c"},
        {4, "noautoverify SIMULATE", false, ""},
        {4, "force", false, ""},
        {5, "NoAutoVerify", true, "NOAUTOVERIFY="},
        {5, "simulate", false, ""},
        {11, "nimousername=u nimopassword=p", true, "NIMOUSERNAME=u|NIMOPASSWORD=p"},
        {11, "nimocertificate=/c", false, ""},
        {12, "force nimocertificate=/c", true, "FORCE=|NIMOCERTIFICATE=/c"},
        {12, "simulate", false, ""},
        {17, "Force", true, "FORCE="},
        {17, "noautoverify", false, ""},
        {13, "nimousername=u nimopassword=p nimocertificate=c", true,
         "NIMOUSERNAME=u|NIMOPASSWORD=p|NIMOCERTIFICATE=c"},
        {13, "force", false, ""},
        {14, "nimocertificate=c", true, "NIMOCERTIFICATE=c"},
        {14, "serversettings", false, ""},
        // VERSION keeps the case "short" was typed in.
        {15, "", true, ""},
        {15, "short", true, "short="},
        {15, "SHORT", true, "SHORT="},
        {15, "short now", false, ""},
        {15, "long", false, ""},
        // DEPLOYFINISH and the internal queued update.
        {16, "", true, ""},
        {16, "wynreturncode=7", true, "WYNRETURNCODE=7"},
        {16, "WynReturnCode=3 wynreturncode=4=5", true, "WYNRETURNCODE=3|WYNRETURNCODE=4"},
        {16, "wynreturncode", false, ""},
        {16, "other=1 wynreturncode=1", false, ""},
        {16, "wynreturncode=1 other", false, ""},
        {16, "wynreturncode=1  wynreturncode=2", false, ""},
        {25, "", true, ""},
        {25, "wynreturncode=0", true, "WYNRETURNCODE=0"},
        {25, "wynreturncode=0 x", false, ""},
        // CONFIGURE.
        {20, "", false, ""},
        {20, "options=bios", true, "OPTIONS=bios"},
        {20, "Options=MyLocalStorage", true, "OPTIONS=MyLocalStorage"},
        {20, "options=BIOS serversettings=x stage", true, "OPTIONS=BIOS|SERVERSETTINGS=|STAGE="},
        {20, "stage", true, "STAGE="},
        {20, "options", false, ""},
        {20, "options=raid", false, ""},
        {20, "options=bios other", false, ""},
        {20, "options=bios  stage", false, ""},
        // IMPORTKEYS.
        {22, "", false, ""},
        {22, "dir=" + dir, true, "IMPORTKEYS=" + dir},
        {22, "dir=" + dir + " DIR=" + m_file, true, "IMPORTKEYS=" + dir + "|IMPORTKEYS=" + m_file},
        {22, "dir=" + dir + "/missing", false, ""},
        {22, "folder=" + dir, false, ""},
        {22, "dir", false, ""},
        // IMPORTCONFIG and ADDCERTIFICATE: one existing path; a folder passes.
        {7, m_file, true, "FILENAME=" + m_file},
        {7, dir, true, "FILENAME=" + dir},
        {7, "", false, ""},
        {7, dir + "/missing.dat", false, ""},
        {27, m_file, true, "FILENAME=" + m_file},
        {27, dir + "/missing.pem", false, ""},
        // EXPORTCONFIG into an existing folder, or none.
        {8, "", true, "FILENAME="},
        {8, dir + "/out.dat", true, "FILENAME=" + dir + "/out.dat"},
        // Ids that name no command.
        {0, "", false, ""},
        {18, "", false, ""},
        {21, "", false, ""},
        {24, "", false, ""},
        {29, "", false, ""},
        {-1, "", false, ""},
        {1000, "", false, ""},
    };
    // run() builds a new command for each row, so no row can lean on the one before.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(QStringLiteral("id %1 [%2]").arg(c.id).arg(c.parameters).toStdString());
        const Outcome o = run(c.id, c.parameters);
        // Ends the test at the first wrong verdict, since the checks below depend on which way the
        // command went.
        ASSERT_EQ(o.accepted, c.accepted);
        if (!c.accepted)
        {
            // Nothing is completed for a refused command.
            EXPECT_FALSE(o.command->hasMember("command_name"));
            continue;
        }
        // Also checks, inside stored(), that each parameter carries the index -1.
        EXPECT_EQ(stored(o.command), c.stored);
    }
}

// Pins the member names and nesting that readers of the tree depend on: the name and id given to
// the constructor become command_name and command_index, and the parameters hang below a child of
// their own.
TEST_F(CmdRules, CommandTreeShape)
{
    Outcome o = run(2, "", "STATUS");
    ASSERT_TRUE(o.accepted);
    EXPECT_EQ(o.command->getName(), QStringLiteral("command"));
    bool ok = false;
    EXPECT_EQ(o.command->gs("command_name", ok), QStringLiteral("STATUS"));
    EXPECT_EQ(o.command->gi("command_index", ok), 2);
    // Accepted without parameters: a "parameters" child with no members at all.
    const QSharedPointer<CHIntent> empty = o.command->gh("parameters", ok);
    // Stops here if the child is absent, because the next line would use a null pointer.
    ASSERT_TRUE(ok);
    EXPECT_TRUE(empty->getMemberList().isEmpty());

    o = run(2, "serversettings nimousername=u", "STATUS");
    ASSERT_TRUE(o.accepted);
    const QSharedPointer<CHIntent> params = o.command->gh("parameters", ok);
    // Two parameters still make a single member, "parameter", which holds both as a list.
    EXPECT_EQ(params->getMemberList(), QStringList({"parameter"}));
    const QList<QSharedPointer<CHIntent>> list = params->ghl("parameter", ok);
    ASSERT_EQ(list.size(), 2);
    // The members are sorted first, so the test does not depend on the order in which the tree
    // lists them.
    QStringList members = list.at(0)->getMemberList();
    members.sort();
    EXPECT_EQ(members, QStringList({"parameter_index", "parameter_name", "parameter_value"}));
}

// One command object can be used again through initialize(), which must start a new tree instead
// of changing the one already handed out.
TEST_F(CmdRules, ReinitialisingGivesFreshTrees)
{
    CCommand command(2, "STATUS", "serversettings", cmdUnusedFacade());
    ASSERT_TRUE(command.validateParameterAndValues());
    const QSharedPointer<CHIntent> first = command.getCommandHIntent();
    // "bogus" is refused for id 3, so the new tree must lack command_name. Had the old tree been
    // used again, the name from the first check would still be in it.
    command.initialize(3, "STAGE", "bogus");
    EXPECT_FALSE(command.validateParameterAndValues());
    EXPECT_FALSE(command.getCommandHIntent()->hasMember("command_name"));
    // The tree handed out before lives on unchanged.
    EXPECT_EQ(stored(first), QStringLiteral("SERVERSETTINGS="));
}

// The check of an export path has a side effect: it creates the missing parent folders, at any
// depth, but not the file itself. A folder that cannot be created refuses the command.
TEST_F(CmdRules, ExportCreatesItsFolderDuringTheCheck)
{
    const QString target = m_dir.filePath("new/deeper/out.dat");
    {
        // Each block has a capture of its own, so a line logged by one block cannot satisfy the
        // check of another.
        CLogCapture log(QString(), true);
        const Outcome o = run(8, target);
        ASSERT_TRUE(o.accepted);
        EXPECT_EQ(stored(o.command), "FILENAME=" + target);
        EXPECT_TRUE(QFileInfo(m_dir.filePath("new/deeper")).isDir());
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_TRUE(log.has("Absolute path of the file is " + m_dir.filePath("new/deeper")));
        EXPECT_TRUE(log.has("Successfully created the location provided"));
    }
    {
        // A folder that cannot be made: a file stands in its way.
        CLogCapture log(QString(), true);
        // m_file is a regular file, so no folder can be created below it.
        const Outcome o = run(8, m_file + "/sub/out.dat");
        EXPECT_FALSE(o.accepted);
        EXPECT_TRUE(log.has("Could not create the provided location"));
    }
    {
        // A relative path is taken from the working folder.
        const QString old = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        const Outcome o = run(8, "rel/out.dat");
        QDir::setCurrent(old);
        ASSERT_TRUE(o.accepted);
        // The path is stored as typed and not made absolute, although its folder was created below
        // the working folder.
        EXPECT_EQ(stored(o.command), QStringLiteral("FILENAME=rel/out.dat"));
        EXPECT_TRUE(QFileInfo(m_dir.filePath("rel")).isDir());
    }
}

// The wording is compared literally, so a changed log text in a rule has to be changed here as
// well.
TEST_F(CmdRules, LogLinesOfTheRules)
{
    {
        CLogCapture log(QString(), true);
        EXPECT_TRUE(run(2, "").accepted);
        // Counted rather than only searched for, so a check that ran twice would be noticed.
        EXPECT_EQ(log.count("Inside the validate parameter check for status"), 1);
    }
    {
        CLogCapture log(QString(), true);
        // The rest of the command is logged as typed, while the parameter name is logged in its
        // upper-case form.
        EXPECT_TRUE(run(16, "wynreturncode=5").accepted);
        EXPECT_TRUE(
            log.has("Inside validateParametersInstallFinishCommand rest of the command wynreturncode=5"));
        EXPECT_TRUE(log.has("Parameter name WYNRETURNCODE"));
        EXPECT_TRUE(log.has("Parameter value 5"));
    }
    {
        CLogCapture log(QString(), true);
        // Both names are unknown, so the second one can only be logged if the refusal of the first
        // does not end the loop.
        EXPECT_FALSE(run(25, "x=1 y=2").accepted);
        EXPECT_TRUE(log.has("Inside validateParametersNimoQueuedUpdateCommand rest of the command x=1 y=2"));
        // Every token is gone through.
        EXPECT_TRUE(log.has("Parameter name X"));
        EXPECT_TRUE(log.has("Parameter name Y"));
    }
    {
        // The list rules print nothing and log nothing of their own.
        CLogCapture log(QString(), true);
        // The verdict is checked inside the lambda, so the same single run supplies both the
        // refusal and the captured output.
        const std::string printed = cmdCaptureStdout([] { EXPECT_FALSE(run(3, "bogus").accepted); });
        EXPECT_TRUE(printed.empty());
        EXPECT_FALSE(log.has("[INFO]")) << log.text().toStdString();
    }
}

// checkFileExists() takes any existing entry, a folder included, and answers false for an empty
// path. checkDirExists() looks at the folder that holds the path: "missing.dat" passes because the
// temporary folder exists, "missing/x.dat" fails because "missing" does not.
TEST_F(CmdRules, PathChecks)
{
    EXPECT_TRUE(CCommand::checkFileExists(m_file));
    EXPECT_TRUE(CCommand::checkFileExists(m_dir.path()));
    EXPECT_FALSE(CCommand::checkFileExists(m_dir.filePath("missing")));
    EXPECT_FALSE(CCommand::checkFileExists(QString()));
    EXPECT_TRUE(CCommand::checkDirExists(m_dir.filePath("missing.dat")));
    EXPECT_FALSE(CCommand::checkDirExists(m_dir.filePath("missing/x.dat")));
}
