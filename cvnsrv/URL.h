// URL parts, percent-encoding and numeric-address tests of the server library.
#pragma once

#include <string>

namespace cvnsrv {

class URL {
public:
    std::string scheme; // without the ":"
    std::string userName;
    std::string password;
    std::string host;
    int port = 0;         // 0 when the URL names none
    std::string path;     // with its leading "/"
    std::string query;    // with its leading "?"
    std::string fragment; // with its leading "#"

    URL() = default;
    explicit URL(const char* text) { Parse(text); }

    void Clear();
    bool Parse(const char* text);
    std::string ToString() const;
    std::string GetRequestPath() const;

    static bool NeedsEncoding(const char* text);
    static std::string Encode(const char* text);
    static std::string Decode(const char* text);
};

bool IsNumericIPv4Address(const char* text);
bool IsNumericIPv6Address(const char* text);
bool IsNumericIPAddress(const char* text);

} // namespace cvnsrv
