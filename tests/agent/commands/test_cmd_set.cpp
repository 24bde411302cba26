// The set command: its name tables, the rule and message of every index, and
// whole parameter strings.

#include "command.h"
#include "commandids.h"
#include "test_cmd_util.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The refusal texts are compared in full, so they have to match the command's wording to the
// letter. The places %1 and %2 are filled with the lowest and highest value allowed for the index
// under test.
const QString kRange = QStringLiteral("Invalid options: Value given is out of range (%1-%2)");
// For text that cannot be read as a number, as opposed to a number outside the limits, which gets
// kRange.
const QString kNotNumber =
    QStringLiteral("Invalid options: Value given is not a number; a whole number from %1 to %2 is needed");
const QString kTrueFalse = QStringLiteral("Invalid options: Supported values are true or false");
const QString kMode = QStringLiteral(
    "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot");
const QString kForce = QStringLiteral(
    "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None");
const QString kOptional = QStringLiteral("Invalid options: Supported values are SNMP, TLX, WBEM, or None");
const QString kAction =
    QStringLiteral("Invalid options: Supported values for rebootaction are Always, Never or IfNeeded");
// The limit is inclusive: 256 characters pass and 257 are refused.
const QString kMessage =
    QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is 256 characters");
const QString kUri =
    QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso");
const QString kStagingEmpty = QStringLiteral("Invalid options: Staging directory path cannot be empty");
// Used by indexes 1 and 9; index 12 takes an empty value and so has no use for it.
const QString kNoNumber = QStringLiteral("Invalid options: No value given; a number from %1 to %2 is needed");
// A refused staging folder: the folder and its own reason.
QString stagingRefusal(const QString& folder, const QString& why)
{
    // Both places are filled in one pass, so a "%2" inside the folder name would not be taken for
    // the second place.
    return QStringLiteral("Invalid options: Staging directory %1 %2").arg(folder, why);
}

// One value for one index and what its rule makes of it. A null stored text means the value must
// come back as it went in. An empty message on a refused row means the refusal itself has to be
// silent, as for index 21.
struct ValueCase
{
    int index;
    QString value;
    bool accepted;
    QString stored;  // the value after the rule (null: unchanged)
    QString message; // printed and logged when refused (empty: none)
};

// Runs the rule once with console output and, if a message is expected, a second time in quiet
// mode. Both runs have to log the message, but only the first may print it.
void checkValue(const ValueCase& c)
{
    SCOPED_TRACE(QStringLiteral("index %1 [%2]").arg(c.index).arg(c.value).toStdString());
    CLogCapture log(QString(), true);
    // The rule takes the value by reference and may rewrite it, so it works on a copy and the case
    // keeps the original text.
    QString value = c.value;
    bool accepted = false;
    const std::string printed =
        cmdCaptureStdout([&] { accepted = CCommand::validateValuesSetCommandParam(c.index, value, false); });
    EXPECT_EQ(accepted, c.accepted);
    // This holds for refused values too: a refusal must leave the text as it was typed.
    EXPECT_EQ(value, c.stored.isNull() ? c.value : c.stored);
    if (c.message.isEmpty())
    {
        // Silence is checked on both channels, so a rule that logs a reason without printing it
        // fails here as well.
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(log.has("[INFO]")) << log.text().toStdString();
    }
    else
    {
        EXPECT_EQ(printed, (c.message + "\n").toStdString());
        EXPECT_TRUE(log.has(c.message)) << log.text().toStdString();
        // Quiet keeps the console clear and still logs.
        CLogCapture quietLog(QString(), true);
        // Starts from the original text again, since the first run may have rewritten its copy.
        QString again = c.value;
        const std::string quiet =
            cmdCaptureStdout([&] { (void)CCommand::validateValuesSetCommandParam(c.index, again, true); });
        EXPECT_EQ(quiet, "");
        EXPECT_TRUE(quietLog.has(c.message));
    }
}

// The stored parameters as "NAME=value@index|...".
QString stored(const QSharedPointer<CHIntent>& command)
{
    // The index is part of the text here because each parameter of the set command carries the
    // number of its name in the tables, not the -1 of the other commands.
    bool ok = false;
    const QSharedPointer<CHIntent> params = command->gh("parameters", ok);
    QStringList out;
    for (const QSharedPointer<CHIntent>& p : params->ghl("parameter", ok))
        out << QStringLiteral("%1=%2@%3")
                   .arg(p->gs("parameter_name", ok), p->gs("parameter_value", ok))
                   .arg(p->gi("parameter_index", ok));
    return out.join('|');
}
} // namespace

// Calls the value rules directly by index, without the splitting and name lookup that a whole
// parameter string goes through. A value accepted here can therefore still be refused there, such
// as an empty text for index 8.
TEST(CmdSet, EveryIndexAcceptsAndRefuses)
{
    // Exactly as long as a reboot message may be; one more character tips it over.
    const QString longest(256, QLatin1Char('m'));
    // Number ranges include both ends and are tried at each limit and one step beyond: 2 and 1440
    // pass for index 1, while 1 and 1441 do not. "99999999999" does not fit a 32-bit integer and
    // is still reported as out of range, not as no number. In a comma list every word has to be
    // valid, so "firmware," fails on the empty last word. ALL swallows the other words:
    // "firmware,all" becomes "ALL". For index 23, yes and no become True and False, but "true"
    // stays as typed.
    const QList<ValueCase> cases = {
        {1, "2", true, {}, {}},
        {1, "1440", true, {}, {}},
        {1, "1", false, {}, kRange.arg(2).arg(1440)},
        {1, "1441", false, {}, kRange.arg(2).arg(1440)},
        {1, "abc", false, {}, kNotNumber.arg(2).arg(1440)},
        {1, "99999999999", false, {}, kRange.arg(2).arg(1440)},
        {1, "", false, {}, kNoNumber.arg(2).arg(1440)},
        {2, "AutoDeploy", true, {}, {}},
        {2, "ondemand", true, {}, {}},
        {2, "AUTOSTAGE", true, {}, {}},
        {2, "autodeployreboot", true, {}, {}},
        {2, "sometimes", false, {}, kMode},
        {2, "", false, {}, kMode},
        {3, "/var/stage", true, {}, {}},
        {3, "/var/tmp/wyn/stagingdirectory", true, {}, {}},
        {3, "", false, {}, kStagingEmpty},
        {4, "firmware,all", true, "ALL", {}},
        {4, "firmware,software", true, {}, {}},
        {4, "Downgrade,REWRITE", true, {}, {}},
        {4, "none", true, {}, {}},
        {4, "firmware,", false, {}, kForce},
        {4, "bogus", false, {}, kForce},
        {5, "true", true, {}, {}},
        {5, "FALSE", true, {}, {}},
        {5, "yes", false, {}, kTrueFalse},
        {11, "True", true, {}, {}},
        {11, "1", false, {}, kTrueFalse},
        {13, "false", true, {}, {}},
        {13, "", false, {}, kTrueFalse},
        {24, "TRUE", true, {}, {}},
        {24, "no", false, {}, kTrueFalse},
        {6, "snmp,TLX", true, {}, {}},
        {6, "None", true, {}, {}},
        {6, "SNMP,x", false, {}, kOptional},
        {6, "wbem,,tlx", false, {}, kOptional},
        {7, "Always", true, {}, {}},
        {7, "never", true, {}, {}},
        {7, "IFNEEDED", true, {}, {}},
        {7, "yes", true, {}, {}},
        {7, "No", true, {}, {}},
        {7, "sometimes", false, {}, kAction},
        {8, longest, true, {}, {}},
        {8, "", true, {}, {}},
        {8, longest + "m", false, {}, kMessage},
        {9, "59", false, {}, kRange.arg(60).arg(3600)},
        {9, "60", true, {}, {}},
        {9, "3600", true, {}, {}},
        {9, "3601", false, {}, kRange.arg(60).arg(3600)},
        {9, "soon", false, {}, kNotNumber.arg(60).arg(3600)},
        {9, "", false, {}, kNoNumber.arg(60).arg(3600)},
        {10, "None", true, {}, {}},
        {10, "none", true, {}, {}},
        {10, "HTTPS://host/b.ISO", true, {}, {}},
        {10, "http://host/dir/b.iso", true, {}, {}},
        {10, "ftp://host/b.iso", false, {}, kUri},
        {10, "https://host/b.zip", false, {}, kUri},
        {12, "0", true, {}, {}},
        {12, "10", true, {}, {}},
        {12, "-1", false, {}, kRange.arg(0).arg(10)},
        {12, "11", false, {}, kRange.arg(0).arg(10)},
        // A word that is not a number is refused rather than read as 0; no
        // value at all reads as 0.
        {12, "abc", false, {}, kNotNumber.arg(0).arg(10)},
        {12, "", true, {}, {}},
        {21, "DeployedInAutoMode", true, {}, {}},
        {21, "DeployedInOnDemandMode", true, {}, {}},
        {21, "StagedInAutoMode", true, {}, {}},
        {21, "stagedinondemandmode", true, {}, {}},
        {21, "StagedInOnDemandNimoQueuedMode", true, {}, {}},
        {21, "StagedInAutoNimoQueuedMode", true, {}, {}},
        {21, "DeployedInOnDemandNimoQueuedMode", true, {}, {}},
        {21, "DeployedInAutoNimoQueuedMode", true, {}, {}},
        {21, "None", true, {}, {}},
        {21, "", true, {}, {}},
        {21, "bogus", false, {}, {}}, // refused without a message
        {23, "yes", true, "True", {}},
        {23, "NO", true, "False", {}},
        {23, "true", true, {}, {}},
        {23, "FALSE", true, {}, {}},
        {23, "maybe", false, {}, kTrueFalse},
    };
    // The table is gone through to its end even after a failure, since checkValue() uses only
    // checks that do not abort.
    for (const ValueCase& c : cases)
        checkValue(c);
    // Internal and credential indexes, and indexes outside the table, take anything.
    for (int index : {14, 15, 16, 17, 18, 19, 20, 22, 25, 26, 27, 28, 29, 0, 30, -1})
        for (const char* value : {"", "anything at all", "a=b"})
            checkValue({index, value, true, {}, {}});
}

// Goes from refusals that the text of the path alone decides to those that need real folders with
// a certain mode, type or owner. Each path has to be refused for its own reason, so the order in
// which the rule checks matters as well.
TEST(CmdSet, StagingDirectoryMustBeASafeFolder)
{
    // Paths the staging step must never empty or fill, each refused with its reason.
    const struct
    {
        // The path is both the input and the folder named in the message; the reason is the rest
        // of that message.
        const char* path;
        const char* why;
    } refused[] = {{"relative/stage", "is not an absolute path"},
                   {"stage", "is not an absolute path"},
                   {"/", "is the root folder"},
                   {"/tmp", "lies in the system folder /tmp"},
                   {"/etc", "lies in the system folder /etc"},
                   {"/var", "lies in the system folder /var"},
                   {"/usr", "lies in the system folder /usr"},
                   {"/vmfs", "lies in the system folder /vmfs"},
                   {"/var/tmp", "lies in the system folder /var/tmp"},
                   {"/a/../etc", "holds \"..\""},
                   {"/a/./b", "holds \".\""},
                   {"/..", "holds \"..\""},
                   {"/var/tmp/..", "holds \"..\""}};
    // Dot parts are reported before the system folders are compared: "/a/../etc" is refused for
    // its ".." and not for ending up in /etc. A folder below a system folder can still pass, as
    // "/var/stage" and "/var/tmp/wyn/stagingdirectory" do in the table above.
    for (const auto& c : refused)
        checkValue({3, c.path, false, {}, stagingRefusal(c.path, c.why)});
    // A repeated or final "/" names the same folder, kept in its plain form.
    checkValue({3, "/a//b", true, "/a/b", {}});
    // Here the stored text is given, because the rule hands back a cleaned path: the final "/" is
    // gone, so later users of the value see one spelling for one folder.
    checkValue({3, "/a/b/", true, "/a/b", {}});
    // A NUL would cut the name short for the system calls that use it.
    const QString withNul = QStringLiteral("/var/stage") + QChar(0) + QStringLiteral("/x");
    // The message shows the NUL in escaped form, so the expected text has to pass through the same
    // escaping.
    checkValue(
        {3, withNul, false, {}, stagingRefusal(CLogger::escapeControls(withNul), "holds a NUL character")});

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Resolves links in the temporary path itself, so that the only link the rule can meet is the
    // one made below.
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    const QString good = base + "/good";
    const QString open = base + "/open";
    const QString link = base + "/link";
    const QString foreign = base + "/foreign";
    ASSERT_TRUE(QDir().mkpath(good));
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_TRUE(QDir().mkpath(foreign));
    // The modes are set explicitly because those of newly made folders depend on the umask. With
    // 0755 only the owner may write; with 0777 group and others may too.
    ASSERT_EQ(::chmod(QFile::encodeName(good).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    // The link leads to the folder that is accepted under its own name, so being a link is the
    // only ground for refusing it.
    ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(link).constData()), 0);
    checkValue({3, good, true, {}, {}});
    checkValue({3, base + "/missing/stage", true, {}, {}}); // made when staging
    checkValue({3, open, false, {}, stagingRefusal(open, "is writable by group or others")});
    checkValue({3, link, false, {}, stagingRefusal(link, "is a link")});
    // Giving a folder to another user needs root rights, so this case runs only as root and is
    // passed over otherwise.
    if (::geteuid() == 0)
    {
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        checkValue({3, foreign, false, {}, stagingRefusal(foreign, "is owned by uid 65534, not by root")});
    }
}

// The third argument is the permission: without it every index is refused, and with it only the
// listed ones pass. The loop starts below and ends above the numbers 1 to 29 of the name tables,
// so indexes outside them are covered too.
TEST(CmdSet, SpecialIndexesFollowThePermission)
{
    // Not the same set as the internal name table: 27 and 29 are in that table, but the permission
    // does not open them here.
    const QList<int> internal = {14, 15, 16, 17, 18, 19, 20, 22};
    for (int index = -1; index <= 30; ++index)
    {
        // Made anew for each index, so a rule that rewrote the value would be caught at the index
        // that did it.
        QString value = QStringLiteral("x");
        EXPECT_FALSE(CCommand::validateValuesSpecialSetCommandParam(index, value, false, false)) << index;
        EXPECT_EQ(CCommand::validateValuesSpecialSetCommandParam(index, value, true, false),
                  internal.contains(index))
            << index;
        EXPECT_EQ(value, QStringLiteral("x"));
    }
}

// The two tables are filled differently: the user table is emptied first, whereas the internal one
// keeps what it already holds. Together they use each number from 1 to 29 exactly once.
TEST(CmdSet, NameTables)
{
    // One foreign entry in each table shows the difference: STALE has to vanish and KEPT has to
    // stay.
    QHash<QString, int> user{{"STALE", 99}};
    QHash<QString, int> internal{{"KEPT", 98}};
    CCommand::initSetCommandParamHash(user, internal);
    EXPECT_EQ(user.size(), 19);
    EXPECT_FALSE(user.contains("STALE"));
    EXPECT_EQ(internal.size(), 11);
    EXPECT_EQ(internal.value("KEPT"), 98);
    // The keys are in upper case, which is why a typed "SaveLogs" is found as SAVELOGS. The
    // numbers are the indexes that the value rules are chosen by, so a new name needs a number
    // that neither table uses yet.
    const QHash<QString, int> expectedUser = {{"POLLINGINTERVALINMINUTES", 1},
                                              {"MODE", 2},
                                              {"STAGINGDIRECTORY", 3},
                                              {"FORCE", 4},
                                              {"IGNOREWARNINGS", 5},
                                              {"OPTIONALCOMPONENTS", 6},
                                              {"ACTION", 7},
                                              {"REBOOTMESSAGE", 8},
                                              {"REBOOTDELAY", 9},
                                              {"BASELINEURI", 10},
                                              {"SAVELOGS", 11},
                                              {"STAGERETRYCOUNT", 12},
                                              {"TPMBYPASSFLAG", 13},
                                              {"INSTALLSTAGEOCCURREDMODE", 21},
                                              {"REBOOTALLOWED", 23},
                                              {"ENABLENIMOQUEUEDUPDATES", 24},
                                              {"NIMOUSERNAME", 25},
                                              {"NIMOPASSWORD", 26},
                                              {"NIMOCERTIFICATE", 28}};
    EXPECT_EQ(user, expectedUser);
    // KEPT is listed because entries that were there before the call belong to the expected
    // result; without it there are ten names.
    QHash<QString, int> expectedInternal = {{"OPERATIONREQUESTOR", 14},
                                            {"ISSELFUPDATE", 15},
                                            {"SELFUPDATESTATUS", 16},
                                            {"WYNCOMPNAME", 17},
                                            {"CVNTARQPID", 18},
                                            {"REQUESTSTATUS", 19},
                                            {"BASELINEVERSION", 20},
                                            {"VERIFY", 22},
                                            {"DIRECTDEPLOY", 27},
                                            {"UPDATESUBOPERATIONALLOWED", 29},
                                            {"KEPT", 98}};
    EXPECT_EQ(internal, expectedInternal);
    // Filling again changes neither.
    CCommand::initSetCommandParamHash(user, internal);
    EXPECT_EQ(user, expectedUser);
    EXPECT_EQ(internal, expectedInternal);
}

// Takes complete set commands through splitting, name lookup, value rule and storing. The stored
// text shows the value after its rule has rewritten it, so "force=firmware,all" ends as
// FORCE=ALL@4.
TEST(CmdSet, WholeParameterStrings)
{
    struct Case
    {
        const char* parameters;
        bool accepted;
        const char* stored; // when accepted
        QString printed;    // the console text either way
    };
    // A refusal with an empty console text comes from the form of the string, such as a doubled
    // space, an unknown name or a missing "=", and not from a value rule. An unknown name does not
    // end the check: in "bogus=1 pollingintervalinminutes=1" the range message of the second word
    // is still printed. A name from the internal table, such as "isselfupdate", is refused like an
    // unknown one. "rebootmessage=" and "nimousername=" are refused here although the value rules
    // of indexes 8 and 25 take an empty text.
    const QList<Case> cases = {
        {"mode=AutoDeploy pollingintervalinminutes=1440",
         true,
         "MODE=AutoDeploy@2|POLLINGINTERVALINMINUTES=1440@1",
         {}},
        {"force=firmware,all rebootallowed=yes", true, "FORCE=ALL@4|REBOOTALLOWED=True@23", {}},
        // A second "=" is refused rather than cutting the value short; an
        // empty value and a repeated name are refused too.
        {"rebootmessage=a=b", false, "", {}},
        {"pollingintervalinminutes=10=20", false, "", {}},
        {"rebootmessage=", false, "", {}},
        {"mode=autodeploy savelogs=true mode=ondemand", false, "", {}},
        {"nimousername=u nimopassword=p", true, "NIMOUSERNAME=u@25|NIMOPASSWORD=p@26", {}},
        {"SaveLogs=TRUE", true, "SAVELOGS=TRUE@11", {}},
        {"", false, "", {}},
        {"mode=ondemand  savelogs=true", false, "", {}},
        {"isselfupdate=true", false, "", {}},
        {"stagingdirectory=", false, "", kStagingEmpty + "\n"},
        {"stagingdirectory", false, "", {}},
        {"mode=ondemand bogus=1 savelogs=maybe", false, "", kTrueFalse + "\n"},
        {"bogus=1 pollingintervalinminutes=1", false, "", kRange.arg(2).arg(1440) + "\n"},
        {"installstageoccurredmode=bogus", false, "", {}},
        // An empty value its rule takes is taken, and said with its own reason where it is not.
        {"installstageoccurredmode=", true, "INSTALLSTAGEOCCURREDMODE=@21", {}},
        {"stageretrycount=", true, "STAGERETRYCOUNT=@12", {}},
        {"pollingintervalinminutes=", false, "", kNoNumber.arg(2).arg(1440) + "\n"},
        {"savelogs=", false, "", kTrueFalse + "\n"},
        {"nimousername=", false, "", {}},
        {"stageretrycount=abc", false, "", kNotNumber.arg(0).arg(10) + "\n"},
        {"mode=sometimes savelogs=maybe", false, "", kMode + "\n"}, // the first refused value ends the check
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.parameters);
        // A new command per row, so that neither names already seen nor stored parameters carry
        // over.
        CCommand command(CommandId::Set, "SET", c.parameters, cmdUnusedFacade());
        bool accepted = false;
        // Only the check runs inside the capture, so the text compared below holds nothing but
        // what the check printed.
        const std::string printed =
            cmdCaptureStdout([&] { accepted = command.validateParameterAndValues(); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(printed, c.printed.toStdString());
        // Fetched after the check, which is what completes the tree of an accepted command.
        const QSharedPointer<CHIntent> tree = command.getCommandHIntent();
        if (c.accepted)
            EXPECT_EQ(stored(tree), QString(c.stored));
        else
            EXPECT_FALSE(tree->hasMember("command_name"));
    }
}

// An empty value is taken where its member's rule takes it; where it is
// refused, the reason named is the one that holds for it.
TEST(CmdSet, EmptyValuesAreTakenOrRefusedWithTheirOwnReason)
{
    // There are two kinds of refusal. An empty rebootmessage or nimopassword would pass its value
    // rule but have no effect, so the fault ends with "changes nothing". An empty mode or
    // rebootdelay already fails its value rule, so the fault only says that a value is needed.
    const struct
    {
        const char* parameters;
        bool accepted;
        const char* fault;  // the word at fault, for standard error
        // Searched for in both the console output and the fault, so a wrong reason cannot slip
        // through on either way.
        const char* absent; // said nowhere
    } cases[] = {
        {"installstageoccurredmode=", true, "", "needs a value"},
        {"stageretrycount=", true, "", "out of range"},
        {"rebootmessage=", false,
         "Setting rebootmessage needs a value (rebootmessage=<value>): an empty one changes nothing",
         "out of range"},
        {"nimopassword=", false,
         "Setting nimopassword needs a value (nimopassword=<value>): an empty one changes nothing",
         "out of range"},
        {"mode=", false, "Setting mode needs a value (mode=<value>)", "changes nothing"},
        {"rebootdelay=", false, "Setting rebootdelay needs a value (rebootdelay=<value>)", "out of range"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.parameters);
        CCommand command(CommandId::Set, "SET", c.parameters, cmdUnusedFacade());
        bool accepted = false;
        const std::string printed =
            cmdCaptureStdout([&] { accepted = command.validateParameterAndValues(); });
        EXPECT_EQ(accepted, c.accepted);
        // Compared as a whole, so an accepted command must leave no fault text at all. The name
        // appears as it was typed, not in the upper-case form used for the lookup.
        EXPECT_EQ(command.fault().toStdString(), c.fault);
        EXPECT_EQ(printed.find(c.absent), std::string::npos) << printed;
        EXPECT_FALSE(command.fault().contains(QLatin1String(c.absent)));
    }
}
