// One test host with `wyn` installed and nimo-sim as its controller, for the
// end-to-end tests of the registration, service, credential, certificate and
// key commands.
#pragma once

#include "installedwyn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs a program on a new pseudo-terminal (its controlling terminal) and
// answers each prompt, in order, once it has appeared: a person at a console.
// Prints everything the terminal showed; exits with the program's status.
// With PROMPT_STDIN set, the program's standard input is that file instead.
inline const char kTerminalDriver[] = R"(import os, pty, select, sys, time
pairs, argv = sys.argv[1:sys.argv.index('--')], sys.argv[sys.argv.index('--') + 1:]
prompts = [(pairs[i].encode(), pairs[i + 1].encode()) for i in range(0, len(pairs), 2)]
pid, fd = pty.fork()
if pid == 0:
    if os.environ.get('PROMPT_STDIN'):
        os.dup2(os.open(os.environ['PROMPT_STDIN'], os.O_RDONLY), 0)
    os.execv(argv[0], argv)
shown, answered, seen = b'', 0, 0
while True:
    ready, _, _ = select.select([fd], [], [], 120)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    shown += data
    if answered < len(prompts):
        at = shown.find(prompts[answered][0], seen)
        if at >= 0:
            seen = at + len(prompts[answered][0])
            # A person answers once the question is there, not ahead of it.
            time.sleep(0.5)
            os.write(fd, prompts[answered][1] + b'\n')
            answered += 1
sys.stdout.buffer.write(shown)
status = os.waitpid(pid, 0)[1]
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 99)
)";

// The one host (installedwyn.h) with the registration tests' own steps.
class CRegistrationHost : public CWynHost
{
public:
    static constexpr const char* State = "/tmp/reg-nimo-state";

    CRegistrationHost() : CWynHost(Options{State, "/tmp/high-security-seed"}) {}

    // The controller in high security: a login is checked, not ignored.
    bool startHighSecuritySim() { return setSecurityState(4) && startSim(); }

    // The program on a pseudo-terminal, answering the prompts given as pairs;
    // its standard input is stdinFile when one is given.
    CTestHost::Result onTerminal(const std::vector<std::string>& answers,
                                 const std::vector<std::string>& arguments,
                                 const std::string& stdinFile = std::string())
    {
        if (!host.exists("/tmp/terminal.py") && !host.writeFile("/tmp/terminal.py", kTerminalDriver))
            ADD_FAILURE() << "cannot write the terminal driver";
        std::vector<std::string> argv{"python3", "/tmp/terminal.py"};
        argv.insert(argv.end(), answers.begin(), answers.end());
        argv.push_back("--");
        argv.push_back(Program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CTestHost::RunOptions options;
        options.timeoutMs = 240000;
        if (!stdinFile.empty())
            options.env["PROMPT_STDIN"] = stdinFile;
        return host.run(argv, options);
    }

    // A new signing key exported into folder as "<key id>.pub"; its key id
    // (lower case), "" on failure.
    std::string exportNewKey(const std::string& name, const std::string& folder)
    {
        const std::string home = "/tmp/gnupg-" + name;
        const CTestHost::Result r = host.shell(
            "mkdir -p -m 700 " + home + " " + folder + " && gpg --homedir " + home +
            " --batch --pinentry-mode loopback --passphrase '' --quick-gen-key '" + name + " <" + name +
            "@keys.test>' rsa2048 sign never > /dev/null 2>&1 && gpg --homedir " + home +
            " --with-colons --list-keys | awk -F: '/^fpr/ {print tolower(substr($10, 33)); exit}'");
        std::string id = r.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        if (!r.ok() || id.size() != 8 ||
            !host.shell("gpg --homedir " + home + " --batch --armor --export > " + folder + "/" + id + ".pub")
                 .ok())
        {
            ADD_FAILURE() << "key " << name << ": " << r.describe();
            return "";
        }
        return id;
    }
    bool seedMode(const QString& mode) { return seedRecords({{"Mode", mode}}); }

    // The run logs of the on-demand runs and of the service.
    std::string runLogs() { return logs(); }

    // The controller's Redfish requests with this method, as "path status".
    QStringList requests(const QString& method)
    {
        QStringList seen;
        for (const QJsonObject& request : redfishJournal())
            if (request["Method"].toString() == method)
                seen << request["Path"].toString() + " " + QString::number(request["Status"].toInt());
        return seen;
    }
};
