/*
 * Queues text entries in memory and moves the oldest to a file once a byte or entry limit is
 * passed. add() counts, spillOldest() moves, and forEach() replays the file before the deque,
 * which keeps the order of arrival. Until setSpillFile() has given a path, nothing moves out,
 * whatever the limits.
 */
#include "boundedlog.h"

#include <cstdlib>

#include <unistd.h>

namespace nimo
{

CBoundedLog::~CBoundedLog()
{
    if (m_spill)
        std::fclose(m_spill);
}

void CBoundedLog::setSpillFile(const std::string& path)
{
    m_spillPath = path;
    unlink(path.c_str());
}

void CBoundedLog::add(std::string text)
{
    m_bytes += text.size();
    m_entries.push_back(std::move(text));
    // The newest entry stays in memory even if it alone exceeds the byte limit.
    while (m_entries.size() > 1 && !m_spillPath.empty() &&
           (m_bytes > m_maxBytes || m_entries.size() > m_maxEntries))
        spillOldest();
}

// Should the file fail, the oldest entry is dropped rather than kept.
void CBoundedLog::spillOldest()
{
    if (!m_spill)
    {
        m_spill = std::fopen(m_spillPath.c_str(), "w");
        if (!m_spill)
            std::fprintf(stderr, "nimo-sim: cannot write %s; older %s are lost\n", m_spillPath.c_str(),
                         m_what);
    }
    if (m_spill)
    {
        std::fputs(m_entries.front().c_str(), m_spill);
        std::fputc('\n', m_spill);
    }
    m_bytes -= m_entries.front().size();
    m_entries.pop_front();
}

void CBoundedLog::forEach(const std::function<void(const char* text, size_t length)>& entry)
{
    // Flushing lets the second handle see lines still buffered in m_spill.
    if (m_spill && std::fflush(m_spill) == 0)
    {
        if (FILE* in = std::fopen(m_spillPath.c_str(), "rb"))
        {
            char* line = nullptr;
            size_t cap = 0;
            ssize_t n;
            while ((n = getline(&line, &cap, in)) > 0)
                entry(line, size_t(line[n - 1] == '\n' ? n - 1 : n));
            std::free(line);
            std::fclose(in);
        }
    }
    for (const std::string& e : m_entries)
        entry(e.data(), e.size());
}

} // namespace nimo
