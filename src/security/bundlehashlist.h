#ifndef BUNDLEHASHLIST_H
#define BUNDLEHASHLIST_H

#include <QByteArray>
#include <QString>

// The bundle's signed aggregate hash list ("assets/signature/tarq_aggr_linux64.hash" of the bundle
// folder, with its ".compsig"), checked with the built-in engine key as the engine files are: a file
// of the bundle is vouched for only where that list holds a line for its path whose SHA-512 is the
// one of the bytes the agent read.
class CBundleHashList
{
public:
    // bundleFolder: the bundle folder of a mounted image ("packages"); relativePath: the file's path
    // inside it; bytes: the file as read, once. False, with why, when the list is missing, its
    // signature does not hold, or it has no line for the path with the bytes' digest.
    static bool covers(const QString& bundleFolder, const QString& relativePath, const QByteArray& bytes,
                       QString& why);
};

#endif // BUNDLEHASHLIST_H
