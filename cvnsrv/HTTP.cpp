/*
 * Keeps HTTP headers as an ordered list and writes them out as header lines. Lookups go through
 * find_first, a linear search that ignores case and yields the earliest match. The append method
 * adds an entry unconditionally, while AddHeader searches first and decides whether to add,
 * overwrite or leave things alone. MergeHeaders applies AddHeader to another list entry by entry.
 */
#include "HTTP.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace cvnsrv {

bool EqualsNoCase(const std::string& a, const char* b)
{
    if (!b)
        return false;
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

void HttpHeaders::append(const char* name, const char* value)
{
    if (!name)
        name = "";
    if (!value)
        value = "";
    // Only leading whitespace is removed; trailing blanks stay in the stored text.
    while (*name && std::isspace(static_cast<unsigned char>(*name)))
        ++name;
    while (*value && std::isspace(static_cast<unsigned char>(*value)))
        ++value;
    m_entries.emplace_back(name, value);
}

// With replace false an existing header wins and the new value is dropped. With replace true the
// first match gets the new value but keeps its place and spelling, except that a repeatable name
// such as Set-Cookie gains another entry.
void HttpHeaders::AddHeader(const char* name, const char* value, bool replace)
{
    if (!name)
        return;
    if (!value)
        value = "";
    while (*value == ' ')
        ++value;
    iterator it = find_first(name);
    if (it == end()) {
        append(name, value);
        return;
    }
    if (!replace)
        return;
    if (AllowsMultipleHeadersOfSameName(name))
        append(name, value);
    else
        it->second = value;
}

void HttpHeaders::MergeHeaders(const HttpHeaders* other)
{
    // Merging a list into itself could append to the vector while the loop walks it, invalidating
    // the iterators.
    if (!other || other == this)
        return;
    for (const Entry& e : other->m_entries)
        AddHeader(e.first.c_str(), e.second.c_str(), true);
}

bool HttpHeaders::AllowsMultipleHeadersOfSameName(const char* name)
{
    static const char* const kRepeatable[] = {"Cookie", "Set-Cookie", "Connection", "Server-Timing", "Via"};
    if (!name)
        return false;
    for (const char* r : kRepeatable)
        if (strcasecmp(name, r) == 0)
            return true;
    return false;
}

// A null name matches no entry and yields end().
HttpHeaders::iterator HttpHeaders::find_first(const char* name)
{
    for (iterator it = m_entries.begin(); it != m_entries.end(); ++it)
        if (EqualsNoCase(it->first, name))
            return it;
    return m_entries.end();
}

HttpHeaders::const_iterator HttpHeaders::find_first(const char* name) const
{
    for (const_iterator it = m_entries.begin(); it != m_entries.end(); ++it)
        if (EqualsNoCase(it->first, name))
            return it;
    return m_entries.end();
}

std::string HttpHeaders::GetHeader(const char* name) const
{
    const_iterator it = find_first(name);
    return it == end() ? std::string() : it->second;
}

void HttpHeaders::GetHeaderLines(std::string& out) const
{
    out.reserve(out.size() + GetHeaderLinesLength());
    for (const Entry& e : m_entries) {
        out += e.first;
        out += ": ";
        out += e.second;
        out += "\r\n";
    }
}

size_t HttpHeaders::GetHeaderLinesLength() const
{
    size_t total = 0;
    // The 4 covers ": " and CR LF, so "Host" with value "a" counts 4 + 1 + 4 = 9. Keep it in step
    // with GetHeaderLines, which reserves by this total.
    for (const Entry& e : m_entries)
        total += e.first.size() + e.second.size() + 4;
    return total;
}

} // namespace cvnsrv
