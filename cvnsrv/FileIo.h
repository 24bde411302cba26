// File reading helpers of the channel library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool FileExists(const char *name);

namespace cvnsrv {

// Largest file the loaders accept.
constexpr std::size_t kMaxLoadedFileSize = 64u * 1024u * 1024u;

// Whole text file in memory, read line by line in place.
class TextFileReader {
public:
    TextFileReader() = default;
    ~TextFileReader() { Close(); }
    TextFileReader(const TextFileReader &) = delete;
    TextFileReader &operator=(const TextFileReader &) = delete;

    bool Load(const char *path);
    // Next line (ends at its first CR or LF), or null at the end.
    char *ReadLine();
    // Splits "name <sep> value" in place, trimming blanks.
    static bool Split(char *line, char *&name, char *&value, char separator);
    void Close();

private:
    char *m_buffer = nullptr;
    char *m_end = nullptr;
    char *m_current = nullptr;
};

// File contents followed by two zero bytes.
class FileData {
public:
    explicit FileData(const char *mode = "rb") : m_mode(mode) {}

    bool Load(const char *path);
    bool LoadAndAppend(const char *path);
    void SetMode(const char *mode) { m_mode = mode; }

    const uint8_t *data() const { return m_data.data(); }
    // Bytes loaded, without the two trailing zeros.
    std::size_t size() const { return m_data.size() < 2 ? 0 : m_data.size() - 2; }
    bool empty() const { return size() == 0; }
    void clear() { m_data.clear(); }

private:
    bool load(const char *path, bool append);
    std::vector<uint8_t> m_data;
    std::string m_mode;
};

std::vector<std::string> GetFileList(const char *pattern);
std::string FindFirstMatchingFile(const char *pattern);
std::string GenerateTempFileName();

namespace detail {
// Test seam: replaces mkstemp's template (null restores "/tmp/cvnXXXXXX").
void SetTempFileTemplate(const char *templ);
} // namespace detail

} // namespace cvnsrv
