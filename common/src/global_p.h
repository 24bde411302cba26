#ifndef WYN_GLOBAL_P_H
#define WYN_GLOBAL_P_H

// Internal helpers shared by the files that define CGlobal.

#include "global.h"
#include "logger.h"

// CGlobal's own run-log lines name global.cpp as their source, whichever file
// defines the operation.
#define GLOBAL_LOG(type, message)                                                                            \
    do                                                                                                       \
    {                                                                                                        \
        if (CGlobal::gp_logger)                                                                              \
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, (type), QByteArray(WYN_GLOBAL_SOURCE),      \
                                        __LINE__, (message), 0, 3);                                          \
    } while (0)

namespace wynglobal
{

// Replaces the file whole through CAtomicFile, keeping the mode of the file
// it replaces (0644 for a new one). False on any failure; the old file then
// stays whole.
[[nodiscard]] bool writeFileAtomically(const QString& path, const QByteArray& bytes);

// Decodes the status of a finished shell or child the way
// executeSystemCommand does.
int decodeWaitStatus(int status);

// Quotes a text as one word for the POSIX shell.
QString shellQuote(const QString& text);
// Quotes a path for the shell only when it holds characters the shell would
// read specially, so plain paths stay readable in logged command lines.
QString shellWord(const QString& path);

// Runs a program with arguments (no shell), its output discarded, and returns
// the raw wait status; -1 when it could not be started.
int runProgramStatus(const QString& program, const QStringList& args, int timeoutMs);

} // namespace wynglobal

#endif
