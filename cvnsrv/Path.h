// Path text helpers ("/" separated); only Exists/IsFile/IsDirectory and
// GetFullPath look at the file system.
#pragma once

#include <cstddef>
#include <string>

namespace cvnsrv {

// Holds no state; each method is static and accepts null for a path.
class Path {
public:
    static bool IsRooted(const char *path);
    static bool IsAbsolute(const char *path) { return IsRooted(path); }
    static bool Exists(const char *path);
    static bool IsFile(const char *path);
    static bool IsDirectory(const char *path);
    static bool HasExtension(const char *path);
    // Either output pointer may be null when that half is not wanted.
    static void SplitPath(const char *path, std::string *directory, std::string *fileName);
    static std::string GetDirectoryName(const char *path);
    static std::string GetFileName(const char *path);
    static std::string GetFileNameWithoutExtension(const char *path);
    static std::string GetExtension(const char *path);
    // Null and empty parts are skipped, and a null array or zero count gives an empty string.
    static std::string Combine(std::size_t count, const char *const *parts);
    static std::string Combine(const char *a, const char *b);
    static std::string GetFullPath(const char *path);
    // Drops ".", ".." and repeated slashes after making the path absolute; a trailing slash is
    // lost too, except for the root itself.
    static std::string Normalize(const char *path);
    static std::string FileInApplicationDirectory(const char *name);
    static std::string ChangeExtension(const char *path, const char *extension);
};

} // namespace cvnsrv
