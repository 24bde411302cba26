#ifndef FILEDIGEST_H
#define FILEDIGEST_H

#include <QByteArray>
#include <QString>

// Digests of files on disk, read in pieces so that a large image costs no memory.
class CFileDigest
{
public:
    // The SHA-512 of the file as lower-case hex; empty when it cannot be read.
    static QByteArray sha512Hex(const QString& path);
};

#endif // FILEDIGEST_H
