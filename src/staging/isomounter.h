#ifndef ISOMOUNTER_H
#define ISOMOUNTER_H

// CISOMounter: makes an image on a web server (a bundle ISO or a floppy
// image) readable on this host through the controller's virtual media. It has
// the controller insert the image, waits for the host to see the new drive and
// finds the folder that holds the image's contents: root's mount of the
// controller's new virtual CD-ROM device, one the host made by itself or the
// fixed mount point where the mounter mounts it. disMount() undoes the
// mounter's own. No other account's mount is ever taken for the image.

#include "retcode.h"

#include <QList>
#include <QString>
#include <QStringList>

class CZRVAdapter;

class CISOMounter
{
public:
    // Where the mounter mounts the controller's virtual CD-ROM itself.
    static const QString kFixedMountPoint;
    // The media type of the controller's virtual floppy drive.
    static const QString kFloppyMediaType;
    // The host's time to see a newly inserted drive, and to mount one.
    static constexpr int kInsertWaitMs = 15000;
    static constexpr int kOwnMountWaitMs = 5000;
    // One reading of the mount table.
    static constexpr int kMountTableLimitMs = 300000;

    struct Waits
    {
        int insertMs = kInsertWaitMs;
        int ownMountMs = kOwnMountWaitMs;
    };

    explicit CISOMounter(CZRVAdapter& adapter);
    // The same with shorter waits (unit tests).
    CISOMounter(CZRVAdapter& adapter, const Waits& waits);
    ~CISOMounter();
    CISOMounter(const CISOMounter&) = delete;
    CISOMounter& operator=(const CISOMounter&) = delete;

    // Inserts the image at uri into the controller's drive of mediaType
    // ("DVD", "Floppy") and fills mountPoints with the folder that shows it:
    // for "Floppy" a new USB mount point of root's; else root's new mount of
    // the new virtual CD-ROM holding a bundle folder, or the fixed mount point
    // with that device mounted on it.
    // 0 inserted and located, 28 the controller's virtual media is busy,
    // 1 any other failure. An image that was inserted but could not be
    // located is ejected again before 1 is returned.
    [[nodiscard]] RetCode mountISO(QString uri, QStringList& mountPoints, QString mediaType);
    // Unmounts the fixed mount point when this object mounted it, then has the
    // controller eject the image; the eject's result.
    RetCode disMount(QString mediaType);
    // Appends the mount points of the host's mount table to mountPaths;
    // count is how many were appended.
    void getDriveDetails(int& count, QStringList& mountPaths);

    bool isMountedByAgent() const { return mountedByAgent; }

    // The mount point of each line of a mount table ("<device> on <mount point>
    // type <fs> (<options>)"): the third field at single blanks; a line with
    // fewer fields or an empty third field gives nothing. With usbOnly, only
    // the lines that mention "usb".
    static QStringList mountPointsOfTable(const QString& table, bool usbOnly);
    // One line of the mount table: its device, its mount point, and whether root mounted it (no
    // FUSE user_id of another account).
    struct Mount
    {
        QString device;
        QString point;
        bool byRoot = true;
    };
    static QList<Mount> mountsOfTable(const QString& table);
    // Where root mounted device, by the mounts; empty when nowhere.
    static QString bundleMountOf(const QList<Mount>& mounts, const QString& device);
    // Whether what shows at point is root's mount.
    static bool rootMountAt(const QList<Mount>& mounts, const QString& point);
    // True when folder holds a bundle folder: "packages", or "cvn/swpackages".
    static bool holdsBundleFolder(const QString& folder);

    // The virtual floppy: the first USB mount point holding a file that
    // matches nameFilters. False when the host has no USB mount point at all
    // (path empty); true otherwise, with path empty when none holds one.
    static bool findFloppyMountedPath(QString& path, QStringList nameFilters);
    // The USB mount points of the mount table, each followed by one blank.
    static QString getFloppyDevicePath();
    // The first candidate folder holding a file that matches nameFilters.
    static QString findCorrectFloppyMountPath(QStringList candidates, QStringList nameFilters);

private:
    void ejectAfterFailure(const QString& mediaType);
    // getDriveDetails(), and the mount points of the lines that mention "usb".
    void readDriveDetails(int& count, QStringList& mountPaths, QStringList& usbPaths,
                          QList<Mount>* mounts = nullptr);

    CZRVAdapter& adapter;
    int driveCountBeforeMount;
    int driveCountAfterMount;
    QStringList drivesBeforeMount;
    QStringList drivesAfterMount;
    bool mountedByAgent;
    Waits waits;
};

#endif // ISOMOUNTER_H
