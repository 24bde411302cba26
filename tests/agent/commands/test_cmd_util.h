// Helpers shared by the command framework tests.
#pragma once

#include "logcapture.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include <unistd.h>

class CWYNMetadataInterface;

// The parser, the command object and the help and version executors keep the
// settings facade for their lifetime but never call it; these tests hand them a
// reference to storage that nothing reads or writes.
inline CWYNMetadataInterface& cmdUnusedFacade()
{
    alignas(std::max_align_t) static unsigned char storage[4096];
    return *reinterpret_cast<CWYNMetadataInterface*>(storage);
}

// Runs f with standard output captured and returns what it printed.
template <typename F> std::string cmdCaptureStdout(F&& f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
