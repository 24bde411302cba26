// Small text helpers of the channel library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CVNSRV_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

char *strupr(char *text);
char *strlwr(char *text);
wchar_t *wcsupr(wchar_t *text);
wchar_t *wcslwr(wchar_t *text);

int _imp___vsnprintf(char *buffer, std::size_t size, const char *format, va_list argumentList);

namespace cvnsrv {

char *GUIDtoStringA(const CVNSRV_GUID &guid, char *buffer, std::size_t size, bool braces);
wchar_t *GUIDtoStringW(const CVNSRV_GUID &guid, wchar_t *buffer, std::size_t size, bool braces);
std::string GUIDtoCStrA(const CVNSRV_GUID &guid, bool braces);
std::wstring GUIDtoCStrW(const CVNSRV_GUID &guid, bool braces);

// One line per 16 bytes: address, hex bytes ("-" before the ninth), characters.
std::vector<std::string> HexDump(const void *data, std::size_t length, unsigned long long baseAddress = 0,
                                 const char *lineFormat = "%04llX: ");

// One hex-dump line (shared by HexDump and _DebugPrintHexDump).
std::string HexDumpLine(const uint8_t *data, std::size_t count, const std::string &offsetColumn);

} // namespace cvnsrv
