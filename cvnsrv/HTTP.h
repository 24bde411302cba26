// HTTP vocabulary of the server library: ordered header list, request and
// response records. All texts are byte strings; header names compare without
// regard to ASCII case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cvnsrv {

class HttpHeaders {
public:
    using Entry = std::pair<std::string, std::string>;
    using List = std::vector<Entry>;
    using iterator = List::iterator;
    using const_iterator = List::const_iterator;

    void append(const char* name, const char* value);
    void AddHeader(const char* name, const char* value, bool replace);
    void MergeHeaders(const HttpHeaders* other);
    static bool AllowsMultipleHeadersOfSameName(const char* name);

    iterator find_first(const char* name);
    const_iterator find_first(const char* name) const;
    std::string GetHeader(const char* name) const;
    bool HasHeader(const char* name) const { return find_first(name) != end(); }

    void GetHeaderLines(std::string& out) const;
    size_t GetHeaderLinesLength() const;

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear() { m_entries.clear(); }

private:
    List m_entries;
};

struct HttpRequest {
    std::string method;
    std::string path; // request target as sent on the request line
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    int status = 0; // 0 when none was received
    std::string statusText;
    HttpHeaders headers;
    std::string body;

    void Clear()
    {
        status = 0;
        statusText.clear();
        headers.clear();
        body.clear();
    }
};

// Case-insensitive ASCII comparison of two whole texts.
bool EqualsNoCase(const std::string& a, const char* b);

} // namespace cvnsrv
