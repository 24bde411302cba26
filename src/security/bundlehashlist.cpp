#include "bundlehashlist.h"

#include "atomicfile.h"
#include "global.h"
#include "logger.h"
#include "securityutilitylinux_p.h"
#include "workfolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

using namespace securityutil;

namespace
{
// The list and its signature are far smaller; a bigger file is no list.
const qint64 kListLimit = 16 * 1024 * 1024;

bool readSmall(const QString& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kListLimit)
        return false;
    bytes = file.read(kListLimit + 1);
    return bytes.size() <= kListLimit;
}

// The digest a sha512sum line gives the path ("<hex>  <path>" or "<hex> *<path>"); empty when
// no line names exactly that path.
QByteArray digestOf(const QByteArray& list, const QString& path)
{
    const QByteArray wanted = QFile::encodeName(path);
    for (QByteArray line : list.split('\n'))
    {
        if (line.endsWith('\r'))
            line.chop(1);
        const int blank = line.indexOf(' ');
        if (blank <= 0)
            continue;
        QByteArray name = line.mid(blank + 1);
        if (name.startsWith(' ') || name.startsWith('*'))
            name.remove(0, 1);
        if (name.startsWith("./"))
            name.remove(0, 2);
        if (name == wanted)
            return line.left(blank).toLower();
    }
    return QByteArray();
}
} // namespace

bool CBundleHashList::covers(const QString& bundleFolder, const QString& relativePath,
                             const QByteArray& bytes, QString& why)
{
    const QString signatureFolder = QDir(bundleFolder).filePath(QStringLiteral("assets/signature"));
    QByteArray list;
    QByteArray signature;
    if (!readSmall(joinPath(signatureFolder, AGGR_HASH), list) ||
        !readSmall(joinPath(signatureFolder, AGGR_SIG), signature))
    {
        why = QStringLiteral("the bundle carries no signed hash list");
        return false;
    }
    // The list, its signature and the key are checked as copies in the work folder: what is checked
    // is what is read afterwards, whatever the medium shows by then.
    const QString work = CWorkFolder::isOpen() ? CWorkFolder::path() : QStringLiteral("/var/tmp/wyn");
    const QString listCopy = joinPath(work, QStringLiteral("bundle-") + AGGR_HASH);
    const QString signatureCopy = joinPath(work, QStringLiteral("bundle-") + AGGR_SIG);
    const QString keyCopy = joinPath(work, QStringLiteral("bundle-") + NEW_KEY);
    bool signedList = CAtomicFile::replace(listCopy, list) &&
                      CAtomicFile::replace(signatureCopy, signature) && copyBuiltIn(NEW_KEY, keyCopy);
    signedList = signedList && CGlobal::verifyHashSignature(listCopy, signatureCopy, keyCopy, true);
    for (const QString& copy : {listCopy, signatureCopy, keyCopy})
        CWorkFolder::removeFile(copy);
    if (!signedList)
    {
        why = QStringLiteral("the signature of the bundle's hash list does not hold");
        return false;
    }
    const QByteArray recorded = digestOf(list, relativePath);
    if (recorded.isEmpty())
    {
        why = QStringLiteral("the bundle's signed hash list does not list it");
        return false;
    }
    if (QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex() != recorded)
    {
        why = QStringLiteral("it differs from the digest the bundle's signed hash list holds");
        return false;
    }
    return true;
}
