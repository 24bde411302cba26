/*
 * Splits a URL into its parts, joins them again and percent-encodes text. Parse moves one position
 * through the string from scheme to fragment, each step starting where the last one ended, and
 * ToString writes the parts back in the same order. Both work on the public fields, which callers
 * may also set directly; the encoding functions and address tests use no URL state. Parts are
 * stored as written: neither Parse nor ToString encodes or decodes.
 */
#include "URL.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvnsrv {

namespace {

const char kReserved[] = "!*'();:@&=+$,/?%#[]";

bool byteNeedsEncoding(unsigned char c)
{
    // Bytes of 128 and above are treated like control bytes: always encoded.
    if (c < 33 || c >= 128)
        return true;
    // c is never 0 here, which matters because strchr would also match the terminator. "%" is
    // reserved, so encoding text twice turns "%20" into "%2520".
    return std::strchr(kReserved, c) != nullptr;
}

} // namespace

void URL::Clear()
{
    scheme.clear();
    userName.clear();
    password.clear();
    host.clear();
    port = 0;
    path.clear();
    query.clear();
    fragment.clear();
}

bool URL::Parse(const char* text)
{
    // Clearing first keeps parts of an earlier URL from surviving; a false return further down can
    // still leave the parts read so far.
    Clear();
    if (!text)
        return false;
    const std::string s(text);
    size_t pos = 0;

    // Scheme, unless the first ":" introduces a port ("host:8080/...").
    size_t first = s.find_first_of(":/?#");
    if (first != std::string::npos && s[first] == ':') {
        if (first == 0)
            return false;
        bool portFollows = first + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[first + 1]));
        if (!portFollows) {
            scheme = s.substr(0, first);
            pos = first + 1;
        }
    }

    // Authority with optional user name and password.
    if (s.compare(pos, 2, "//") == 0)
        pos += 2;
    size_t at = s.find_first_of("@/?#", pos);
    if (at != std::string::npos && s[at] == '@') {
        size_t userEnd = s.find_first_of(":@", pos);
        userName = s.substr(pos, userEnd - pos);
        if (s[userEnd] == ':')
            password = s.substr(userEnd + 1, at - userEnd - 1);
        pos = at + 1;
    }

    size_t hostEnd = s.find_first_of(":/?#", pos);
    if (hostEnd == std::string::npos)
        hostEnd = s.size();
    host = s.substr(pos, hostEnd - pos);
    pos = hostEnd;

    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        size_t portEnd = s.find_first_of("/?#", pos);
        if (portEnd == std::string::npos)
            portEnd = s.size();
        std::string portText = s.substr(pos, portEnd - pos);
        // Five digits at most keep strtol far from overflow; the range test then refuses 0, which
        // in port means none given.
        if (portText.empty() || portText.size() > 5)
            return false;
        for (char c : portText)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        long value = std::strtol(portText.c_str(), nullptr, 10);
        if (value < 1 || value > 65535)
            return false;
        port = static_cast<int>(value);
        pos = portEnd;
    }

    size_t pathEnd = s.find_first_of("?#", pos);
    if (pathEnd == std::string::npos)
        pathEnd = s.size();
    path = s.substr(pos, pathEnd - pos);
    pos = pathEnd;

    if (pos < s.size() && s[pos] == '?') {
        size_t queryEnd = s.find('#', pos);
        if (queryEnd == std::string::npos)
            queryEnd = s.size();
        query = s.substr(pos, queryEnd - pos);
        pos = queryEnd;
    }
    if (pos < s.size() && s[pos] == '#')
        fragment = s.substr(pos);
    return true;
}

std::string URL::ToString() const
{
    // A scheme or query alone gives an empty string.
    if (host.empty() && path.empty() && fragment.empty())
        return std::string();
    std::string out;
    if (!scheme.empty())
        out += scheme + ":";
    if (!scheme.empty() || !host.empty())
        out += "//";
    if (!host.empty()) {
        if (!userName.empty()) {
            out += userName;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += host;
        if (port != 0)
            out += ":" + std::to_string(port);
    }
    out += path;
    if (!query.empty()) {
        // Parse keeps the "?", but a caller may set query without it.
        if (query[0] != '?')
            out += "?";
        out += query;
    }
    if (!fragment.empty()) {
        if (fragment[0] != '#')
            out += "#";
        out += fragment;
    }
    return out;
}

std::string URL::GetRequestPath() const
{
    if (path.empty())
        return "/";
    std::string out = path;
    if (!query.empty()) {
        if (query[0] != '?')
            out += "?";
        out += query;
    }
    return out;
}

bool URL::NeedsEncoding(const char* text)
{
    if (!text)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (byteNeedsEncoding(*p))
            return true;
    return false;
}

std::string URL::Encode(const char* text)
{
    if (!text)
        return std::string();
    if (!NeedsEncoding(text))
        return text;
    size_t length = std::strlen(text);
    size_t extra = 0;
    // One byte becomes three: "a b" has length 3 and extra 2, and yields the 5 characters "a%20b".
    for (size_t i = 0; i < length; ++i)
        if (byteNeedsEncoding(static_cast<unsigned char>(text[i])))
            extra += 2;
    std::string out;
    out.reserve(length + extra);
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (byteNeedsEncoding(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string URL::Decode(const char* text)
{
    // Callers rely on getting the text back unchanged.
    return text ? std::string(text) : std::string();
}

bool IsNumericIPv4Address(const char* text)
{
    if (!text || !*text)
        return false;
    bool dot = false;
    // The form alone is tested: digits with at least one dot, so a plain "10" is refused.
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            dot = true;
        else if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return dot;
}

bool IsNumericIPv6Address(const char* text)
{
    if (!text || !*text)
        return false;
    bool colon = false;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A colon is required, so a hex word such as "cafe" is not taken for an address; brackets
        // are let through, so "[::1]" passes.
        if (c == ':')
            colon = true;
        else if (!std::isxdigit(c) && c != '%' && c != '[' && c != ']')
            return false;
    }
    return colon;
}

bool IsNumericIPAddress(const char* text)
{
    return IsNumericIPv4Address(text) || IsNumericIPv6Address(text);
}

} // namespace cvnsrv
