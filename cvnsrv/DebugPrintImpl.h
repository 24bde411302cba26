// The library's debug trace. Off unless a program calls _DebugPrintInitialize;
// the agent never does, so every trace call only tests a flag.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Levels of the library's own calls (category 0).
enum {
    DBG_ERROR = 2,
    DBG_WARNING = 4,
    DBG_TRACE = 6,
    DBG_INFO = 8,
    DBG_DETAIL = 10,
};

void _DebugPrintInitialize(const char *appId, const char *logFileName, const char *heading);
void _DebugPrintTerminate();
bool _DebugPrintEnabled(uint32_t level);
int _DebugPrintSetMaxLevel(int levelSpec, int maxLevel);
void _DebugPrintDisableDebuggerOutput();
void _DebugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void _DebugPrintV(const char *format, va_list argumentList);
void _DebugPrintHexDump(const void *data, std::size_t length);

// Trace with a level test in one call.
#define DEBUG_PRINT(level, ...)                                                                                        \
    do {                                                                                                               \
        if (_DebugPrintEnabled(level))                                                                                 \
            _DebugPrint(__VA_ARGS__);                                                                                  \
    } while (0)

namespace cvnsrv {

// Events that the program's own run log must see whether or not the trace is
// on (a refused controller certificate): they go to the trace at level 2 and
// to the sink when one is set, else to the process's run log (CGlobal's
// logger), else to standard error.
typedef void (*RunLogSink)(const char *message);
void SetRunLogSink(RunLogSink sink);
void ReportToRunLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace cvnsrv
