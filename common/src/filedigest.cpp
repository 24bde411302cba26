/*
 * Streams a file through SHA-512; an empty file still gives 128 hex digits, so an empty result
 * means failure.
 */
#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

QByteArray CFileDigest::sha512Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}
