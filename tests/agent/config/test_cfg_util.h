// Shared set-up of the configuration and status command tests: the agent's
// pages on the scripted controller pulled into the local records (the
// registration tests' fixture), executors that stand in for the ones a tree
// holds, set parameters as the command line makes them, and the console
// output of a block of code.
#ifndef TEST_CFG_UTIL_H
#define TEST_CFG_UTIL_H

#include "../registration/test_reg_util.h"

#include "command.h"
#include "commandexecutor.h"

#include <QHash>
#include <QTemporaryFile>

#include <cstdio>
#include <functional>

#include <unistd.h>

// Counts its runs, keeps the parameters it was handed and answers a chosen result.
class CProbeExecutor : public CCommandExecutor
{
public:
    CProbeExecutor(CWYNMetadataInterface& metadata, int result = 0)
        : CCommandExecutor(true, true, metadata), result(result)
    {
    }
    int execute() override
    {
        ++runs;
        return result;
    }
    void setParameterList(QList<QSharedPointer<CHIntent>> list) override { parameters = list; }

    int result;
    int runs = 0;
    QList<QSharedPointer<CHIntent>> parameters;
};

namespace cfg
{
// A set parameter as the command-line parser and the readers make it.
inline QSharedPointer<CHIntent> setParameter(const QString& name, const QString& value)
{
    QHash<QString, int> user;
    QHash<QString, int> internal;
    CCommand::initSetCommandParamHash(user, internal);
    QSharedPointer<CHIntent> parameter(new CHIntent());
    parameter->amm(QStringLiteral("parameter_name"), name.toUpper());
    parameter->amm(QStringLiteral("parameter_value"), value);
    parameter->amm(QStringLiteral("parameter_index"),
                   user.value(name.toUpper(), internal.value(name.toUpper(), 0)));
    return parameter;
}

inline QSharedPointer<CHIntent> plainParameter(const QString& name, const QString& value)
{
    QSharedPointer<CHIntent> parameter(new CHIntent());
    parameter->amm(QStringLiteral("parameter_name"), name);
    parameter->amm(QStringLiteral("parameter_value"), value);
    return parameter;
}

// What the code writes on standard output.
inline std::string consoleOf(const std::function<void()>& code)
{
    std::fflush(stdout);
    char name[] = "/tmp/wyn-console-XXXXXX";
    const int file = ::mkstemp(name);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    code();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    char buffer[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(file);
    ::unlink(name);
    return text;
}

// A report or view line: label filled with "." and value with blanks to 40.
inline std::string line(const std::string& label, const std::string& value)
{
    std::string text = label;
    if (text.size() < 40)
        text.append(40 - text.size(), '.');
    text += ": " + value;
    if (value.size() < 40)
        text.append(40 - value.size(), ' ');
    return text + "\n";
}
} // namespace cfg

class ConfigTest : public RegistrationTest
{
protected:
    void SetUp() override
    {
        RegistrationTest::SetUp();
        // The settings record keeps baseline credentials under the credential
        // key, whose ciphers come from the run-time crypto library (as wyn
        // loads it at start).
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
    QJsonObject mainStored() const { return stored(di::MainUri); }
    QJsonObject settingsStored() const { return stored(di::SettingsUri); }
};

#endif // TEST_CFG_UTIL_H
