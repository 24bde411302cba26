/*
 * Loads whole files into memory and finds or names files on disk. TextFileReader cuts its buffer
 * into lines and name/value pairs by writing zeros into it, so the returned pointers are valid
 * only while that buffer lives. FileData keeps raw bytes and can join several files into one
 * block. Both loaders measure the file first and refuse one over kMaxLoadedFileSize before
 * allocating.
 */
#include "FileIo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>

#include "HeapUtil.h"
#include "Path.h"

bool FileExists(const char *name)
{
    return name && ::access(name, F_OK) == 0;
}

namespace cvnsrv {

namespace {

constexpr long NO_SIZE = -1;

// Size of an open file, or NO_SIZE.
long fileSize(FILE *f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return NO_SIZE;
    long size = std::ftell(f);
    // Measuring moved the position to the end; without the rewind the following fread would return
    // nothing.
    if (std::fseek(f, 0, SEEK_SET) != 0)
        return NO_SIZE;
    return size;
}

std::atomic<long> s_TempCounter{1};
std::string s_TempTemplate = "/tmp/cvnXXXXXX";

} // namespace

// Frees the earlier buffer first, so lines taken from it become invalid even if this load fails.
bool TextFileReader::Load(const char *path)
{
    Close();
    if (!path)
        return false;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    long size = fileSize(f);
    if (size < 0 || static_cast<unsigned long>(size) > kMaxLoadedFileSize) {
        std::fclose(f);
        return false;
    }
    // The extra byte holds a terminating zero, which ends a last line that has no line break.
    m_buffer = static_cast<char *>(umalloc(static_cast<std::size_t>(size) + 1));
    std::size_t got = std::fread(m_buffer, 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    m_buffer[got] = 0;
    m_end = m_buffer + got;
    m_current = m_buffer;
    return true;
}

// An LF ends the scan, a CR is only zeroed. For "a\r\nb" both break characters become zero, the
// first call returns "a" and the next "b". An empty line comes back as "", not null.
char *TextFileReader::ReadLine()
{
    if (!m_buffer || m_current >= m_end)
        return nullptr;
    char *line = m_current;
    char *p = m_current;
    while (p < m_end) {
        char c = *p;
        if (c == '\r' || c == '\n') {
            *p++ = 0;
            if (c == '\n')
                break;
        } else {
            ++p;
        }
    }
    m_current = p;
    return line;
}

bool TextFileReader::Split(char *line, char *&name, char *&value, char separator)
{
    if (!line)
        return false;
    while (*line && std::isspace(static_cast<unsigned char>(*line)))
        ++line;
    if (!*line)
        return false;
    // The first separator counts, so " key = a=b " split at '=' gives "key" and "a=b". Without a
    // separator the line stays unmodified and the outputs are not set.
    char *sep = std::strchr(line, separator);
    if (!sep)
        return false;
    *sep = 0;
    char *end = sep;
    while (end > line && std::isspace(static_cast<unsigned char>(end[-1])))
        *--end = 0;
    char *v = sep + 1;
    while (*v && std::isspace(static_cast<unsigned char>(*v)))
        ++v;
    char *vend = v + std::strlen(v);
    while (vend > v && std::isspace(static_cast<unsigned char>(vend[-1])))
        *--vend = 0;
    name = line;
    value = v;
    return true;
}

void TextFileReader::Close()
{
    ufree(m_buffer);
    m_buffer = m_end = m_current = nullptr;
}

// Shared by both public loaders. If the file cannot be opened or is too large, an append keeps the
// earlier contents, while a plain load leaves the object empty.
bool FileData::load(const char *path, bool append)
{
    if (!append)
        m_data.clear();
    std::size_t kept = size();
    if (!path)
        return false;
    FILE *f = std::fopen(path, m_mode.c_str());
    if (!f)
        return false;
    long fsize = fileSize(f);
    // The limit applies to the joined size, not to each file.
    if (fsize < 0 || static_cast<unsigned long>(fsize) + kept > kMaxLoadedFileSize) {
        std::fclose(f);
        return false;
    }
    // New bytes overwrite the old two trailing zeros. With 3 bytes kept and a 5-byte file the
    // vector grows to 10, reading starts at offset 3 and size() becomes 8.
    m_data.resize(kept + static_cast<std::size_t>(fsize) + 2);
    std::size_t got = std::fread(m_data.data() + kept, 1, static_cast<std::size_t>(fsize), f);
    std::fclose(f);
    // A short read leaves got below fsize; the block shrinks to match before the zeros are
    // written.
    m_data.resize(kept + got + 2);
    m_data[kept + got] = 0;
    m_data[kept + got + 1] = 0;
    return true;
}

bool FileData::Load(const char *path)
{
    return load(path, false);
}

bool FileData::LoadAndAppend(const char *path)
{
    return load(path, true);
}

std::vector<std::string> GetFileList(const char *pattern)
{
    std::vector<std::string> list;
    std::string directory, mask;
    Path::SplitPath(pattern, &directory, &mask);
    if (directory.empty())
        return list;
    DIR *dir = ::opendir(directory.c_str());
    if (!dir)
        return list;
    while (struct dirent *entry = ::readdir(dir)) {
        // Case is ignored, so "*.CRT" finds "a.crt". Entry types are not checked, so a matching
        // subdirectory is listed too, and the order is that of readdir.
        if (::fnmatch(mask.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
            list.push_back(directory + entry->d_name);
    }
    ::closedir(dir);
    return list;
}

std::string FindFirstMatchingFile(const char *pattern)
{
    std::vector<std::string> list = GetFileList(pattern);
    return list.empty() ? std::string() : list.front();
}

// On the normal path mkstemp has already created the file, and the caller receives the name of an
// existing empty file.
std::string GenerateTempFileName()
{
    std::vector<char> templ(s_TempTemplate.begin(), s_TempTemplate.end());
    templ.push_back(0);
    int fd = ::mkstemp(templ.data());
    if (fd >= 0) {
        ::close(fd);
        return templ.data();
    }
    char name[32];
    // Fallback when mkstemp fails: a bare relative name such as cvn000001.tmp, with no file
    // created.
    std::snprintf(name, sizeof(name), "cvn%06ld.tmp", s_TempCounter.fetch_add(1));
    return name;
}

namespace detail {
void SetTempFileTemplate(const char *templ)
{
    s_TempTemplate = templ ? templ : "/tmp/cvnXXXXXX";
}
} // namespace detail

} // namespace cvnsrv
