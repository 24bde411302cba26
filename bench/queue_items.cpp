// The queue walk's own cost per item, in a test host with wyn installed under /opt/wyn and nimo-sim
// as the controller: "wyn -deploy" runs a queue of N items of one kind; the figures are per item,
// from the difference to an empty-handed run of one item. Wait items (0 seconds) measure the walk,
// its item reads and writes alone; ApplyUpdate items (a signed software bundle each) measure the
// whole road, less the component download and the esxcli runs, which are timed on their own.
// Redfish requests per item come from nimo-sim's journal.
// Prints figures; no pass or fail. Run as root with /dev/fuse.
#include "nimosim.h"
#include "offlinebundle.h"
#include "testhost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

const char kSeed[] = "/tmp/bench-queue-seed";
const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");

struct Run
{
    double totalMs = 0;
    double downloadMs = 0;
    double esxcliMs = 0;
    int requests = 0;
};

void page(CTestHost& host, const QString& relative, const QJsonObject& body)
{
    const std::string folder = std::string(kSeed) + "/redfish/v1/UpdateService/" + relative.toStdString();
    host.makeDir(folder);
    host.writeFile(folder + "/index.json", QJsonDocument(body).toJson().toStdString());
}

// Milliseconds between the run log's lines that hold start and end, summed over every pair.
double bracketed(const std::string& log, const QString& start, const QString& end)
{
    const QRegularExpression stamp(QStringLiteral("(\\w{3}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}):(\\d{3})"));
    double sum = 0;
    QDateTime opened;
    for (const QString& line : QString::fromStdString(log).split('\n'))
    {
        const QRegularExpressionMatch m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        const QDateTime at =
            QDateTime::fromString(m.captured(1), "MMM-dd-yyyy hh:mm:ss").addMSecs(m.captured(2).toInt());
        if (line.contains(end) && opened.isValid())
        {
            sum += opened.msecsTo(at);
            opened = QDateTime();
        }
        else if (line.contains(start) && !line.contains(end))
            opened = at;
    }
    return sum;
}

Run runQueue(int items, bool apply)
{
    Run r;
    CTestHost host;
    const std::string stage = host.baseDir() + "/stage";
    if (std::system(("DESTDIR=" + stage + " cmake --install " WYN_BINARY_DIR " --prefix /opt/wyn > /dev/null")
                        .c_str()) != 0 ||
        !host.copyIn(stage + "/opt/wyn", "/opt/wyn") || !host.copyIn(CNimoSim::defaultSeed(), kSeed))
        return r;
    QTemporaryDir files;
    for (int i = 1; i <= items; ++i)
    {
        QJsonObject item{{"@odata.id", kQueue + QString::number(i)},
                         {"State", "Pending"},
                         {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                         {"Command", apply ? "ApplyUpdate" : "Wait"},
                         {"WaitTimeSeconds", "0"}};
        if (apply)
        {
            const QString name = QString("comp%1.zip").arg(i);
            const QString inner = files.filePath("inner.zip");
            offlinebundle::writeBundle(inner, {offlinebundle::Vib(QString("drv%1").arg(i), "1.0-1")});
            QFile f(inner);
            f.open(QIODevice::ReadOnly);
            offlinebundle::writeZip(files.filePath(name), {{"bundle.zip", f.readAll()}});
            offlinebundle::signComponent(files.filePath(name));
            for (const char* suffix : {"", ".sha512", ".sha512.compsig"})
                host.copyIn(files.filePath(name + suffix).toStdString(),
                            std::string(kSeed) + "/repository/" + (name + suffix).toStdString());
            page(host, "ComponentRepository/" + QString::number(i),
                 {{"@odata.id", kRepository + QString::number(i)},
                  {"Filename", name},
                  {"UpdatableBy", QJsonArray{"RuntimeAgent"}}});
            item["Component"] = kRepository + QString::number(i);
        }
        page(host, "UpdateTaskQueue/" + QString::number(i), item);
    }
    // esxcli, timed around the host's own.
    host.writeFile("/usr/local/sbin/esxcli",
                   "#!/bin/sh\ns=$(date +%s%N)\n/usr/sbin/esxcli \"$@\"\nrc=$?\n"
                   "echo $(( ($(date +%s%N) - s) / 1000 )) >> /tmp/esxcli-us\nexit $rc\n",
                   0755);
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/tmp/bench-queue-nimo";
    o.seed = kSeed;
    std::string why;
    if (!sim.start(host, o, &why))
        return r;
    host.shell("cp /tmp/bench-queue-nimo/ca.pem /etc/nimo-ca.pem");
    const int before = sim.redfishRequestCount();
    CTestHost::RunOptions ro;
    ro.timeoutMs = 600000;
    const auto begin = std::chrono::steady_clock::now();
    host.run({"/opt/wyn/bin/wyn", "-deploy"}, ro);
    r.totalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    r.requests = sim.redfishRequestCount() - before;
    const std::string log = host.shell("cat /var/tmp/wyn/*.log 2>/dev/null").out;
    r.downloadMs = bracketed(log, "to staging directory", "to staging directory successful");
    for (const QString& us :
         QString::fromStdString(host.readFile("/tmp/esxcli-us")).split('\n', Qt::SkipEmptyParts))
        r.esxcliMs += us.toDouble() / 1000.0;
    sim.stop();
    return r;
}

} // namespace

int main()
{
    std::string why;
    if (!CNimoSim::available(&why))
    {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    if (offlinebundle::privateKeys().isEmpty())
    {
        std::printf("skipped: this build has no test keys\n");
        return 0;
    }
    const int n = 10;
    std::printf("%-34s %12s %12s %12s %12s\n", "per item, against 1 item", "overhead ms", "download ms",
                "esxcli ms", "requests");
    for (bool apply : {false, true})
    {
        const Run one = runQueue(1, apply);
        const Run many = runQueue(n + 1, apply);
        const double per = ((many.totalMs - many.downloadMs - many.esxcliMs) -
                            (one.totalMs - one.downloadMs - one.esxcliMs)) /
                           n;
        std::printf("%-34s %12.1f %12.1f %12.1f %12.1f\n",
                    apply ? "ApplyUpdate (signed bundle)" : "Wait (0 s)", per,
                    (many.downloadMs - one.downloadMs) / n, (many.esxcliMs - one.esxcliMs) / n,
                    double(many.requests - one.requests) / n);
    }
    return 0;
}
