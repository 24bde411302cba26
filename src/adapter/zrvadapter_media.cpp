// CZRVAdapter: the controller's virtual media: found, mounted, ejected.

#include "zrvadapter.h"

#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"

#undef WYN_LOG_SOURCE
// Finds the controller's device for a media type and inserts or ejects an image there over REST.
// Mounting, ejecting and the mounted check all start from getVirtualMediaPath, which walks from
// the managers down to their media devices until one fits, then answers from m_virtualmediapaths.
// Success from that search does not prove that a device was found, so the callers also test the
// URI for being empty. Mount and eject are both a PATCH of the device's Image member: an image URI
// inserts, null ejects.
#define WYN_LOG_SOURCE "zrvadapter.cpp"

// Takes the first device whose MediaTypes lists mediaType. A failed read below the manager
// collection skips that branch alone, so one unreadable manager does not end the search. uri is
// written only when a device is known; callers therefore pass in an empty string and test it
// afterwards.
RetCode CZRVAdapter::getVirtualMediaPath(QString& uri, QString mediaType)
{
    // The lower-case key lets "DVD" and "dvd" share one entry, in line with the case-insensitive
    // match on MediaTypes below.
    const QString key = mediaType.toLower();
    if (m_virtualmediapaths.contains(key))
    {
        uri = m_virtualmediapaths.value(key);
        return RC_SUCCESS;
    }
    QString etag;
    QSharedPointer<CHIntent> managers;
    RetCode result = funcZRVGet(m_manageruri, managers, etag, false);
    if (result != 0)
        return result;
    managers->changeBasicToList(QStringLiteral("Members"));
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> managerList = managers->ghl(QStringLiteral("Members"), ok);
    if (!ok)
        return RC_SUCCESS;
    QString found;
    for (const QSharedPointer<CHIntent>& manager : managerList)
    {
        // The break at a match leaves only the device loop; this test ends the manager loop as
        // well.
        if (!found.isEmpty())
            break;
        if (manager.isNull())
            continue;
        const QString managerUri = manager->gs(QStringLiteral("@odata.id"), ok);
        if (!ok)
            continue;
        QSharedPointer<CHIntent> managerPage;
        result = funcZRVGet(managerUri, managerPage, etag, false);
        if (result != 0)
            continue;
        const QSharedPointer<CHIntent> media = managerPage->gh(QStringLiteral("VirtualMedia"), ok);
        const QString mediaUri = (ok && media) ? media->gs(QStringLiteral("@odata.id"), ok) : QString();
        if (!ok)
            continue;
        QSharedPointer<CHIntent> collection;
        result = funcZRVGet(mediaUri, collection, etag, false);
        if (result != 0)
            continue;
        collection->changeBasicToList(QStringLiteral("Members"));
        const QList<QSharedPointer<CHIntent>> devices = collection->ghl(QStringLiteral("Members"), ok);
        for (const QSharedPointer<CHIntent>& device : devices)
        {
            if (device.isNull())
                continue;
            const QString deviceUri = device->gs(QStringLiteral("@odata.id"), ok);
            if (!ok)
                continue;
            QSharedPointer<CHIntent> devicePage;
            result = funcZRVGet(deviceUri, devicePage, etag, false);
            if (result != 0)
                continue;
            const QStringList types = devicePage->gsl(QStringLiteral("MediaTypes"), ok);
            if (ok && types.contains(mediaType, Qt::CaseInsensitive))
            {
                found = deviceUri;
                break;
            }
        }
    }
    // The code returned here is that of the last read. If the last device was read well but lists
    // only "Floppy" while "DVD" was asked for, the caller gets 0 and an untouched uri. A miss is
    // not stored, so the next call searches again.
    if (found.isEmpty())
        return result;
    // One device per media type: a floppy image never goes to the DVD drive.
    m_virtualmediapaths.insert(key, found);
    // These two describe the device found last, whatever its type, and a cache hit does not update
    // them. Lookups by type go through the map.
    m_virtualmediapath = found;
    m_virtualmediapathfound = true;
    uri = found;
    return RC_SUCCESS;
}

// False also covers a missing device and a failed read, so it does not prove that the drive is
// empty. The caller's etag goes to the read of the device, not to the search.
bool CZRVAdapter::isMediaMounted(QString mediaType, QString& etag)
{
    QString uri;
    const RetCode result = getVirtualMediaPath(uri, mediaType);
    WYN_INFO(QStringLiteral("Virtual Media path:%1").arg(uri));
    if (result != 0 || uri.isEmpty())
    {
        WYN_INFO(QStringLiteral("Unable to get Virtual Media path"));
        return false;
    }
    QSharedPointer<CHIntent> device;
    const int read = funcZRVGet(uri, device, etag, false);
    if (read != 0)
    {
        WYN_INFO(QStringLiteral("GET REST call error code = %1 for %2").arg(read).arg(uri));
        return false;
    }
    bool ok = false;
    // gb sets ok before the right-hand side is evaluated, so a device without a readable Inserted
    // member counts as not mounted.
    const bool inserted = device->gb(QStringLiteral("Inserted"), ok) && ok;
    WYN_INFO(QStringLiteral("Nimo Virtual media is mounted :%1").arg(inserted ? "YES" : "NO"));
    return inserted;
}

// Folds the two ways a search can miss, an error code or success with an empty uri, into one
// false.
bool CZRVAdapter::mediaDevice(const QString& mediaType, QString& uri)
{
    const RetCode search = getVirtualMediaPath(uri, mediaType);
    WYN_INFO(QStringLiteral("Virtual Media path:%1").arg(uri));
    if (search == 0 && !uri.isEmpty())
        return true;
    WYN_INFO(QStringLiteral("Not able to retreive the virtual media path"));
    return false;
}

RetCode CZRVAdapter::mountISOViaNIMO(QString imageUri, QString mediaType, QString& etag)
{
    QString uri;
    // Without a device there is nothing to send the image to.
    if (!mediaDevice(mediaType, uri))
        return RC_FAILURE;
    CHIntent insert;
    insert.amm(QStringLiteral("Image"), imageUri);
    // Only a DVD carries the vendor object, nested as Oem, then m_oemword, then
    // BootOnNextServerReset set to false. Other media types send Image alone.
    if (mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive) == 0)
    {
        CHIntent boot;
        boot.amm(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.amm(m_oemword, &boot, true);
        insert.amm(QStringLiteral("Oem"), &oem, true);
    }
    QByteArray body;
    const int result = performZRVcalls(REST_PATCH, uri, body, etag, insert, FinalAnswer::MediaBusy);
    // The same MediaBusy value is given to the request and to this test, which looks at both code
    // and body. A busy device gets its own return code so that callers can tell it from other
    // failures.
    if (isFinalAnswer(FinalAnswer::MediaBusy, result, body))
        return VIRTUAL_MEDIA_BUSY;
    return result;
}

RetCode CZRVAdapter::disMountISO(QString mediaType)
{
    QString uri;
    if (!mediaDevice(mediaType, uri))
        return RC_FAILURE;
    // The shared pointer owns the parsed object and must outlive sendObject, which gets only the
    // raw pointer.
    const QSharedPointer<CHIntent> eject = CHIntent::toHIntentFromJson(QStringLiteral("{\"Image\": null}"));
    QString etag;
    const int result = sendObject(REST_PATCH, uri, eject.data(), etag);
    WYN_INFO(QStringLiteral("ret:%1").arg(result));
    return result;
}
