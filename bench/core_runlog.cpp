// Figures for the run log (one unbuffered write and flush per entry) and the
// AES-256 text helpers.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "global.h"
#include "logger.h"

namespace
{

void BM_RunLogEntry(benchmark::State& state)
{
    QTemporaryDir dir;
    CGlobal::setTempDir(dir.path());
    CGlobal::initializeWYNLogger("wyn");
    const QString message(static_cast<int>(state.range(0)), 'm');
    for (auto _ : state)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, __FILE__, __LINE__, message, 0,
                                    3);
    state.SetItemsProcessed(state.iterations());
    CGlobal::unInitializeWYNLogger();
}
BENCHMARK(BM_RunLogEntry)->Arg(40)->Arg(400);

void BM_Aes256RoundTrip(benchmark::State& state)
{
    if (!CGlobal::g_openSSLHandle && CGlobal::setupCryptoLibraryFunctions() != 0)
    {
        state.SkipWithError("no crypto library");
        return;
    }
    const QString key(64, 'a');
    const QString plain(static_cast<int>(state.range(0)), 'p');
    for (auto _ : state)
    {
        QString cipher, back;
        CGlobal::encryptAES256(plain, key, cipher, false);
        CGlobal::decryptAES256(cipher, key, back, false);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aes256RoundTrip)->Arg(32)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
