// One test host with `wyn` installed and nimo-sim as its controller, for the
// end-to-end tests of the registration, service, credential, certificate and
// key commands.
#pragma once

#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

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

class CRegistrationHost
{
public:
    static constexpr const char* Program = "/opt/wyn/bin/wyn";
    static constexpr const char* State = "/tmp/reg-nimo-state";

    CTestHost host;
    CNimoSim sim;

    bool install() { return installWyn(host); }

    // https: nimo-sim also serves its Redfish tree on a free HTTPS port.
    bool startSim(bool https = false)
    {
        CNimoSim::Options options;
        options.stateDir = State;
        options.httpsPort = https ? 0 : -1;
        return startNimoSim(host, sim, options);
    }

    // The controller in high security: a login is checked, not ignored.
    bool startHighSecuritySim()
    {
        const std::string seed = "/tmp/high-security-seed";
        if (!host.copyIn(CNimoSim::defaultSeed(), seed))
            return false;
        QJsonObject controller =
            QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile(seed + "/controller.json")))
                .object();
        controller["SecurityState"] = 4;
        if (!host.writeFile(seed + "/controller.json", QJsonDocument(controller).toJson().toStdString()))
            return false;
        CNimoSim::Options options;
        options.stateDir = State;
        options.seed = seed;
        return startNimoSim(host, sim, options);
    }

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

    // Debian's rpm in place of the test host's stand-in, for key and package work.
    bool useRealRpm()
    {
        return host
            .shell("for f in /usr/local/sbin/rpm /usr/local/bin/rpm /usr/sbin/rpm /usr/bin/rpm; do "
                   "grep -qs 'wyn-sim stand-in' $f && rm -f $f; done; "
                   "[ -e /usr/bin/rpm ] || cp /usr/lib/wyn-sim/real/rpm /usr/bin/rpm")
            .ok();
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
    // An agent record as an earlier run left it: the installed initial values
    // with the members given.
    bool seedRecord(const std::string& record, const std::string& initialValues, const QJsonObject& members)
    {
        QJsonObject page =
            QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile(initialValues))).object();
        for (auto it = members.begin(); it != members.end(); ++it)
            page[it.key()] = it.value();
        return !page.isEmpty() && host.makeDir("/etc/config/wyn") &&
               host.writeFile("/etc/config/wyn/" + record, QJsonDocument(page).toJson().toStdString());
    }
    bool seedMode(const QString& mode)
    {
        return seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json", {{"Mode", mode}}) &&
               seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json", {});
    }

    CTestHost::Result wyn(const std::vector<std::string>& arguments, int timeoutMs = 240000)
    {
        std::vector<std::string> argv{Program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CTestHost::RunOptions options;
        options.timeoutMs = timeoutMs;
        return host.run(argv, options);
    }

    // The run logs of the on-demand runs and of the service.
    std::string runLogs() { return host.shell("cat /var/tmp/wyn/*.log 2>/dev/null").out; }

    // A resource of the controller, by its path in any letter case, with or
    // without the closing "/".
    QJsonObject resource(const QString& path)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        const QString wanted = path.toLower().endsWith('/') ? path.toLower() : path.toLower() + '/';
        for (auto it = tree.begin(); it != tree.end(); ++it)
        {
            QString key = it.key().toLower().trimmed();
            if (!key.endsWith('/'))
                key += '/';
            if (key == wanted)
                return it.value().toObject();
        }
        return QJsonObject();
    }

    // The controller's Redfish requests with this method, as "path status".
    QStringList requests(const QString& method)
    {
        QStringList seen;
        const QJsonArray journal = sim.dump()["Journal"].toArray();
        for (const QJsonValue& entry : journal)
        {
            const QJsonObject request = entry.toObject()["Redfish"].toObject();
            if (request["Method"].toString() == method)
                seen << request["Path"].toString() + " " + QString::number(request["Status"].toInt());
        }
        return seen;
    }
};
