// The offline install set: which steps the agent takes from "installset.json",
// the names it accepts, and how an install step's arguments are split.

#include "highsecurityofflinedeploycommandexecutor.h"

#include "../commands/test_cmd_util.h"

#include <gtest/gtest.h>

namespace
{
using Executor = CHighSecurityOfflineDeployCommandExecutor;

QString entriesText(const QList<InstallSetEntry>& entries)
{
    QStringList parts;
    for (const InstallSetEntry& e : entries)
        parts << QString("%1|%2|%3").arg(e.fileName, e.executionParameters).arg(e.waitSeconds);
    return parts.join(QLatin1Char(';'));
}

QString step(const QString& members)
{
    return QStringLiteral("{\"Sequence\":[%1]}").arg(members);
}
} // namespace

TEST(RegInstallSet, StepsTaken)
{
    const QString agent = QStringLiteral("\"Command\":\"ApplyUpdate\",\"UpdatableBy\":[\"RuntimeAgent\"]");
    struct Case
    {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        {"plain", step("{" + agent + ",\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"-U\"}"),
         "a.rpm|-U|0"},
        {"lower-case words",
         step("{\"Command\":\"applyupdate\",\"UpdatableBy\":[\"runtimeagent\"],\"Filename\":\"a.rpm\","
              "\"ExecutionParameters\":\"\"}"),
         "a.rpm||0"},
        {"a second updater",
         step(
             "{\"Command\":\"ApplyUpdate\",\"UpdatableBy\":[\"RuntimeAgent\",\"Bmc\"],\"Filename\":\"a.rpm\","
             "\"ExecutionParameters\":\"\"}"),
         ""},
        {"updater as text, not a list",
         step("{\"Command\":\"ApplyUpdate\",\"UpdatableBy\":\"RuntimeAgent\",\"Filename\":\"a.rpm\","
              "\"ExecutionParameters\":\"\"}"),
         ""},
        {"another command",
         step("{\"Command\":\"Wait\",\"UpdatableBy\":[\"RuntimeAgent\"],\"Filename\":\"a.rpm\","
              "\"ExecutionParameters\":\"\"}"),
         ""},
        {"no command",
         step("{\"UpdatableBy\":[\"RuntimeAgent\"],\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\"}"),
         ""},
        {"no parameters", step("{" + agent + ",\"Filename\":\"a.rpm\"}"), ""},
        {"no file name", step("{" + agent + ",\"ExecutionParameters\":\"-U\"}"), ""},
        {"numbers as text", step("{" + agent + ",\"Filename\":7,\"ExecutionParameters\":12}"), "7|12|0"},
        {"wait as number",
         step("{" + agent + ",\"Filename\":\"a\",\"ExecutionParameters\":\"\",\"WaitTimeSeconds\":30}"),
         "a||30"},
        {"wait as text",
         step("{" + agent + ",\"Filename\":\"a\",\"ExecutionParameters\":\"\",\"WaitTimeSeconds\":\"30\"}"),
         "a||30"},
        {"wait not a whole number",
         step("{" + agent + ",\"Filename\":\"a\",\"ExecutionParameters\":\"\",\"WaitTimeSeconds\":\"3x\"}"),
         "a||0"},
        {"negative wait",
         step("{" + agent + ",\"Filename\":\"a\",\"ExecutionParameters\":\"\",\"WaitTimeSeconds\":-5}"),
         "a||0"},
        {"wait too long for milliseconds",
         step("{" + agent +
              ",\"Filename\":\"a\",\"ExecutionParameters\":\"\",\"WaitTimeSeconds\":9999999999}"),
         "a||2147483"},
        {"order kept, same file twice",
         step("{" + agent + ",\"Filename\":\"b\",\"ExecutionParameters\":\"1\"},{\"Command\":\"x\"},{" +
              agent + ",\"Filename\":\"a\",\"ExecutionParameters\":\"2\"},{" + agent +
              ",\"Filename\":\"b\",\"ExecutionParameters\":\"3\"}"),
         "b|1|0;a|2|0;b|3|0"},
        {"a path", step("{" + agent + ",\"Filename\":\"../etc/shadow\",\"ExecutionParameters\":\"\"}"), ""},
        {"a folder part", step("{" + agent + ",\"Filename\":\"sub/a.rpm\",\"ExecutionParameters\":\"\"}"),
         ""},
        {"a pattern", step("{" + agent + ",\"Filename\":\"*\",\"ExecutionParameters\":\"\"}"), ""},
        {"not JSON", "{\"Sequence\":[", ""},
        {"no sequence", "{\"Steps\":[]}", ""},
        {"sequence of texts", "{\"Sequence\":[\"a\"]}", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QList<InstallSetEntry> entries;
        Executor::parseInstallSet(c.text, entries);
        EXPECT_EQ(entriesText(entries), c.expected);
    }
}

TEST(RegInstallSet, BareFileNames)
{
    for (const char* good : {"a.rpm", "cp012345.scexe", "firmware-1.2-3.x86_64.rpm", "x..rpm.."})
    {
        // ".." inside a name is refused too: it reads as a parent step.
        EXPECT_EQ(Executor::isBareFileName(QString::fromLatin1(good)), QByteArray(good).indexOf("..") < 0)
            << good;
    }
    for (const char* bad :
         {"", ".", "..", "../a", "a/b", "/etc/passwd", "a\\b", "*.rpm", "a?.rpm", "[ab].rpm"})
        EXPECT_FALSE(Executor::isBareFileName(QString::fromLatin1(bad))) << bad;
}

TEST(RegInstallSet, RefusedOutsideTheOfflineEnvironment)
{
    CLogCapture log;
    Executor executor(false, false, cmdUnusedFacade(), false);
    const std::string out = cmdCaptureStdout([&]() { EXPECT_EQ(executor.execute(), 1); });
    // Said at the console as well: the command does nothing here.
    EXPECT_EQ(out, "This command is not supported; it is supported only in offline mode\n");
    EXPECT_TRUE(log.has("This command is not supported; it is supported only in offline mode"));
}
