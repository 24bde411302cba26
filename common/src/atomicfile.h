#ifndef WYN_ATOMICFILE_H
#define WYN_ATOMICFILE_H

// CAtomicFile: the one way a durable file is replaced. The bytes go to a
// temporary file beside the target (".<name>.tmpXXXXXX", made new with
// O_EXCL in the target's folder opened once, or in the work folder through
// its handle; close-on-exec and never readable by others while it is
// written), are written whole, get
// their mode, are flushed to disk, renamed over the target, and the folder is
// flushed so the rename itself survives a crash. On a failure before the
// rename the target is left as it was and the temporary file is gone; a folder
// that cannot be flushed after it is reported too (the new file is then in
// place, but may not survive a crash).
//
// The handle forms (replaceAt, copyAt, Writer(folder, name),
// removeTemporariesAt) act on a bare name in a folder the caller opened and
// checked (the work folder's handle, the staging folder's, an export
// folder's); the folder's descriptor stays the caller's. The path forms are
// for files of root's own trees: they open the file's folder through its
// checked chain from "/" (CWorkFolder::openFolderOf: no link, root's all the
// way) and go on as the handle forms do.

#include <QByteArray>
#include <QString>

#include <string>
#include <sys/types.h>

class CAtomicFile
{
public:
    enum ModeRule
    {
        // The replacement gets exactly the given mode.
        ExactMode,
        // The replacement keeps the mode of the file it replaces when that is
        // a regular file of the agent's own (no link, no write bit for group
        // or others passed on); the given mode is for any other case.
        KeepExistingMode
    };

    // Replaces path with size bytes at data. False on any failure, errno then
    // saying why (when error is given, it receives the same value).
    [[nodiscard]] static bool replace(const std::string& path, const void* data, size_t size,
                                      mode_t mode = 0600, ModeRule rule = ExactMode, int* error = nullptr);
    [[nodiscard]] static bool replace(const std::string& path, const std::string& bytes, mode_t mode = 0600,
                                      ModeRule rule = ExactMode, int* error = nullptr);
    [[nodiscard]] static bool replace(const QString& path, const QByteArray& bytes, mode_t mode = 0600,
                                      ModeRule rule = ExactMode, int* error = nullptr);

    // Replaces the file name (a bare name) in the open folder dirFd.
    [[nodiscard]] static bool replaceAt(int dirFd, const std::string& name, const void* data, size_t size,
                                        mode_t mode = 0600, ModeRule rule = ExactMode, int* error = nullptr);
    [[nodiscard]] static bool replaceAt(int dirFd, const std::string& name, const std::string& bytes,
                                        mode_t mode = 0600, ModeRule rule = ExactMode, int* error = nullptr);
    [[nodiscard]] static bool replaceAt(int dirFd, const QString& name, const QByteArray& bytes,
                                        mode_t mode = 0600, ModeRule rule = ExactMode, int* error = nullptr);

    // Copies the regular file source to target through a Writer: the copy
    // gets source's mode with extraModeBits added (without write bits for
    // group or others and set-id bits), and is flushed, renamed
    // over target and its folder flushed before this returns true. False with
    // errno set (and in error, when given); target is then as it was.
    [[nodiscard]] static bool copy(const std::string& source, const std::string& target,
                                   mode_t extraModeBits = 0, int* error = nullptr);
    [[nodiscard]] static bool copy(const QString& source, const QString& target, mode_t extraModeBits = 0,
                                   int* error = nullptr);

    // Copies what the open regular file sourceFd holds (from its start) to
    // name in the open folder dirFd, with exactly the given mode (never one
    // read from the source). False with errno set; the target is then as it was.
    [[nodiscard]] static bool copyAt(int sourceFd, int dirFd, const std::string& name, mode_t mode = 0600,
                                     int* error = nullptr);

    // Flushes a folder, so the entries made in it (a new file or folder, a
    // rename) survive a crash. False with errno set.
    [[nodiscard]] static bool syncFolder(const std::string& folder);
    [[nodiscard]] static bool syncFolderAt(int dirFd);

    // A replacement written in pieces (content that arrives in parts, such as a
    // download): the same temporary file, mode, flushes and rename as replace().
    // Destroying it before commit() leaves the target as it was and removes the
    // temporary file.
    class Writer
    {
    public:
        explicit Writer(std::string path);
        // The file name (a bare name) in the open folder dirFd, which the
        // writer duplicates: the caller's descriptor stays the caller's.
        Writer(int dirFd, std::string name);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // Makes the temporary file beside the target; false with errno set.
        [[nodiscard]] bool open();
        bool isOpen() const { return m_fd >= 0; }
        // Appends bytes, looping over short writes; false with errno set.
        [[nodiscard]] bool write(const void* data, size_t size);
        // Gives the file its mode, flushes it, renames it over the target and
        // flushes the folder. False with errno set (and in error, when given);
        // on a failure before the rename the target is as it was.
        [[nodiscard]] bool commit(mode_t mode = 0600, ModeRule rule = ExactMode, int* error = nullptr);
        // Drops what was written; the target stays as it was.
        void discard();

    private:
        std::string m_path;  // the path form's path, empty for the handle form
        std::string m_name;  // the target's name in the folder
        int m_folderFd = -1; // the handle form's folder, the writer's own duplicate
        std::string m_temp;  // the temporary file's name in the folder
        int m_fd = -1;
        int m_dirFd = -1; // the target's folder
    };

    // Whether a folder entry's name is one of this helper's temporary files.
    static bool isTemporaryName(const std::string& entryName);
    // Removes the temporary files a writer killed before its rename left in
    // the open folder dirFd: only regular files of root's (a writer's own),
    // never followed links, never one that a live writer holds, never a file
    // another account made; with a target name, only those of that one file.
    // Returns how many.
    static int removeTemporariesAt(int dirFd, const std::string& target = std::string());
    // The same in a folder of root's own tree, opened through its checked chain.
    static int removeTemporaries(const std::string& folder, const std::string& target = std::string());
};

#endif // WYN_ATOMICFILE_H
