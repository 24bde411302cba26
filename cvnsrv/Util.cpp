/*
 * Changes letter case in place, formats GUIDs and builds hex dumps. The GUID functions go through
 * GUIDtoStringA: the wide one formats narrow text and widens it, and the two returning strings
 * wrap a local buffer. HexDump cuts the data into 16-byte rows and hands each one to HexDumpLine
 * with its address column.
 */
#include "Util.h"

#include <cctype>
#include <cstdio>
#include <cwctype>

char *strupr(char *text)
{
    // The test of p makes a null text come back as null. The cast is needed because toupper is
    // undefined for negative char values.
    for (char *p = text; p && *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

char *strlwr(char *text)
{
    for (char *p = text; p && *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

wchar_t *wcsupr(wchar_t *text)
{
    for (wchar_t *p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(std::towupper(*p));
    return text;
}

wchar_t *wcslwr(wchar_t *text)
{
    for (wchar_t *p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(std::towlower(*p));
    return text;
}

int _imp___vsnprintf(char *buffer, std::size_t size, const char *format, va_list argumentList)
{
    // On truncation the result is the full length the text needed, so it can be size or more.
    return std::vsnprintf(buffer, size, format, argumentList);
}

namespace cvnsrv {

namespace {
// Gives 36 characters, 38 with braces, so the 48-element buffers below hold it with its
// terminator.
const char *kGuidFormat = "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s";
}

char *GUIDtoStringA(const CVNSRV_GUID &g, char *buffer, std::size_t size, bool braces)
{
    if (!buffer || size == 0)
        return buffer;
    std::snprintf(buffer, size, kGuidFormat, braces ? "{" : "", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], braces ? "}" : "");
    return buffer;
}

wchar_t *GUIDtoStringW(const CVNSRV_GUID &g, wchar_t *buffer, std::size_t size, bool braces)
{
    if (!buffer || size == 0)
        return buffer;
    char narrow[48];
    GUIDtoStringA(g, narrow, sizeof(narrow), braces);
    std::size_t i = 0;
    // The test i + 1 < size leaves room for the terminator; a short buffer gets a cut text.
    for (; narrow[i] && i + 1 < size; ++i)
        buffer[i] = static_cast<wchar_t>(narrow[i]);
    buffer[i] = 0;
    return buffer;
}

std::string GUIDtoCStrA(const CVNSRV_GUID &g, bool braces)
{
    char buffer[48];
    return GUIDtoStringA(g, buffer, sizeof(buffer), braces);
}

std::wstring GUIDtoCStrW(const CVNSRV_GUID &g, bool braces)
{
    wchar_t buffer[48];
    return GUIDtoStringW(g, buffer, 48, braces);
}

std::string HexDumpLine(const uint8_t *data, std::size_t count, const std::string &offsetColumn)
{
    std::string line = offsetColumn;
    char hex[4];
    for (std::size_t i = 0; i < 16; ++i) {
        if (i < count) {
            line += (i == 8) ? '-' : ' ';
            std::snprintf(hex, sizeof(hex), "%02X", data[i]);
            line += hex;
        } else {
            // Three blanks are as wide as a separator and two digits, so the character column
            // lines up on a short last row.
            line += "   ";
        }
    }
    line += "  ";
    for (std::size_t i = 0; i < 16; ++i) {
        if (i < count)
            line += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
        else
            line += ' ';
    }
    return line;
}

std::vector<std::string> HexDump(const void *data, std::size_t length, unsigned long long baseAddress,
                                 const char *lineFormat)
{
    std::vector<std::string> lines;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (!lineFormat)
        lineFormat = "%04llX: ";
    for (std::size_t offset = 0; bytes && offset < length; offset += 16) {
        char column[64];
        // lineFormat must take exactly one unsigned long long.
        std::snprintf(column, sizeof(column), lineFormat, baseAddress + offset);
        // For length 20 the rows start at 0 and 16, with n of 16 and 4.
        std::size_t n = length - offset < 16 ? length - offset : 16;
        lines.push_back(HexDumpLine(bytes + offset, n, column));
    }
    return lines;
}

} // namespace cvnsrv
