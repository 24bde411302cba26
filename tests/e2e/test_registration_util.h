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
