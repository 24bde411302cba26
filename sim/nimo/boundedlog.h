// A log of compact JSON texts whose latest entries stay in memory within a bound; older ones
// move to a spill file, one a line, so memory stays bounded and a dump still holds them all.
// Used for the journal and the health log's records.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <string>

namespace nimo
{

class CBoundedLog
{
public:
    // what names the entries in the message when the spill file cannot be written.
    CBoundedLog(const char* what, size_t maxBytes) : m_what(what), m_maxBytes(maxBytes) {}
    ~CBoundedLog();
    CBoundedLog(const CBoundedLog&) = delete;
    CBoundedLog& operator=(const CBoundedLog&) = delete;

    // Older entries go to this file; one left by an earlier run is removed. Without one,
    // every entry stays in memory.
    void setSpillFile(const std::string& path);
    // At most n entries in memory (beside the bound in bytes).
    void setMaxEntries(size_t n) { m_maxEntries = n; }
    void add(std::string text);
    // Every entry, the spilled ones first, oldest first.
    void forEach(const std::function<void(const char* text, size_t length)>& entry);

private:
    void spillOldest();

    const char* m_what;
    size_t m_maxBytes;
    size_t m_maxEntries = std::numeric_limits<size_t>::max();
    std::deque<std::string> m_entries;
    size_t m_bytes = 0;
    std::string m_spillPath;
    FILE* m_spill = nullptr;
};

} // namespace nimo
