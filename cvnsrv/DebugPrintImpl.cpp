/*
 * Writes trace lines to a file that is opened when the first line is printed, and passes messages
 * on to the run log. The settings, the open file and the level limits live in one process-wide
 * s_Trace. _DebugPrintInitialize switches tracing on; before it, a print returns without writing.
 * The environment is read once after each initialisation and overrides the file name and the
 * levels. _DebugPrintV itself checks no level, so callers ask _DebugPrintEnabled first.
 */
#include "DebugPrintImpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "CvnsrvConstants.h"
#include "Util.h"
#include "global.h"

namespace {

const char *kDefaultAppId = "CVN";
const char *kDefaultHeading = "Debug Log";

struct TraceState {
    bool enabled = false;
    bool needsInit = true;
    char appId[54] = "CVN";
    char defaultFile[4096] = {};
    char heading[256] = "Debug Log";
    // Starts as a copy of defaultFile and is emptied when opening fails, which stops further
    // tries.
    char fileInUse[4096] = {};
    FILE *file = nullptr;
    bool debuggerOutput = true;
    // One limit for each category; its six bits give 64.
    unsigned char maxLevel[64] = {};
    bool defaultsSet = false;
};

TraceState s_Trace;

void copyText(char *dst, std::size_t size, const char *src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

void setDefaults()
{
    copyText(s_Trace.appId, sizeof(s_Trace.appId), kDefaultAppId);
    copyText(s_Trace.defaultFile, sizeof(s_Trace.defaultFile), cvnsrv::constants::kDefaultDebugLog);
    copyText(s_Trace.heading, sizeof(s_Trace.heading), kDefaultHeading);
    s_Trace.defaultsSet = true;
}

void internalInitialize()
{
    if (!s_Trace.defaultsSet)
        setDefaults();
    if (!s_Trace.needsInit)
        return;
    s_Trace.needsInit = false;

    char name[64];
    // App id CVN gives CVNDEBUGLOG. An app id of 53 characters plus DEBUGLEVEL and the zero byte
    // just fills the 64 bytes.
    std::snprintf(name, sizeof(name), "%sDEBUGLOG", s_Trace.appId);
    if (const char *value = std::getenv(name)) {
        // These values switch tracing off; another value changes the file but does not switch
        // tracing on.
        if (!strcasecmp(value, "none") || !strcasecmp(value, "nul") || !strcasecmp(value, "null") ||
            !strcasecmp(value, "/dev/null")) {
            s_Trace.defaultFile[0] = 0;
            s_Trace.enabled = false;
        } else {
            copyText(s_Trace.defaultFile, sizeof(s_Trace.defaultFile), value);
        }
    }
    copyText(s_Trace.fileInUse, sizeof(s_Trace.fileInUse), s_Trace.defaultFile);

    std::snprintf(name, sizeof(name), "%sDEBUGLEVEL", s_Trace.appId);
    // 15 lets every level through and stays in force when the variable is missing or not
    // recognised.
    int level = 15;
    if (const char *value = std::getenv(name)) {
        if (*value >= '0' && *value <= '9')
            level = std::atoi(value);
        else if (!strcasecmp(value, "E"))
            level = 2;
        else if (!strcasecmp(value, "W"))
            level = 4;
        else if (!strcasecmp(value, "T"))
            level = 6;
        else if (!strcasecmp(value, "I"))
            level = 8;
        else if (!strcasecmp(value, "S"))
            level = 10;
    }
    // Just the low four bits count, so 20 acts as 4.
    std::memset(s_Trace.maxLevel, level & 0x0F, sizeof(s_Trace.maxLevel));
}

// The trace file's default name lies in the world-writable /tmp, where any
// account can put something at that name first: no link is followed, nothing
// blocks on a FIFO, and only a regular file of this process's own user with
// one name (no hard link to another file of root's) is written; anything else
// is a file that cannot be opened. A file of its own is kept private.
FILE *openTraceFile(const char *path)
{
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checked on the open descriptor, so the file tested is the file written. A mode of 0644 has
    // bits in 077 and is narrowed to 0600.
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                     ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
    const int flags = own ? ::fcntl(fd, F_GETFL) : -1;
    if (!own || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "a");
    if (!f)
        ::close(fd);
    return f;
}

// Separates runs, since the file is appended to. The time here is local, while the trace lines
// carry UTC.
void writeHeading(FILE *f)
{
    const std::string rule(79, '-');
    std::time_t now = std::time(nullptr);
    char when[64] = {};
    ctime_r(&now, when); // ends in a line feed
    std::fprintf(f, "%s\n\n\t\t%s\n\n\t\t%s\n%s\n\n", rule.c_str(), s_Trace.heading, when, rule.c_str());
}

cvnsrv::RunLogSink s_RunLogSink = nullptr;

} // namespace

// Closes the file and returns to the defaults; with needsInit set again, the next use reads the
// environment anew.
void _DebugPrintTerminate()
{
    if (s_Trace.needsInit)
        return;
    if (s_Trace.file) {
        std::fputc('\n', s_Trace.file);
        std::fclose(s_Trace.file);
        s_Trace.file = nullptr;
    }
    s_Trace.needsInit = true;
    s_Trace.enabled = false;
    setDefaults();
    s_Trace.fileInUse[0] = 0;
    s_Trace.debuggerOutput = true;
}

void _DebugPrintInitialize(const char *appId, const char *logFileName, const char *heading)
{
    _DebugPrintTerminate();
    if (!s_Trace.defaultsSet)
        setDefaults();
    // Set before internalInitialize so that the environment can still switch tracing off; the
    // names are also copied first, since the app id forms the variable names.
    s_Trace.enabled = true;
    if (appId)
        copyText(s_Trace.appId, sizeof(s_Trace.appId), appId);
    if (logFileName)
        copyText(s_Trace.defaultFile, sizeof(s_Trace.defaultFile), logFileName);
    if (heading)
        copyText(s_Trace.heading, sizeof(s_Trace.heading), heading);
    internalInitialize();
}

bool _DebugPrintEnabled(uint32_t level)
{
    internalInitialize();
    if (!s_Trace.enabled)
        return false;
    // Bits 8 to 13 are the category and the low four bits the level: 0x0302 is level 2 in category
    // 3 and passes when that limit is at least 2.
    unsigned category = (level >> 8) & 0x3F;
    return (level & 0x0F) <= s_Trace.maxLevel[category];
}

// Sets one category's limit and returns the old one for restoring; -1 sets all of them and returns
// 0. The environment is read first, or it would later overwrite the new limit.
int _DebugPrintSetMaxLevel(int levelSpec, int maxLevel)
{
    internalInitialize();
    if (levelSpec == -1) {
        std::memset(s_Trace.maxLevel, maxLevel & 0x0F, sizeof(s_Trace.maxLevel));
        return 0;
    }
    unsigned category = (static_cast<unsigned>(levelSpec) >> 8) & 0x3F;
    int previous = s_Trace.maxLevel[category];
    s_Trace.maxLevel[category] = static_cast<unsigned char>(maxLevel & 0x0F);
    return previous;
}

void _DebugPrintDisableDebuggerOutput()
{
    s_Trace.debuggerOutput = false;
}

void _DebugPrintV(const char *format, va_list args)
{
    internalInitialize();
    if (!s_Trace.enabled)
        return;

    char text[1024];
    std::size_t prefix = 0;
    if (std::strcmp(s_Trace.appId, kDefaultAppId) != 0) {
        int n = std::snprintf(text, sizeof(text), "<%s> ", s_Trace.appId);
        prefix = n < 0 ? 0 : (static_cast<std::size_t>(n) >= sizeof(text) ? sizeof(text) - 1 : n);
    }
    std::vsnprintf(text + prefix, sizeof(text) - prefix, format, args);
    // Lines of several programs meet only in the shared default file.
    const char *out = std::strcmp(s_Trace.defaultFile, cvnsrv::constants::kDefaultDebugLog) == 0 ? text : text + prefix;

    if (!s_Trace.file && s_Trace.fileInUse[0]) {
        s_Trace.file = openTraceFile(s_Trace.fileInUse);
        // Reported once: the emptied name makes later lines skip the open and go unwritten.
        if (!s_Trace.file) {
            std::fprintf(stderr, "Failed to open log file: %s\n", s_Trace.fileInUse);
            s_Trace.fileInUse[0] = 0;
        } else {
            writeHeading(s_Trace.file);
        }
    }
    if (s_Trace.file) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm utc;
        gmtime_r(&tv.tv_sec, &utc);
        std::fprintf(s_Trace.file, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(tv.tv_usec / 1000), out);
        std::fflush(s_Trace.file);
    }
}

void _DebugPrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _DebugPrintV(format, args);
    va_end(args);
}

void _DebugPrintHexDump(const void *data, std::size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Rows of 16 bytes; 20 bytes give a full row at 0000 and one of 4 at 0010. Null data prints
    // nothing.
    for (std::size_t offset = 0; bytes && offset < length; offset += 16) {
        char column[16];
        std::snprintf(column, sizeof(column), "%04X: ", static_cast<unsigned>(offset));
        std::size_t n = length - offset < 16 ? length - offset : 16;
        _DebugPrint("%s\n", cvnsrv::HexDumpLine(bytes + offset, n, column).c_str());
    }
}

namespace cvnsrv {

void SetRunLogSink(RunLogSink sink)
{
    s_RunLogSink = sink;
}

// Formats once, then writes to the trace if errors are enabled there, and to one of three places:
// the sink, else the logger, else stderr. The message comes without a line feed, which is added
// where needed.
void ReportToRunLog(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (_DebugPrintEnabled(DBG_ERROR))
        _DebugPrint("%s\n", text);
    if (s_RunLogSink)
        s_RunLogSink(text);
    else if (CGlobal::gp_logger)
        WYN_LOG(CLogger::ERROR, QString::fromUtf8(text), 0);
    else
        std::fprintf(stderr, "%s\n", text);
}

} // namespace cvnsrv
