/*
 * Splits, joins and rewrites path text, and asks the system about paths through stat and getcwd.
 * Null paths are read as empty text or answered with false, so callers need no check of their own.
 * The directory and file-name getters cut the text through SplitPath, while Normalize builds on
 * GetFullPath, which puts the working directory in front through Combine. No state is kept between
 * calls.
 */
#include "Path.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "AppInfo.h"

namespace cvnsrv {

namespace {
const char *safe(const char *p)
{
    return p ? p : "";
}

// Position of the last of ".", ":", "/", "\" or npos.
std::size_t lastMark(const std::string &s)
{
    return s.find_last_of(".:/\\");
}
} // namespace

bool Path::IsRooted(const char *path)
{
    return path && path[0] == '/';
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool Path::Exists(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

bool Path::IsFile(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool Path::IsDirectory(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The last mark of any kind decides: in "a.b/c" that is the slash, so a dot in a directory name
// does not count as an extension.
bool Path::HasExtension(const char *path)
{
    std::string s = safe(path);
    std::size_t pos = lastMark(s);
    return pos != std::string::npos && s[pos] == '.';
}

// The directory keeps its trailing slash, so directory plus name gives back the input: "a/b.txt"
// splits into "a/" and "b.txt", "a/" has an empty name, and "b.txt" an empty directory.
void Path::SplitPath(const char *path, std::string *directory, std::string *fileName)
{
    std::string s = safe(path);
    std::size_t slash = s.rfind('/');
    std::string dir, name;
    if (slash == std::string::npos) {
        name = s;
    } else if (slash + 1 == s.size()) {
        dir = s;
    } else {
        dir = s.substr(0, slash + 1);
        name = s.substr(slash + 1);
    }
    if (directory)
        *directory = dir;
    if (fileName)
        *fileName = name;
}

std::string Path::GetDirectoryName(const char *path)
{
    std::string dir;
    SplitPath(path, &dir, nullptr);
    return dir;
}

std::string Path::GetFileName(const char *path)
{
    std::string name;
    SplitPath(path, nullptr, &name);
    return name;
}

// Only the last dot is cut at: "a.tar.gz" gives "a.tar".
std::string Path::GetFileNameWithoutExtension(const char *path)
{
    std::string name = GetFileName(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Path::GetExtension(const char *path)
{
    std::string name = GetFileName(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Path::Combine(std::size_t count, const char *const *parts)
{
    if (!parts || count == 0)
        return std::string();
    std::size_t start = 0;
    std::size_t total = 0;
    // Scans backwards for the last part that starts with a slash, because a rooted part discards
    // what precedes it: {"a", "/b", "c"} gives "/b/c".
    for (std::size_t i = count; i-- > 0;) {
        if (!parts[i] || !*parts[i])
            continue;
        total += std::strlen(parts[i]);
        if (parts[i][0] == '/') {
            start = i;
            break;
        }
    }
    std::string result;
    // Adding count leaves room for one separator per part.
    result.reserve(total + count);
    for (std::size_t i = start; i < count; ++i) {
        if (!parts[i] || !*parts[i])
            continue;
        if (!result.empty()) {
            char last = result.back();
            if (last != ':' && last != '/' && last != '\\')
                result += '/';
        }
        result += parts[i];
    }
    return result;
}

std::string Path::Combine(const char *a, const char *b)
{
    const char *parts[] = {a, b};
    return Combine(2, parts);
}

std::string Path::GetFullPath(const char *path)
{
    std::string s = safe(path);
    if (IsRooted(s.c_str()))
        return s;
    // When the working directory cannot be read, the relative text is returned unchanged, which is
    // why Normalize tests for a leading slash again.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd)))
        return s;
    return Combine(cwd, s.c_str());
}

// Works on the text alone and does not resolve links: "/a/link/.." becomes "/a" wherever the link
// points.
std::string Path::Normalize(const char *path)
{
    std::string full = GetFullPath(path);
    bool rooted = !full.empty() && full[0] == '/';
    std::vector<std::string> segments;
    std::size_t i = 0;
    while (i <= full.size()) {
        std::size_t next = full.find('/', i);
        if (next == std::string::npos)
            next = full.size();
        std::string seg = full.substr(i, next - i);
        if (seg.empty() || seg == ".") {
            // repeated separators and "." vanish
        } else if (seg == "..") {
            // With nothing left to remove, ".." is dropped, so "/../a" becomes "/a".
            if (!segments.empty())
                segments.pop_back();
        } else {
            segments.push_back(seg);
        }
        i = next + 1;
    }
    std::string result = rooted ? "/" : "";
    for (std::size_t k = 0; k < segments.size(); ++k) {
        if (k)
            result += '/';
        result += segments[k];
    }
    return result;
}

std::string Path::FileInApplicationDirectory(const char *name)
{
    return Combine(System::GetApplicationDirectory().c_str(), name);
}

// Replaces the last extension or appends one; the new one may come with or without its dot.
// "a.txt" with "log" or ".log" gives "a.log", and a null or empty extension just removes the old
// one.
std::string Path::ChangeExtension(const char *path, const char *extension)
{
    std::string s = safe(path);
    std::size_t pos = lastMark(s);
    if (pos != std::string::npos && s[pos] == '.')
        s.erase(pos);
    if (extension && *extension) {
        s += '.';
        s += extension[0] == '.' ? extension + 1 : extension;
    }
    return s;
}

} // namespace cvnsrv
