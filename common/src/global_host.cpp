// CGlobal: media and mounting, and the host queries.

#include "global.h"

#include "global_p.h"
#include "processidentity.h"
#include "logger.h"

#include <QFile>
#include <QRegularExpression>

#include <time.h>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

namespace
{

const char* const kMountPoint = "/media/cvnwynvmediaiso";
const char* const kCdromInfo = "/proc/sys/dev/cdrom/info";
const char* const kVirtualDriveModel = "Virtual DVD-ROM";
// mount and umount of a virtual medium may take a while on a busy controller.
const int kMountWaitMs = 300000;
const int kDmidecodeWaitMs = 300000;
const int kVersionQueryWaitMs = 30000;

int runAndDecode(const QString& program, const QStringList& args)
{
    const int status = wynglobal::runProgramStatus(program, args, kMountWaitMs);
    WYN_INFO(QString("System command completed with return code (%1)").arg(status));
    const int result = wynglobal::decodeWaitStatus(status);
    WYN_INFO(QString("The operation return code is : (%1)").arg(result));
    return result;
}

// Creates mountPoint and runs mount with args; a failed mount takes the folder away
// again. what names the medium in the run log. 0 on success, else 1.
int mountAt(const QString& mountPoint, const QStringList& args, const QString& what)
{
    if (!QDir().mkpath(mountPoint))
    {
        WYN_INFO(QString("Creating path [%1] failed").arg(mountPoint));
        return 1;
    }
    WYN_INFO(QString("Mounting %1 using command [%2]").arg(what, QStringLiteral("mount ") + args.join(' ')));
    const int code = runAndDecode(QStringLiteral("mount"), args);
    if (code != 0)
    {
        WYN_INFO(QString("Mount command failed with status [%1]").arg(code));
        if (!QDir().rmdir(mountPoint))
            WYN_INFO(QString("Removing path [%1] failed").arg(mountPoint));
        return 1;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- media

void CGlobal::getCDROMDevicesOnLinux(QStringList& devices)
{
    const QString infoFile = QString::fromLatin1(kCdromInfo);
    QStringList lines;
    if (readLinuxFile(infoFile, lines) != 0)
        return;
    WYN_INFO(QString("Searching file [%1] contents").arg(infoFile));
    for (const QString& line : lines)
        WYN_INFO(QString("Line %1").arg(line));
    for (const QString& line : lines)
    {
        if (line.startsWith(QStringLiteral("drive name:"), Qt::CaseInsensitive))
        {
            devices = line.section(':', 1, 1).simplified().split(' ', Qt::KeepEmptyParts);
            break;
        }
    }
    WYN_INFO(QString("Found [%1] number of CDROm devices").arg(devices.size()));
}

int CGlobal::isVMediaDevice(QString& device)
{
    const QString vendorFile = QString("/sys/block/%1/device/vendor").arg(device);
    const QString modelFile = QString("/sys/block/%1/device/model").arg(device);
    QStringList vendor;
    QStringList model;
    if (readLinuxFile(vendorFile, vendor) != 0 || readLinuxFile(modelFile, model) != 0)
        return 1;
    WYN_INFO(QString("CDROM device %1 vendor %2 model %3").arg(device, vendorFile, modelFile));
    if (VMEDIA_VENDOR_NAMES.contains(vendor.first(), Qt::CaseSensitive) &&
        model.first() == QLatin1String(kVirtualDriveModel))
    {
        device = QStringLiteral("/dev") + QLatin1Char('/') + device;
        WYN_INFO(QString("Found Nimo virtual media created device at %1").arg(device));
        return 0;
    }
    WYN_ERROR(QStringLiteral("Mounted devices does not match Nimo virtual media"));
    WYN_ERROR(QString("CDROM device %1 vendor %2 model %3").arg(device, vendor.join(' '), model.join(' ')));
    return 1;
}

int CGlobal::mountNewDeviceOnLinux(QString device)
{
    const QString mountPoint = QString::fromLatin1(kMountPoint);
    return mountAt(mountPoint, {device, mountPoint}, QStringLiteral("virtual media"));
}

bool CGlobal::unMountNewDeviceOnLinux(QString mountPoint)
{
    WYN_INFO(
        QString("Unmounting virtual media using command [%1]").arg(QStringLiteral("umount ") + mountPoint));
    const int code = runAndDecode(QStringLiteral("umount"), QStringList() << mountPoint);
    WYN_INFO(QString("Unmount command returned %1").arg(code));
    if (code != 0)
        return false;
    const QString fixed = QString::fromLatin1(kMountPoint);
    if (!QDir().rmdir(fixed))
    {
        WYN_INFO(QString("Removing path [%1] failed").arg(fixed));
        return false;
    }
    return true;
}

int CGlobal::mountISOInLinux(QString isoPath, QString mountPoint)
{
    return mountAt(mountPoint, {QStringLiteral("-o"), QStringLiteral("loop"), isoPath, mountPoint},
                   QStringLiteral("ISO"));
}

QString CGlobal::extractXPKPathFromURI(QString uri)
{
    return uri.split('/', Qt::KeepEmptyParts).last();
}

// ---------------------------------------------------------------- host queries

bool CGlobal::isVESKDriverAvailable()
{
    return executeSystemCommand(QStringLiteral("esxcli software vib get -n nimo > /dev/null 2>&1"), true) ==
           0;
}

void CGlobal::isKyv10orHigher()
{
    g_isKyv10orHigher = false;
    const QString pattern = KYV10_PCI_VENDOR_ID + QStringLiteral(".*") + KYV10_PCI_DEVICE_PATTERN +
                            QStringLiteral(".*") + KYV10_PCI_SUBSYSTEM_VENDOR_ID + QStringLiteral(".*") +
                            KYV10_PCI_SUBSYSTEM_DEVICE_CLASS;
    // grep decides the status, so a missing lspci reads as "no match".
    const QString command =
        QStringLiteral("lspci -p 2>/dev/null | grep -q ") + wynglobal::shellQuote(pattern);
    if (executeSystemCommand(command, false) == 0)
        g_isKyv10orHigher = true;
}

int CGlobal::getSystemGeneration(QString& generation)
{
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("dmidecode"),
                    QStringList() << QStringLiteral("-t") << QStringLiteral("1"), out, kDmidecodeWaitMs))
        return 1;
    // '.' stops at a line end here, so the name is the rest of its own line.
    static const QRegularExpression productName(REGEX_PRODUCT_NAME);
    static const QRegularExpression systemGeneration(REGEX_SYSTEM_GENERATION);
    const QRegularExpressionMatch nameMatch = productName.match(QString::fromLocal8Bit(out));
    if (!nameMatch.hasMatch())
        return 1;
    const QRegularExpressionMatch generationMatch = systemGeneration.match(nameMatch.captured(1));
    if (!generationMatch.hasMatch())
        return 1;
    generation = generationMatch.captured(1);
    return 0;
}

// The host's uptime in whole seconds, from esxcli through the uptime file of the work folder.
static bool readUptimeSeconds(qint64& seconds)
{
    const QString uptimeFile = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("uptime.txt"));
    const QString command = QStringLiteral("esxcli system stats uptime get > ") +
                            wynglobal::shellWord(uptimeFile) + QStringLiteral(" 2>&1");
    WYN_INFO(QString("Executing the command %1").arg(command));
    if (CGlobal::executeSystemCommand(command, true) != 0)
    {
        WYN_ERROR(QString("system call failed to execute %1 command").arg(command));
        return false;
    }
    QString text;
    if (!CGlobal::readFromFile(text, uptimeFile))
    {
        WYN_ERROR(QString("Failed to read contents from file %1").arg(uptimeFile));
        return false;
    }
    const qint64 microseconds = text.simplified().toLongLong();
    seconds = microseconds / 1000000;
    return true;
}

bool CGlobal::getHostBoot(HostBoot& boot)
{
    // The uptime is sampled somewhere between these two readings: an answer that comes late only
    // widens the span, it never shows as time the uptime lost against the clock.
    struct timespec before = {};
    if (::clock_gettime(CLOCK_MONOTONIC, &before) != 0)
        return false;
    qint64 seconds = 0;
    if (!readUptimeSeconds(seconds) || seconds <= 0)
        return false;
    struct timespec after = {};
    if (::clock_gettime(CLOCK_MONOTONIC, &after) != 0)
        return false;
    boot.uptimeSeconds = seconds;
    boot.monotonicBeforeSeconds = qint64(before.tv_sec);
    boot.monotonicSeconds = qint64(after.tv_sec);
    // A new one at every boot, and no clock can move it.
    boot.id = CBootIdentity::current().text();
    return true;
}

bool CGlobal::getOSDetails(QString& name, QString& version)
{
    name = QStringLiteral("VMware ESXi");
    // Read through a pipe: no shared output file that another user could
    // replace or redirect.
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("vmware"), QStringList() << QStringLiteral("-v"), out,
                    kVersionQueryWaitMs))
        return false;
    const int nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    const QString text = QString::fromLocal8Bit(out);
    if (text.isEmpty())
        return false;
    const QStringList parts = text.split(' ', Qt::KeepEmptyParts);
    if (parts.size() <= 2)
        return false;
    version = parts.at(2);
    return true;
}
