// What a normal command leaves in the controller's health log about the infrastructure manager's
// request page: most controllers have none, which is no error; a page that exists and cannot be
// read still is one.
#include "queue_e2e_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>

using namespace queuee2e;

namespace
{

// Every field of every record the controller's health log holds, joined.
QString healthLogText(CQueueHost& q)
{
    QString text;
    for (const QJsonValue& r : q.sim.dump()["HealthLog"].toObject()["Records"].toArray())
    {
        const QJsonObject fields = r.toObject()["Fields"].toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            text += it.value().toString() + '\n';
    }
    return text;
}

int errorLinesAbout(const std::string& log, const std::string& text)
{
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    {
        const size_t lineStart = log.rfind('\n', at);
        n += log.compare(lineStart == std::string::npos ? 0 : lineStart + 1, 7, "[ERROR]") == 0;
    }
    return n;
}

} // namespace

TEST(DataInterfaceOutcomes, AbsentManagerPageIsNoError)
{
    WYN_REQUIRE_TEST_HOST();
    struct Case
    {
        const char* name;
        QJsonObject faults;
        bool error;
    } const cases[] = {
        {"absent", QJsonObject(), false},
        {"unreadable",
         QJsonObject{{"RedfishReply", QJsonObject{{"Status", 500},
                                                  {"Body", "{}"},
                                                  {"Path", "/redfish/v1/systems/1/cvnserversettings"},
                                                  {"Method", "GET"},
                                                  {"Count", -1}}}},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        ASSERT_TRUE(q.start(c.faults));
        const CTestHost::Result r = q.wyn({"-status"});
        ASSERT_EQ(r.exitCode, 0) << r.describe() << q.runLog();
        const std::string log = q.runLog();
        const QString health = healthLogText(q);
        if (c.error)
        {
            EXPECT_GT(errorLinesAbout(log, "Unable to read PNV NS"), 0) << log;
        }
        else
        {
            EXPECT_EQ(errorLinesAbout(log, "PNV"), 0) << log;
            EXPECT_FALSE(health.contains("PNV")) << health.toStdString();
        }
    }
}
