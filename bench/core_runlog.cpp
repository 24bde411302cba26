// Figures for the run log (one unbuffered write and flush per entry) and the
// AES-256 text helpers. The run-log entry is first measured side by side with
// fprintf + fflush of the same text to a file in the same folder: alternating
// rounds, the median of each, and their ratio. Entries are written as the
// agent writes them, through WYN_INFO.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "global.h"
#include "logger.h"

namespace
{

const int kEntriesPerRound = 20000;
const int kRounds = 11;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Nanoseconds per entry for one round of run-log entries.
double runLogRound(const QString& message)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kEntriesPerRound; ++i)
        WYN_INFO(message);
    return static_cast<double>(clock.nsecsElapsed()) / kEntriesPerRound;
}

// Nanoseconds per entry for one round of fprintf + fflush of the same text.
double baselineRound(FILE* file, const QByteArray& entry)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kEntriesPerRound; ++i)
    {
        fprintf(file, "%s", entry.constData());
        fflush(file);
    }
    return static_cast<double>(clock.nsecsElapsed()) / kEntriesPerRound;
}

void compareWithBaseline(int messageLength)
{
    QTemporaryDir dir;
    CGlobal::setTempDir(dir.path());
    CGlobal::initializeWYNLogger("wyn");
    const QString message(messageLength, 'm');
    // The baseline writes the very bytes of the entry the run log wrote last.
    WYN_INFO(message);
    QFile written(CGlobal::g_gLogFilepath);
    written.open(QIODevice::ReadOnly);
    const QByteArray all = written.readAll();
    const int start = all.lastIndexOf("[INFO] :: ");
    const QByteArray entry = all.mid(start);

    FILE* plain = fopen(QFile::encodeName(dir.filePath("baseline.log")).constData(), "a");
    std::vector<double> logged, baseline;
    for (int round = 0; round < kRounds; ++round)
    {
        logged.push_back(runLogRound(message));
        baseline.push_back(baselineRound(plain, entry));
    }
    fclose(plain);
    CGlobal::unInitializeWYNLogger();
    const double a = median(logged);
    const double b = median(baseline);
    printf("run-log entry, %d-character message (%d bytes): %.2f us; fprintf + fflush of the same text: %.2f "
           "us; "
           "ratio %.2f\n",
           messageLength, static_cast<int>(entry.size()), a / 1000.0, b / 1000.0, a / b);
}

void BM_RunLogEntry(benchmark::State& state)
{
    QTemporaryDir dir;
    CGlobal::setTempDir(dir.path());
    CGlobal::initializeWYNLogger("wyn");
    const QString message(static_cast<int>(state.range(0)), 'm');
    for (auto _ : state)
        WYN_INFO(message);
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

int main(int argc, char** argv)
{
    compareWithBaseline(40);
    compareWithBaseline(400);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
