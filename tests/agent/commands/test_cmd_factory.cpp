// The executor factory: the trees this build has, the ids that name no
// command, and the commands whose executors come with later subsystems.

#include "test_cmd_util.h"

#include "commandexecutorfactory.h"
#include "helpcommandexecutor.h"
#include "versioncommandexecutor.h"

#include <stdexcept>

namespace
{
// Feeds the factory hand-built parameter nodes, each holding a name and a value, so that no parser
// is involved. The tests then look at the concrete class behind the returned base pointer, at the
// exceptions for ids without a command, at the output of the executor that was made, and at the
// option flags read from the parameter list.
QSharedPointer<CHIntent> parameter(const QString& name, const QString& value = QString())
{
    QSharedPointer<CHIntent> p(new CHIntent());
    p->amm(QStringLiteral("parameter_name"), name);
    p->amm(QStringLiteral("parameter_value"), value);
    return p;
}

// Only fills the constructor's reference parameter. The object behind it is the facade, so a test
// must not reach code that calls into the adapter.
CZRVAdapter& unusedAdapter()
{
    return *reinterpret_cast<CZRVAdapter*>(&cmdUnusedFacade());
}

// The same rule holds for the interface: pass it on, but never call through it.
CZRVInterface& unusedInterface()
{
    return *reinterpret_cast<CZRVInterface*>(&cmdUnusedFacade());
}
} // namespace

TEST(CmdFactory, TreesAndRefusals)
{
    CCommandExecutorFactory factory(cmdUnusedFacade(), unusedAdapter(), unusedInterface(), false, false,
                                    false, true);
    QSharedPointer<CCommandExecutor> executor;

    ASSERT_TRUE(factory.create(1, {}, executor, false));
    EXPECT_NE(dynamic_cast<CHelpCommandExecutor*>(executor.data()), nullptr);
    ASSERT_TRUE(factory.create(15, {parameter("short")}, executor, false));
    EXPECT_NE(dynamic_cast<CVersionCommandExecutor*>(executor.data()), nullptr);

    // Ids that no command has throw and leave the caller's pointer alone.
    const QSharedPointer<CCommandExecutor> before = executor;
    // 18 and 24 are gaps between ids in use; the others lie below 1 or above 28.
    for (int id : {0, 18, 24, -1, 29, 1000})
    {
        EXPECT_THROW(factory.create(id, {}, executor, false), std::runtime_error) << id;
        EXPECT_EQ(executor, before) << id;
    }
}

TEST(CmdFactory, VersionShortOnlyAsFirstParameter)
{
    CLogCapture log(QString(), true);
    CCommandExecutorFactory factory(cmdUnusedFacade(), unusedAdapter(), unusedInterface(), false, false,
                                    false, false);
    struct Case
    {
        QList<QSharedPointer<CHIntent>> parameters;
        // "SHORT" in first place selects the short form whatever its case, while "short" behind
        // "x" does not.
        bool shortForm;
    } cases[] = {{{}, false}, {{parameter("SHORT")}, true}, {{parameter("x"), parameter("short")}, false}};
    for (const Case& c : cases)
    {
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.create(15, c.parameters, executor, false));
        testing::internal::CaptureStdout();
        executor->execute();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(" version ") == std::string::npos, c.shortForm) << out;
    }
}

TEST(CmdFactory, GetOptionsFindsEitherAnywhereAndNeverClears)
{
    QList<QSharedPointer<CHIntent>> parameters = {parameter("simulate"), parameter("OfflineHighSecurity"),
                                                  parameter("NOAUTOVERIFY")};
    bool noAutoVerify = false;
    bool offlineHighSecurity = false;
    CCommandExecutorFactory::getOptions(parameters, noAutoVerify, offlineHighSecurity);
    EXPECT_TRUE(noAutoVerify);
    EXPECT_TRUE(offlineHighSecurity);
    // An empty list leaves both flags true. The function only ever sets them, so a caller has to
    // start them at false.
    QList<QSharedPointer<CHIntent>> none;
    CCommandExecutorFactory::getOptions(none, noAutoVerify, offlineHighSecurity);
    EXPECT_TRUE(noAutoVerify);
    EXPECT_TRUE(offlineHighSecurity);
}
