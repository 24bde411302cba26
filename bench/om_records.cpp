// Object-model figures: a settings-sized record file written and read back, save and
// findOne of records with children in SQLite, and the condition parser.

#include "conditionparser.h"
#include "dbconnectionpool.h"
#include "hintent.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace
{
class CBenchSetting : public CHIntentInheritor
{
public:
    CBenchSetting()
    {
        setName("CBenchSetting");
        amm("Name", QString(""));
        amm("Value", 0);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new CBenchSetting(*this); }
    CHIntent* instance() const override { return new CBenchSetting(); }
};

// Key, Count and Ratio also appear in the condition strings further down, and findOne is asked for
// "CBenchRecord", so a rename has to reach those strings too.
class CBenchRecord : public CHIntentInheritor
{
public:
    CBenchRecord()
    {
        setName("CBenchRecord");
        amm("Key", QString(""));
        amm("Count", 0);
        amm("Ratio", 0.0);
        CBenchSetting main;
        amm("Main", &main, true);
        amm("Items", QList<QSharedPointer<CHIntent>>(), true);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new CBenchRecord(*this); }
    CHIntent* instance() const override { return new CBenchRecord(); }
};

CRegisterHelper<CBenchSetting> _member_CBenchSetting("CBenchSetting");
CRegisterHelper<CBenchRecord> _member_CBenchRecord("CBenchRecord");

// About 30 members: scalars, lists and nested objects, as the settings records hold.
QSharedPointer<CHIntent> settingsRecord()
{
    // A plain CHIntent with 27 top-level members: 12 texts, 6 numbers, Enabled, Ratio, two lists
    // of values, 4 schedules and the component list. Changing them shifts both the file and the
    // JSON figures, which share this record.
    QSharedPointer<CHIntent> o(new CHIntent("CWYNSettingsData"));
    for (int i = 0; i < 12; ++i)
        o->amm(QString("Text%1").arg(i), QString("value number %1 with some text").arg(i));
    for (int i = 0; i < 6; ++i)
        o->amm(QString("Number%1").arg(i), qlonglong(i * 1000));
    o->amm("Enabled", true);
    o->amm("Ratio", 0.75);
    o->amm("States", QStringList{"Pending", "Staged", "Installing", "Activated"});
    o->amm("Codes", QList<qlonglong>{7, 33, 84, 85});
    for (int i = 0; i < 4; ++i)
    {
        CHIntent schedule(QString("Schedule%1").arg(i));
        schedule.amm("Start", QString("2026-12-21T10:00:00Z"));
        schedule.amm("Interval", 60);
        schedule.amm("Enabled", false);
        o->amm(QString("Schedule%1").arg(i), &schedule, false);
    }
    QList<QSharedPointer<CHIntent>> components;
    for (int i = 0; i < 3; ++i)
    {
        QSharedPointer<CHIntent> c(new CHIntent("Components"));
        c->amm("ComponentName", QString("component-%1").arg(i));
        c->amm("InstalledVersion", QString("1.2.%1").arg(i));
        components << c;
    }
    o->amm("Components", components, false);
    return o;
}

// The record is built once, untimed. Each pass writes and reads back the same path, so from the
// second pass on the write meets an existing file.
void BM_RecordFileWriteAndRead(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CWYNSettingsData.json");
    QSharedPointer<CHIntent> record = settingsRecord();
    for (auto _ : state)
    {
        bool ok = false;
        CHIntent::writeJsonRecordFile(*record, path);
        QSharedPointer<CHIntent> back = CHIntent::readJsonRecordFile(path, ok);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordFileWriteAndRead)->Unit(benchmark::kMicrosecond);

// Takes the same record to its JSON form and back without a file, so the gap to
// BM_RecordFileWriteAndRead is roughly the cost of the file handling.
void BM_JsonFormOnly(benchmark::State& state)
{
    QSharedPointer<CHIntent> record = settingsRecord();
    for (auto _ : state)
    {
        QSharedPointer<CHIntent> back = CHIntent::toHIntentFromJson(record->toJsonFromHIntent());
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonFormOnly)->Unit(benchmark::kMicrosecond);

QSharedPointer<CHIntent> recordWithChildren(int i)
{
    QSharedPointer<CHIntent> r(new CBenchRecord());
    r->amm("Key", QString("key-%1").arg(i));
    r->amm("Count", i);
    for (int k = 0; k < 3; ++k)
    {
        CBenchSetting s;
        s.amm("Name", QString("item-%1").arg(k));
        s.amm("Value", k);
        r->append("Items", &s, true);
    }
    return r;
}

// 1,000 records, each with one child object and three children in a list, per iteration.
void BM_Save1000WithChildren(benchmark::State& state)
{
    // The pool is one shared instance, so each database benchmark points it at its own temporary
    // file before initializeDataBase, and resets it at the end while the folder still exists.
    QTemporaryDir dir;
    CDBConnectionPool::getInstance()->reset();
    CDBConnectionPool::getInstance()->setFileName(dir.filePath("bench.pdb"));
    CHIntent::initializeDataBase();
    // Runs on across iterations so that no key repeats: three iterations save key-0 to key-2999.
    // Building each record is timed together with its save.
    int next = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(recordWithChildren(next++)->save());
    }
    // Counts top-level records only: 3 x 1,000 = 3,000 items, though each stands for five objects.
    state.SetItemsProcessed(state.iterations() * 1000);
    CDBConnectionPool::getInstance()->reset();
}
// A fixed count, because the number of iterations also decides how large the database grows.
BENCHMARK(BM_Save1000WithChildren)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindOne1000WithChildren(benchmark::State& state)
{
    QTemporaryDir dir;
    CDBConnectionPool::getInstance()->reset();
    CDBConnectionPool::getInstance()->setFileName(dir.filePath("bench.pdb"));
    CHIntent::initializeDataBase();
    // Filled before the timed loop, so the saves stay out of the lookup figure.
    for (int i = 0; i < 1000; ++i)
        recordWithChildren(i)->save();
    for (auto _ : state)
    {
        // Keys are asked for in the order they were saved, and forming each key string is part of
        // the measured time.
        for (int i = 0; i < 1000; ++i)
        {
            bool ok = false;
            benchmark::DoNotOptimize(CHIntent::findOne("CBenchRecord", ok, "Key", QString("key-%1").arg(i)));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    CDBConnectionPool::getInstance()->reset();
}
BENCHMARK(BM_FindOne1000WithChildren)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConditionParser(benchmark::State& state)
{
    const QString condition = "(Key = {key-12} and Count >= {3}) OR Ratio < {0.5}";
    // The parser is built anew in each pass, so its construction is timed along with start().
    for (auto _ : state)
    {
        CConditionParser parser(condition);
        benchmark::DoNotOptimize(parser.start());
    }
    state.SetItemsProcessed(state.iterations());
}
// Without Unit or Iterations the library reports nanoseconds and picks the iteration count itself.
BENCHMARK(BM_ConditionParser);

void BM_ConditionSearchQuery(benchmark::State& state)
{
    // Built outside the loop, so its construction is not timed. The condition is the same text as
    // in BM_ConditionParser, which lets the two figures be set side by side.
    CBenchRecord prototype;
    const QString condition = "(Key = {key-12} and Count >= {3}) OR Ratio < {0.5}";
    for (auto _ : state)
        benchmark::DoNotOptimize(prototype.makeConditionSearchQuery(condition, 0, 10, "Count", true));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionSearchQuery);
} // namespace

BENCHMARK_MAIN();
