// The record files' bytes: every record class, as its defaults and with members of every kind
// added (nested records, lists, an absent child, escapes, members no order lists), written by
// CRecordFile::json and compared with the bytes the record files have always had
// (data/rec/recordfiles.golden, one "<record>\t<text>" line each). A change of the writer that
// moves a single byte of a record file fails here.

#include "componentinventory.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "faileddependencycomponents.h"
#include "pnvdata.h"
#include "pnvinstallschedule.h"
#include "pnvinstallstate.h"
#include "recordfile.h"
#include "systeminventory.h"
#include "wyndata.h"
#include "wyninstallationoptions.h"
#include "wynnimodetails.h"
#include "wynoptionalcomponents.h"
#include "wynrebootoptions.h"
#include "wynschedule.h"
#include "wynsettingsdata.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <memory>

namespace
{
// Members of every kind, added to a record that already holds its defaults.
void addEveryKind(CHIntent& record)
{
    record.amm("zUnlisted", QString("quote \" backslash \\ line\nfeed\ttab"));
    record.amm("aUnlisted", 42);
    record.amm("Whole", 2.0);
    record.amm("Large", 1234567.0);
    record.amm("NullText", QString("NULL"));
    record.amm("Texts", QStringList{"null", "a,b", ""});
    record.amm("Numbers", QList<qlonglong>{1, -2});
    record.amm("Reals", QList<double>{0.5, 1e-05});
    record.amm("Truths", QList<bool>{true, false});
    QSharedPointer<CHIntent> reboot(new CWYNRebootOptions());
    reboot->amm("RebootMessage", QString("back in 5"));
    record.amm("RebootOptions", reboot, true);
    QSharedPointer<CHIntent> component(new CComponentInventory());
    component->amm("Name", QString("c1"));
    record.amm("Components", QList<QSharedPointer<CHIntent>>{component, component}, true);
    record.amm("NoChildren", QList<QSharedPointer<CHIntent>>{}, true);
    record.amm("Absent", QSharedPointer<CHIntent>(), true);
    record.amm("Plain", QSharedPointer<CHIntent>(new CHIntent("Plain")), true);
}

QString allRecordTexts()
{
    using Make = std::function<CHIntent*()>;
    const std::pair<const char*, Make> records[] = {
        {"CWYNData", [] { return new CWYNData(); }},
        {"CWYNSettingsData", [] { return new CWYNSettingsData(); }},
        {"CWYNNimoDetails", [] { return new CWYNNimoDetails(); }},
        {"CSystemInventory", [] { return new CSystemInventory(); }},
        {"CPNVData", [] { return new CPNVData(); }},
        {"CPNVInstallSchedule", [] { return new CPNVInstallSchedule(); }},
        {"CPNVInstallState", [] { return new CPNVInstallState(); }},
        {"CWYNSchedule", [] { return new CWYNSchedule(); }},
        {"CWYNOptionalComponents", [] { return new CWYNOptionalComponents(); }},
        {"CWYNRebootOptions", [] { return new CWYNRebootOptions(); }},
        {"CWYNInstallationOptions", [] { return new CWYNInstallationOptions(); }},
        {"CFailedDependencyComponents", [] { return new CFailedDependencyComponents(); }},
        {"CComponentInventory", [] { return new CComponentInventory(); }},
        {"CCVNToolsNS", [] { return new CCVNToolsNS(); }},
        {"CCVNToolsSettingsNS", [] { return new CCVNToolsSettingsNS(); }},
        {"anonymous", [] { return new CHIntent("anonymous"); }},
    };
    QString text;
    for (const auto& [name, make] : records)
    {
        std::unique_ptr<CHIntent> record(make());
        text += QString("%1\t%2\n").arg(name, CRecordFile::json(*record, name));
        addEveryKind(*record);
        text += QString("%1+\t%2\n").arg(name, CRecordFile::json(*record, name));
        // Read back from its file, a record carries the name "anonymous", not its class.
        record->setName("anonymous");
        text += QString("%1~\t%2\n").arg(name, CRecordFile::json(*record, name));
    }
    return text;
}
} // namespace

TEST(RecFileBytes, EveryRecordClassKeepsItsBytes)
{
    const QString golden = QStringLiteral(WYN_TEST_DATA_DIR "/rec/recordfiles.golden");
    const QString text = allRecordTexts();
    QFile file(golden);
    if (!file.exists())
    {
        // Made once from the writer whose bytes the record files carry.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        FAIL() << "wrote " << golden.toStdString();
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList expected = QString::fromUtf8(file.readAll()).split('\n');
    const QStringList actual = text.split('\n');
    ASSERT_EQ(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i)
        EXPECT_EQ(actual.at(i).toStdString(), expected.at(i).toStdString());
}
