#include "isomounter.h"

#include "global.h"
#include "logger.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

const QString CISOMounter::kFixedMountPoint = QStringLiteral("/media/cvnwynvmediaiso");
const QString CISOMounter::kFloppyMediaType = QStringLiteral("Floppy");

namespace
{
const QString kMountProgram = QStringLiteral("mount");

bool runMountTable(QString& table)
{
    QByteArray out;
    QByteArray err;
    if (!CGlobal::runProcess(QString(), kMountProgram, QStringList(), out, err,
                             CISOMounter::kMountTableLimitMs))
        return false;
    table = QString::fromLocal8Bit(out).trimmed();
    return true;
}
} // namespace

CISOMounter::CISOMounter(CZRVAdapter& adapter) : CISOMounter(adapter, Waits()) {}

CISOMounter::CISOMounter(CZRVAdapter& adapter, const Waits& waits)
    : adapter(adapter), driveCountBeforeMount(0), driveCountAfterMount(0), mountedByAgent(false), waits(waits)
{
}

CISOMounter::~CISOMounter() = default;

QList<CISOMounter::Mount> CISOMounter::mountsOfTable(const QString& table)
{
    QList<Mount> mounts;
    const QStringList lines = table.split(QRegExp(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    // A FUSE file system that a user other than root mounted says so in its options; its device
    // name (fsname) is the user's to choose.
    static const QRegularExpression otherUser(QStringLiteral("[(,]user_id=(?!0[,)])\\d+"));
    for (const QString& line : lines)
    {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (fields.size() < 3 || fields.at(2).isEmpty())
            continue;
        mounts << Mount{fields.at(0), fields.at(2), !otherUser.match(line).hasMatch()};
    }
    return mounts;
}

QStringList CISOMounter::mountPointsOfTable(const QString& table, bool usbOnly)
{
    QStringList points;
    for (const Mount& mount : mountsOfTable(table))
    {
        // The controller's USB floppy is named so by its device or its mount
        // point, never by the rest of the line (options, a type), and it is not
        // a user's own mount.
        if (usbOnly && ((!mount.device.contains(QStringLiteral("usb")) &&
                         !mount.point.contains(QStringLiteral("usb"))) ||
                        !mount.byRoot))
            continue;
        points << mount.point;
    }
    return points;
}

bool CISOMounter::holdsBundleFolder(const QString& folder)
{
    return QFileInfo(folder + QStringLiteral("/packages")).isDir() ||
           QFileInfo(folder + QStringLiteral("/cvn/swpackages")).isDir();
}

void CISOMounter::getDriveDetails(int& count, QStringList& mountPaths)
{
    QStringList usbPaths;
    readDriveDetails(count, mountPaths, usbPaths);
}

void CISOMounter::readDriveDetails(int& count, QStringList& mountPaths, QStringList& usbPaths,
                                   QList<Mount>* mounts)
{
    count = 0;
    QString table;
    if (!runMountTable(table))
    {
        WYN_INFO(QStringLiteral("Failed to execute mount command"));
        return;
    }
    for (const QString& point : mountPointsOfTable(table, false))
    {
        WYN_INFO(QStringLiteral("Inserting mountPath=%1").arg(point));
        mountPaths << point;
        ++count;
    }
    usbPaths << mountPointsOfTable(table, true);
    if (mounts)
        *mounts = mountsOfTable(table);
}

bool CISOMounter::rootMountAt(const QList<Mount>& mounts, const QString& point)
{
    // The last mount at a point is the one its path shows.
    bool byRoot = false;
    for (const Mount& mount : mounts)
        if (mount.point == point)
            byRoot = mount.byRoot;
    return byRoot;
}

QString CISOMounter::bundleMountOf(const QList<Mount>& mounts, const QString& device)
{
    // Only root's mount of the controller's own device is the bundle; whoever else mounts an image
    // (a user's FUSE mount, whatever device name it gives itself) shows nothing the agent reads.
    for (const Mount& mount : mounts)
    {
        if (mount.device != device || !rootMountAt(mounts, mount.point))
        {
            if (mount.device == device)
                WYN_INFO(QStringLiteral("The mount of %1 at %2 is another account's and is not read")
                             .arg(device, mount.point));
            continue;
        }
        return mount.point;
    }
    return QString();
}

void CISOMounter::ejectAfterFailure(const QString& mediaType)
{
    // An inserted image that could not be located is taken out again, so the
    // next attempt and later runs find the controller's drive free.
    const RetCode ret = adapter.disMountISO(mediaType);
    if (ret != 0)
        WYN_INFO(QStringLiteral("Ejecting the image after the failed mount failed: %1").arg(ret));
}

RetCode CISOMounter::mountISO(QString uri, QStringList& mountPoints, QString mediaType)
{
    driveCountBeforeMount = 0;
    driveCountAfterMount = 0;
    drivesBeforeMount.clear();
    drivesAfterMount.clear();
    mountPoints.clear();

    getDriveDetails(driveCountBeforeMount, drivesBeforeMount);
    WYN_INFO(QStringLiteral("driveCountBeforeMount=%1").arg(driveCountBeforeMount));
    QStringList cdromsBefore;
    CGlobal::getCDROMDevicesOnLinux(cdromsBefore);

    QString error;
    const RetCode inserted = adapter.mountISOViaNIMO(uri, mediaType, error);
    if (inserted == 28)
    {
        WYN_ERROR(QStringLiteral("Nimo Virtual Media is busy\n"));
        return 28;
    }
    if (inserted != 0)
    {
        WYN_INFO(QStringLiteral("Failed to mount iso\n"));
        return 1;
    }

    WYN_INFO(QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    CGlobal::timeToWait(waits.insertMs);
    WYN_INFO(QStringLiteral("ISO Mounted successfully\n"));

    QStringList usbDrivesAfterMount;
    QList<Mount> mountsAfter;
    readDriveDetails(driveCountAfterMount, drivesAfterMount, usbDrivesAfterMount, &mountsAfter);
    WYN_INFO(QStringLiteral("driveCountAfterMount=%1").arg(driveCountAfterMount));

    // The controller's virtual floppy reaches the host as USB storage that the
    // host mounts by itself; it holds no bundle folder and there is no CD-ROM
    // device to mount, so a new USB mount point of root's is the floppy.
    if (mediaType == kFloppyMediaType)
    {
        for (const QString& point : usbDrivesAfterMount)
        {
            if (drivesBeforeMount.contains(point))
                continue;
            WYN_INFO(QStringLiteral("Found the floppy at the new USB mount point %1").arg(point));
            mountPoints << point;
            return 0;
        }
    }

    // A bundle is read only from the controller's device that appeared: as root mounted it, the
    // host by itself or the mounter at its own mount point, never from any other new mount.
    WYN_INFO(QStringLiteral("Checking whether any new Virtual DVD-ROM device is created\n"));
    QStringList cdroms;
    CGlobal::getCDROMDevicesOnLinux(cdroms);
    for (const QString& before : cdromsBefore)
        cdroms.removeAll(before);
    cdroms.removeAll(QString());
    if (cdroms.isEmpty())
    {
        WYN_INFO(QStringLiteral("No new Virtual DVD-ROM devices are created"));
        ejectAfterFailure(mediaType);
        return 1;
    }
    for (QString device : cdroms)
    {
        if (CGlobal::isVMediaDevice(device) != 0)
        {
            WYN_INFO(QStringLiteral("Device %1 is not an Nimo virtual device\n").arg(device));
            continue;
        }
        const QString hostMount = bundleMountOf(mountsAfter, device);
        if (!hostMount.isEmpty() && !drivesBeforeMount.contains(hostMount) && holdsBundleFolder(hostMount))
        {
            WYN_INFO(QStringLiteral("The host mounted %1 at %2").arg(device, hostMount));
            mountPoints << hostMount;
            return 0;
        }
        if (CGlobal::mountNewDeviceOnLinux(device) != 0)
        {
            ejectAfterFailure(mediaType);
            return 1;
        }
        CGlobal::timeToWait(waits.ownMountMs);
        QStringList usbPaths;
        QList<Mount> mounts;
        readDriveDetails(driveCountAfterMount, drivesAfterMount, usbPaths, &mounts);
        if (!rootMountAt(mounts, kFixedMountPoint))
        {
            WYN_INFO(QStringLiteral("Error while mounting the Nimo virtual device %1 at %2\n")
                         .arg(device, kFixedMountPoint));
            ejectAfterFailure(mediaType);
            return 1;
        }
        WYN_INFO(QStringLiteral("Mounted %1 at %2 successfully").arg(device, kFixedMountPoint));
        mountPoints << kFixedMountPoint;
        mountedByAgent = true;
        return 0;
    }
    // None of the new drives is the controller's: what was inserted is not
    // seen here, so it is taken out again rather than left in the drive.
    ejectAfterFailure(mediaType);
    return 1;
}

RetCode CISOMounter::disMount(QString mediaType)
{
    if (mountedByAgent)
        CGlobal::unMountNewDeviceOnLinux(kFixedMountPoint);
    return adapter.disMountISO(mediaType);
}

// ---------------------------------------------------------------- virtual floppy

QString CISOMounter::getFloppyDevicePath()
{
    WYN_INFO(QStringLiteral("Determining the mounted floppy device location"));
    QString table;
    if (!runMountTable(table))
    {
        WYN_ERROR(QStringLiteral(
            "Mount Command error, the floppy device path could not be found. Configure Staging will fail."));
        return QString();
    }
    QString path;
    for (const QString& point : mountPointsOfTable(table, true))
        path += point + QLatin1Char(' ');
    return path;
}

QString CISOMounter::findCorrectFloppyMountPath(QStringList candidates, QStringList nameFilters)
{
    for (const QString& candidate : candidates)
    {
        QDir dir(candidate);
        if (!dir.exists())
            continue;
        const QStringList files = dir.entryList(nameFilters, QDir::Files | QDir::NoDotAndDotDot);
        if (!files.isEmpty())
            return candidate;
    }
    return QString();
}

bool CISOMounter::findFloppyMountedPath(QString& path, QStringList nameFilters)
{
    path = getFloppyDevicePath().trimmed();
    if (path.isEmpty())
    {
        WYN_INFO(QStringLiteral("No mount points available for usb"));
        return false;
    }
    WYN_INFO(QStringLiteral("Available mount points for usb are %1").arg(path));
    const QStringList candidates = path.contains(QLatin1Char(' '))
                                       ? path.split(QLatin1Char(' '), Qt::KeepEmptyParts)
                                       : QStringList{path};
    path = findCorrectFloppyMountPath(candidates, nameFilters);
    return true;
}
