// The esxcli output parser: every console text of an installation, the stand-in's own texts for
// real bundles, downgrade detection and the firmware exit-status map.

#include "esxclioutputparser.h"
#include "install.h"
#include "logcapture.h"
#include "offlinebundle.h"
#include "testhost.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

struct ParseCase
{
    const char* name;
    const char* output;
    int code;
    const char* messageId;
    const char* impacted; // the downgrade's impacted components, or null
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueParser : public ::testing::TestWithParam<ParseCase>
{
};

} // namespace

TEST_P(QueueParser, ResultOfOneOutput)
{
    const ParseCase& c = GetParam();
    CLogCapture log;
    CEsxcliOutputParser parser;
    ASSERT_EQ(parser.process(QString::fromUtf8(c.output), CEsxcliOutputParser::EsxcliInstallation), 0);
    int code = -1;
    QString id;
    ASSERT_EQ(parser.getDeployResults(code, id), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(id.toStdString(), c.messageId);
    QString impacted = QStringLiteral("untouched");
    EXPECT_EQ(parser.isComponentDowngradeRequired(impacted), c.impacted != nullptr);
    EXPECT_EQ(impacted.toStdString(), c.impacted ? c.impacted : "untouched");
    if (c.code == 7)
    {
        EXPECT_TRUE(log.text().contains("ESXCLI console output")) << log.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QueueParser,
    ::testing::Values(
        ParseCase{
            "FinishedNoReboot",
            "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n",
            0, "Success", nullptr},
        ParseCase{
            "FinishedRebootAnyCase",
            "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: TRUE\n",
            1, "SystemResetRequired", nullptr},
        ParseCase{"NotChanged",
                  "Installation Result\n   Message: Host is not changed.\n   Reboot Required: false\n", 2,
                  "Success", nullptr},
        ParseCase{"NotChangedReboot",
                  "Installation Result\n   Message: Host is not changed.\n   Reboot Required: true\n", 1,
                  "SystemResetRequired", nullptr},
        ParseCase{
            "ColonHeaderUpdateCompleted",
            "Installation Result:\n   Message: The update completed successfully, but the system needs to be "
            "rebooted for the changes to be effective.\n   Reboot Required: true\n",
            1, "SystemResetRequired", nullptr},
        ParseCase{"OtherMessage",
                  "Installation Result\n   Message: Something else.\n   Reboot Required: false\n", 7,
                  "UpdateFailed", nullptr},
        ParseCase{"NoMessage", "Installation Result\n   Reboot Required: false\n", 7, "UpdateFailed",
                  nullptr},
        ParseCase{
            "LastMessageWins",
            "Installation Result\n Message: Something else.\n Message: Operation finished successfully.\n", 0,
            "Success", nullptr},
        ParseCase{"ColonInValueAndIgnoredLine",
                  "\n\n  Installation Result\n   a line without a colon\n   Message: Host is not changed: "
                  "already there\n   Reboot Required: false\n",
                  2, "Success", nullptr},
        ParseCase{"AcceptanceLevelAcrossLines",
                  "[DependencyError]\n VIB x's acceptance level is community. To change the host\n "
                  "acceptance level, "
                  "use the 'esxcli software acceptance set' command.\n",
                  6, "UpdateDependencyFailure", nullptr},
        ParseCase{"OtherDependency", "[DependencyError]\n VIB x requires y, but it cannot be satisfied.\n", 7,
                  "UpdateFailed", nullptr},
        ParseCase{"UntrustedSigner",
                  "[InstallationError]\n Could not find a trusted signer: self signed certificate.\n", 100,
                  "UpdateInvalidFile", nullptr},
        ParseCase{"OtherInstallationError", "[InstallationError]\n The disk is full.\n", 7, "UpdateFailed",
                  nullptr},
        ParseCase{
            "Downgrade",
            "[ComponentDowngradeError]\n Downgrade of a Component is not supported. Impacted Components in "
            "this transaction: SomeComponent\n",
            3, "UpdateFailed", "SomeComponent"},
        ParseCase{
            "HeaderCaseVariant",
            "installation result\n   Message: Operation finished successfully.\n   Reboot Required: false\n",
            7, "UpdateFailed", nullptr},
        ParseCase{
            "CaseVariantDowngradeStillCollected",
            "[componentdowngradeerror]\n Downgrade of a Component is not supported. Impacted Components in "
            "this transaction: C1\n",
            7, "UpdateFailed", "C1"},
        ParseCase{"Empty", "", 7, "UpdateFailed", nullptr}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(QueueParserResults, ClearWithdrawsAndFirmwareMap)
{
    CLogCapture log;
    CEsxcliOutputParser parser;
    int code = -1;
    QString id = QStringLiteral("kept");
    EXPECT_EQ(parser.getDeployResults(code, id), 1) << "nothing processed yet";
    EXPECT_EQ(code, -1);
    parser.process(
        QStringLiteral("[ComponentDowngradeError]\n Downgrade of a Component is not supported. Impacted "
                       "Components in this transaction: C1\n"),
        CEsxcliOutputParser::EsxcliInstallation);
    // Right after a downgrade output, 3 is a failure; once cleared it is "up to date".
    parser.calculateMessageId(3, id);
    EXPECT_EQ(id, "UpdateFailed");
    parser.clearResults();
    EXPECT_EQ(parser.getDeployResults(code, id), 1);
    QString impacted;
    EXPECT_FALSE(parser.isComponentDowngradeRequired(impacted));

    const struct
    {
        int status;
        const char* id;
    } map[] = {{0, "Success"},
               {1, "SystemResetRequired"},
               {2, "AlreadyUpToDate"},
               {3, "AlreadyUpToDate"},
               {4, "UpdateFailed"},
               {5, "UpdateCancelled"},
               {6, "UpdateDependencyFailure"},
               {7, "UpdateFailed"},
               {100, "InternalError"},
               {127, "UpdateFailed"},
               {-1, "UpdateFailed"}};
    for (const auto& m : map)
    {
        parser.calculateMessageId(m.status, id);
        EXPECT_EQ(id.toStdString(), m.id) << m.status;
    }
}

// The stand-in's console texts for real bundles, as the installer reads them from its console log.
TEST(QueueParserStandIn, RealTexts)
{
    WYN_RUN_IN_TEST_HOST();
    CLogCapture log;
    using offlinebundle::Vib;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath("console.log");
    auto bundle = [&](const QString& name, const QList<Vib>& vibs, const QString& component = QString(),
                      const QString& version = QString())
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(offlinebundle::writeBundle(path, vibs, component, version));
        return path;
    };
    auto apply = [&](const QString& path, const QStringList& extra = QStringList())
    {
        CInstall::runHostCommand("esxcli",
                                 QStringList{"software", "component", "apply"} << extra << "-d" << path,
                                 QString(), out, false, 60000);
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        CEsxcliOutputParser parser;
        parser.process(QString::fromUtf8(f.readAll()), CEsxcliOutputParser::EsxcliInstallation);
        int code = -1;
        QString id;
        parser.getDeployResults(code, id);
        QString impacted;
        parser.isComponentDowngradeRequired(impacted);
        return std::make_tuple(code, id, impacted);
    };
    Vib plain{"drv", "1.0-1"};
    Vib reboot{"rbt", "1.0-1"};
    reboot.reboot = true;
    Vib unsignedVib{"uns", "1.0-1"};
    unsignedVib.signedVib = false;
    Vib community{"com", "1.0-1"};
    community.acceptance = "CommunitySupported";
    Vib needy{"ndy", "1.0-1"};
    needy.depends = "absent";

    const QString first = bundle("drv.zip", {plain}, "Drv", "1.0");
    EXPECT_EQ(apply(first), std::make_tuple(0, QString("Success"), QString()));
    EXPECT_EQ(apply(first), std::make_tuple(2, QString("Success"), QString())) << "host not changed";
    EXPECT_EQ(apply(bundle("rbt.zip", {reboot})),
              std::make_tuple(1, QString("SystemResetRequired"), QString()));
    const QString uns = bundle("uns.zip", {unsignedVib});
    EXPECT_EQ(apply(uns), std::make_tuple(100, QString("UpdateInvalidFile"), QString()));
    EXPECT_EQ(apply(uns, {"--no-sig-check"}), std::make_tuple(0, QString("Success"), QString()));
    EXPECT_EQ(apply(bundle("com.zip", {community})),
              std::make_tuple(6, QString("UpdateDependencyFailure"), QString()));
    EXPECT_EQ(apply(bundle("ndy.zip", {needy})), std::make_tuple(7, QString("UpdateFailed"), QString()));
    Vib older{"drv", "0.9-1"};
    EXPECT_EQ(apply(bundle("old.zip", {older}, "Drv", "0.9")),
              std::make_tuple(3, QString("UpdateFailed"), QString("Drv")));
}
