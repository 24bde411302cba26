// CGlobal: bundle archives and the deployment engine's files.

#include "global.h"

#include "global_p.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>
#include <QRegExp>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

namespace
{

const char* const kEngineTempFolderName = "CVNTARQ";
// The three "?" stand for exactly three characters between "tarq" and "_b", so
// "cvntarq800_b12.txt" is listed, while a name with a two-digit or four-digit number there is not.
const char* const kEngineBuildFilePattern = "*tarq???_b*.txt";
// Engine versions above this one use the newer file layout.
const int kDebrandedEngineVersion = 799;
// An entry name may be at most 255 bytes long: unzipComponent refuses 256 or more, which keeps one
// byte free for the terminating NUL.
const int kZipNameBufferSize = 256;

// The pattern has to cover the whole name, in any letter case: "*.vmexe" accepts "A.VMEXE" but not
// "a.vmexe64", which is why getBundleZip asks for the two separately.
bool wildcardMatch(const QString& pattern, const QString& name)
{
    QRegExp expression(pattern, Qt::CaseInsensitive, QRegExp::Wildcard);
    return expression.exactMatch(name);
}

// Splits a zip entry name into the folder names below the destination, "."
// and ".." resolved. False for anything but a plain relative path: an
// absolute or drive name, a Qt resource name (":..."), a backslash
// separator, or a ".." that climbs above the destination.
bool entryComponents(const QString& name, QStringList& components)
{
    components.clear();
    if (name.isEmpty() || name.startsWith('/') || name.startsWith(':') || name.contains('\\'))
        return false;
    // Empty parts are dropped, so doubled and trailing slashes do not matter: "a//b/" gives "a"
    // and "b".
    const QStringList parts = name.split('/', Qt::SkipEmptyParts);
    for (const QString& part : parts)
    {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
        {
            // A ".." only takes back a folder named earlier in the same entry: "a/../b" becomes
            // "b", while "../b" has nothing to take back and is refused.
            if (components.isEmpty())
                return false;
            components.removeLast();
            continue;
        }
        components << part;
    }
    // The list can be empty here, as for "./" or "a/..", which both mean the destination itself.
    // writeEntry accepts that for a folder entry and fails it for a file entry.
    return true;
}

// Owns one descriptor.
class CFd
{
public:
    // A negative value means that nothing is owned, so the result of a failed open can be handed
    // in directly and tested with get().
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_fd; }
    // Gives up ownership without closing. The caller must close the descriptor itself, and the
    // destructor then leaves it alone.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens (making when missing) the folders below base one at a time, never
// following a symbolic link, so every path stays under base's descriptor.
// Returns the last folder's descriptor, or -1.
int openFolders(int base, const QStringList& folders)
{
    // The loop closes each folder once the next one is open, so it starts from a duplicate and the
    // caller's base stays open. With no folders to open, this duplicate is the result, and the
    // caller owns it in either case.
    int current = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    for (const QString& folder : folders)
    {
        if (current < 0)
            return -1;
        const QByteArray native = QFile::encodeName(folder);
        // A name that already exists is fine at this point. If it is a file or a symbolic link
        // instead of a folder, the openat below refuses it.
        if (::mkdirat(current, native.constData(), 0777) != 0 && errno != EEXIST)
        {
            ::close(current);
            return -1;
        }
        const int next =
            ::openat(current, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        // A failed open leaves -1 here. The next round returns on it, or the loop ends and the -1
        // itself is returned.
        current = next;
    }
    return current;
}

// Writes until all bytes are out, since one write may take only part of them. On failure, written
// still tells how many bytes went out, which writeEntry puts in its error line.
bool writeAll(int fd, const char* data, qint64 size, qint64& written)
{
    written = 0;
    while (written < size)
    {
        const ssize_t n = ::write(fd, data + written, static_cast<size_t>(size - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that accepts nothing counts as a failure too, otherwise the loop could spin for
        // ever without progress.
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

} // namespace

// Removes the engine's folder below the chosen temporary folder. A folder that is not there counts
// as success, so the call can be repeated.
bool CGlobal::removeCvntarqDir(bool useTempPath)
{
    QString folder;
    if (useTempPath)
        getTempPath(folder);
    else
        getCVNTARQTempDir(folder);
    const QString name = QString::fromLatin1(kEngineTempFolderName);
    const QStringList entries = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    if (!entries.contains(name))
        return true;
    return removeFolder(folder + QLatin1Char('/') + name);
}

// Takes the version from the name of each build file, not from its content. The caller's list is
// replaced, and it ends up empty when no file matches; the return code then stays at
// RC_TARQ_PREVIOUS_VERSION.
RetCode CGlobal::readTARQVersion(QString stagingFolder, QStringList& versions)
{
    const QStringList files = QDir(stagingFolder)
                                  .entryList(QStringList() << QString::fromLatin1(kEngineBuildFilePattern),
                                             QDir::Files, QDir::Name | QDir::IgnoreCase);
    WYN_INFO(QString("Staging directory: %1 and fileList is [%2]")
                 .arg(stagingFolder, files.join(QStringLiteral("||"))));
    WYN_INFO(QString("Number of build files available are: %1 ").arg(files.size()));
    QStringList collected;
    for (const QString& name : files)
    {
        if (!name.contains('_'))
        {
            WYN_ERROR(QString("The TARQ build filename is not correctly formatted at stagingDirectory=[%1].")
                          .arg(stagingFolder));
            continue;
        }
        // For "cvntarq800_b12.txt" the part before the first "_" is "cvntarq800", which splits at
        // "tarq" into "cvn" and "800"; the second piece is the version.
        const QStringList pieces = name.split('_').first().split(QStringLiteral("tarq"));
        if (pieces.size() >= 2)
            collected << pieces.at(1);
    }
    versions = collected;
    RetCode code = RC_TARQ_PREVIOUS_VERSION;
    for (const QString& version : versions)
    {
        WYN_INFO(QString("Version value is: %1 ").arg(version));
        // One version above the limit decides for the whole folder: 800 gives the debranded code,
        // 799 does not. Text that is not a number converts to 0 and so counts as an older version.
        if (version.toInt() > kDebrandedEngineVersion)
        {
            code = RC_TARQ_DEBRANDED_VERSION;
            break;
        }
    }
    WYN_INFO(QString("RetCode from readTARQVersion is: %1 ").arg(code));
    return code;
}

// Succeeds only when the folder holds exactly one such file. With none or several there is no
// basis for a choice, so it returns 1 and leaves name as it was.
int CGlobal::getvmexeName(QString folder, QString& name)
{
    const QStringList files =
        QDir(folder).entryList(QStringList() << QStringLiteral("*.vmexe") << QStringLiteral("*.VMEXE"),
                               QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (files.size() == 1)
    {
        name = files.first();
        return 0;
    }
    WYN_ERROR(QString("One vmexe file is expected in path %1, but %2 number vmexe files found")
                  .arg(folder)
                  .arg(files.size()));
    return 1;
}

// Picks one file from the entries: at level 1 a lone "*VMw.zip" comes first, then a vmexe file
// that suits the host, and at any level a lone zip is the last resort. Returns 0 with name set, or
// 1 with name unchanged.
int CGlobal::getBundleZip(const QStringList& entries, QString& name, int level)
{
    QString osName;
    QString osVersion;
    getOSDetails(osName, osVersion);
    // Only the major number counts: "6.7.0" is cut to "6.7" and becomes 6, "7.0.3" becomes 7. A
    // version that cannot be read becomes 0 and is handled like 6 and below.
    const int esxiMajor = static_cast<int>(osVersion.left(3).toDouble());

    // The candidates are the files the archive itself put at the top of its folder: whatever else
    // the folder may hold was never signed and is never a candidate.
    QStringList files;
    for (const QString& entry : entries)
    {
        // Folder entries are recorded with a trailing "/", so this test drops them together with
        // everything inside subfolders.
        if (entry.contains(QLatin1Char('/')) || entry == QLatin1String("metadata.zip"))
            continue;
        if (wildcardMatch(QStringLiteral("*.vmexe"), entry) ||
            wildcardMatch(QStringLiteral("*.vmexe64"), entry) ||
            wildcardMatch(QStringLiteral("*.zip"), entry))
            files << entry;
    }
    // Sorting makes the "first match" below depend on the names and not on the order of entries in
    // the archive.
    std::sort(files.begin(), files.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    // An archive may hold the same name twice. Unpacking leaves one file, and counting it twice
    // would make a lone zip look like two.
    files.removeDuplicates();
    QStringList zips;
    for (const QString& file : files)
    {
        if (wildcardMatch(QStringLiteral("*.zip"), file))
            zips << file;
    }

    QString chosen;
    // Set when the lone zip is a "*VMw.zip" that g_isVmwInstallAllowed forbids. A vmexe file may
    // still be chosen, but the fallback to a lone zip must not bring the forbidden one back.
    bool barred = false;
    if (level == 1)
    {
        if (zips.size() == 1 && wildcardMatch(QStringLiteral("*VMw.zip"), zips.first()))
        {
            if (g_isVmwInstallAllowed)
                chosen = zips.first();
            else
                barred = true;
        }
        if (chosen.isEmpty())
        {
            // Hosts up to major version 6 get the "*.vmexe" file and later ones the "*.vmexe64"
            // file. There is no fallback from one kind to the other.
            const QString pattern = esxiMajor <= 6 ? QStringLiteral("*.vmexe") : QStringLiteral("*.vmexe64");
            for (const QString& file : files)
            {
                if (wildcardMatch(pattern, file))
                {
                    chosen = file;
                    break;
                }
            }
        }
    }
    // With two or more zips the choice would be arbitrary, so none is taken and the call fails.
    if (chosen.isEmpty() && !barred && zips.size() == 1)
        chosen = zips.first();
    if (chosen.isEmpty())
    {
        WYN_ERROR(QStringLiteral("No Firmware or Software component found"));
        return 1;
    }
    name = chosen;
    return 0;
}

// Reads the whole file into a malloc buffer that the caller must release with free. The data
// pointer is set only on success, so a caller must not use or free it after a return of 1.
int CGlobal::readFromZipFile(QString path, char** data, int& length)
{
    const QByteArray native = path.toLatin1();
    FILE* file = fopen(native.constData(), "rb");
    if (!file)
    {
        WYN_ERROR(QString("Could not open the file %1").arg(path));
        return 1;
    }
    if (fseek(file, 0, SEEK_END) != 0)
    {
        WYN_ERROR(QStringLiteral("Failed during fseek to the end of the file"));
        fclose(file);
        return 1;
    }
    const long size = ftell(file);
    // This one test covers a failed ftell (-1), an empty file, and a size that would not fit the
    // int length.
    if (size < 1 || size > 0x7fffffffL)
    {
        WYN_ERROR(QStringLiteral("Failed during ftell while determining the length of the file"));
        fclose(file);
        return 1;
    }
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!buffer)
    {
        WYN_ERROR(QStringLiteral("Error in allocating memory"));
        fclose(file);
        return 1;
    }
    if (fseek(file, 0, SEEK_SET) != 0)
    {
        WYN_ERROR(QStringLiteral("Failed during fseek to the start of the file"));
        free(buffer);
        fclose(file);
        return 1;
    }
    const size_t read = fread(buffer, 1, static_cast<size_t>(size), file);
    fclose(file);
    // Set before the check, so after a short read length holds the bytes actually read although no
    // buffer is handed out.
    length = static_cast<int>(read);
    if (read != static_cast<size_t>(size))
    {
        WYN_INFO(QString("Length of the file read is : %1").arg(read));
        free(buffer);
        return 1;
    }
    *data = buffer;
    return 0;
}

namespace
{
// Writes one entry read whole (a folder, or a file of size bytes) below the
// destination's descriptor; false (logged) when it would land outside it or
// cannot be written. nameCutShort: the entry's name holds a NUL.
bool writeEntry(int destinationFd, const QString& destination, const QString& name, bool nameCutShort,
                const char* buffer, int size, QStringList* written)
{
    QStringList components;
    // A name with a NUL inside would be judged and written by its first part only, so it is
    // refused like a path that leaves the destination.
    if (nameCutShort || !entryComponents(name, components))
    {
        WYN_ERROR(QString("Zip entry %1 would be written outside %2").arg(name, destination));
        return false;
    }
    // In a zip archive a trailing "/" marks a folder. Such an entry has no data to write, and its
    // folder is made together with its missing parents.
    if (name.endsWith('/'))
    {
        const QString relative = name.left(name.length() - 1);
        CFd folder(openFolders(destinationFd, components));
        if (folder.get() < 0)
        {
            WYN_ERROR(QString("Failed to create sub directory [%1] inside %2").arg(relative, destination));
            return false;
        }
        if (written && !components.isEmpty())
            written->append(components.join('/') + QLatin1Char('/'));
    }
    else
    {
        const QString target = destination + QLatin1Char('/') + components.join('/');
        // Taking the last part off leaves only the parent folders in components, so the full
        // target path has to be built before this line.
        const QString leaf = components.isEmpty() ? QString() : components.takeLast();
        CFd parent(openFolders(destinationFd, components));
        if (parent.get() < 0)
            WYN_ERROR(QString("Failed to create directory with absolute path %1")
                          .arg(QFileInfo(target).absolutePath()));
        const QByteArray leafName = QFile::encodeName(leaf);
        // An existing file is emptied and overwritten, but a symbolic link at that name makes the
        // open fail instead of being written through. A missing parent or an empty leaf becomes -1
        // and ends in the error below.
        CFd out(parent.get() < 0 || leaf.isEmpty()
                    ? -1
                    : ::openat(parent.get(), leafName.constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0)
        {
            WYN_ERROR(QString("Failed to open %1 for writing").arg(target));
            return false;
        }
        qint64 count = 0;
        const bool whole = writeAll(out.get(), buffer, size, count);
        // Some file systems report a failed write only at close, so its result counts. Setting
        // count to 0 makes the check below fail the entry. The release beforehand keeps the
        // destructor from closing the descriptor a second time.
        if (::close(out.release()) != 0 && whole)
            count = 0;
        if (!whole || count != size)
        {
            WYN_ERROR(QString("Only %1 bytes are written to %2 whereas actual file size is %3")
                          .arg(count)
                          .arg(name)
                          .arg(size));
            return false;
        }
        // The resolved path is recorded, not the archive's spelling: "./x.zip" is listed as
        // "x.zip", which getBundleZip then sees as a file at the top.
        if (written)
            written->append(components.isEmpty() ? leaf : components.join('/') + QLatin1Char('/') + leaf);
    }
    return true;
}

} // namespace

// Returns 0 only when every entry was written in full. It stops at the first failure and does not
// remove what was already unpacked; written then names just the entries completed so far.
int CGlobal::unzipComponent(QString zipPath, QString destinationFolder, QStringList* written)
{
    if (written)
        written->clear();
    const QByteArray native = zipPath.toUtf8();
    unzFile archive = unzOpen(native.constData());
    if (!archive)
    {
        WYN_ERROR(QString("Unable to open the zip file %1").arg(zipPath));
        return 1;
    }
    unz_file_info* info = static_cast<unz_file_info*>(malloc(sizeof(unz_file_info)));
    char* nameBuffer = static_cast<char*>(malloc(kZipNameBufferSize));
    // Errors are collected here instead of returning at once, so every path after the archive is
    // opened reaches the frees and unzClose at the end.
    int result = 0;
    if (!info || !nameBuffer)
    {
        WYN_ERROR(QStringLiteral("Memory allocation failure"));
        result = 1;
    }
    const QString destination = QDir(destinationFolder).absolutePath();
    // The destination is made when missing, as before; every entry is then
    // made relative to its descriptor, so neither the working
    // folder nor Qt's resource names can redirect it.
    if (result == 0)
        QDir().mkpath(destination);
    CFd destinationFd(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (result == 0 && destinationFd.get() < 0)
    {
        WYN_ERROR(QString("Unable to open the destination folder %1").arg(destination));
        result = 1;
    }
    // After an earlier error this takes the end-of-list value, which keeps the loop from running
    // and the archive from being read.
    int step = result == 0 ? unzGoToFirstFile(archive) : UNZ_END_OF_LIST_OF_FILE;
    while (result == 0 && step == UNZ_OK)
    {
        if (unzOpenCurrentFile(archive) != UNZ_OK)
        {
            result = 1;
            break;
        }
        // size_filename is the name's length in the archive, even when the buffer received only
        // part of it. Refusing 256 and more rules out cut names and keeps the NUL written below
        // inside the buffer.
        if (unzGetCurrentFileInfo(archive, info, nameBuffer, kZipNameBufferSize, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            info->size_filename >= static_cast<uLong>(kZipNameBufferSize))
        {
            unzCloseCurrentFile(archive);
            result = 1;
            break;
        }
        nameBuffer[info->size_filename] = '\0';
        const QString name = QString::fromUtf8(nameBuffer);
        const qint64 declared = static_cast<qint64>(info->uncompressed_size);
        // Sizes are held as int from here on, so an entry of 2 GiB or more is refused before the
        // cast could change its value.
        if (declared > 0x7fffffffLL)
        {
            WYN_ERROR(QStringLiteral("Memory allocation failure"));
            unzCloseCurrentFile(archive);
            result = 1;
            break;
        }
        const int size = static_cast<int>(declared);
        // An empty entry still gets a buffer, so it is not taken for short memory;
        // it is freed on every way out of this entry.
        const std::unique_ptr<char, decltype(&free)> held(
            static_cast<char*>(malloc(static_cast<size_t>(size > 0 ? size : 1))), &free);
        char* buffer = held.get();
        if (!buffer)
        {
            WYN_ERROR(QStringLiteral("Memory allocation failure"));
            unzCloseCurrentFile(archive);
            result = 1;
            break;
        }
        int got = 0;
        while (got < size)
        {
            // One call may return fewer bytes than asked for. Zero means the data ended and a
            // negative value is an error; both leave got below size, which is reported after the
            // loop.
            const int n = unzReadCurrentFile(archive, buffer + got, static_cast<unsigned>(size - got));
            if (n <= 0)
                break;
            got += n;
        }
        unzCloseCurrentFile(archive);
        if (got != size)
        {
            WYN_ERROR(QString("Only %1 bytes are read from %2 whereas actual file size is %3")
                          .arg(got)
                          .arg(name)
                          .arg(size));
            result = 1;
            break;
        }
        // The lengths differ exactly when the stored name holds a NUL: for "a.zip", a NUL and "x",
        // strlen gives 5 but size_filename is 7.
        if (!writeEntry(destinationFd.get(), destination, name,
                        std::strlen(nameBuffer) != info->size_filename, buffer, size, written))
        {
            result = 1;
            break;
        }
        step = unzGoToNextFile(archive);
    }
    // The loop also ends when stepping to the next entry fails. Only the end-of-list value shows
    // that the whole archive was seen; any other means entries may be missing.
    if (result == 0 && step != UNZ_END_OF_LIST_OF_FILE)
        result = 1;
    free(info);
    free(nameBuffer);
    unzClose(archive);
    return result;
}
