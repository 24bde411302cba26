// The engine version check: the banner and version text, the 7.4 floor, the
// 8.1 rule in a controller security state other than "Production" on Kyv10
// and later, and an engine that cannot be run.

#include "test_engine_util.h"

#include "testhost.h"

class EngineVersion : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        m_kyv10 = CGlobal::g_isKyv10orHigher;
    }
    void TearDown() override
    {
        CGlobal::g_isKyv10orHigher = m_kyv10;
        EngineTest::TearDown();
    }

private:
    bool m_kyv10 = false;
};

TEST_F(EngineVersion, AcceptedVersionsAndTheRecordedVersion)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* output; // printed by the engine with printf
        bool kyv10;
        const char* state; // "" makes the state query fail
        RetCode result;
        const char* recorded;
    };
    const Case cases[] = {
        {"Brennic Manager 8.1.0.31\\n", true, "Development", 0, "8.1"},
        {"Brennic Manager 7.4\\n", false, "Production", 0, "7.4"},
        {"Brennic Manager 7.3\\n", false, "Production", 48, "7.3"},
        {"Brennic Manager 7\\n", false, "Production", 48, ""},
        {"Brennic Manager 6.9\\n", false, "Production", 48, "6.9"},
        {"Brennic Manager 8.0.2\\n", true, "Development", 107, "8.0"},
        {"Brennic Manager 8.0.2\\n", true, "pRoDuCtIoN", 0, "8.0"},
        {"Brennic Manager 8.0.2\\n", true, "", 0, "8.0"},
        {"Brennic Manager 8.09\\n", true, "Development", 107, "8.09"},
        {"Brennic Manager 9\\n", false, "Production", 0, ""},
        {"Brennic Manager 9\\n", true, "Development", 107, ""},
        {"  BRENNIC manager  7.5.1\\0trailing\\n", false, "Production", 0, "7.5"},
        // Without the banner the first 15 characters stand in for it.
        {"TARQ version is 8.2.0\\n", false, "Production", 0, "8.2"},
        {"short text\\n", false, "Production", 48, ""},
    };
    for (const Case& c : cases)
    {
        writeProgram(false, QByteArray("printf '") + c.output + "'");
        script->setSecurityState(QLatin1String(c.state));
        CGlobal::g_isKyv10orHigher = c.kyv10;
        auto engine = makeAdapter();
        EXPECT_EQ(engine->checkCVNTARQVersion(), c.result) << c.output << " " << c.state;
        EXPECT_EQ(engine->getEngineVersion(), QString::fromLatin1(c.recorded)) << c.output;
    }
    EXPECT_TRUE(
        log().has("The controller's security state could not be read; the TARQ version is not checked "
                  "against the high security mode"));
}

TEST_F(EngineVersion, AnEngineThatCannotBeRun)
{
    WYN_REQUIRE_TEST_HOST();
    CGlobal::g_isKyv10orHigher = false;
    // Missing program: 45 for the older layout, 100 without the maker prefix.
    EXPECT_EQ(makeAdapter(false, false)->checkCVNTARQVersion(), 45);
    EXPECT_EQ(makeAdapter(false, true)->checkCVNTARQVersion(), 100);
    // An engine that prints nothing and does not end is killed at the limit.
    writeProgram(true, "exec sleep 30");
    CCVNTARQAdapter::Waits waits = engtest::fastWaits();
    waits.versionRunMs = 500;
    CCVNTARQAdapter engine(engineFolder(), engineFolder(), *facade, false, true, waits);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(engine.checkCVNTARQVersion(), 100);
    EXPECT_LT(timer.elapsed(), 10000);
}
