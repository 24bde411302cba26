// Record classes: registration, defaults, copies and their record-file text.

#include "componentinventory.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "faileddependencycomponents.h"
#include "global.h"
#include "jsonInterface.h"
#include "operatingsystemsettingsns.h"
#include "pnvdata.h"
#include "pnvinstallschedule.h"
#include "pnvinstallstate.h"
#include "systeminventory.h"
#include "test_rec_util.h"
#include "wyndata.h"
#include "wyninstallationoptions.h"
#include "wynnimodetails.h"
#include "wynoptionalcomponents.h"
#include "wynrebootoptions.h"
#include "wynschedule.h"
#include "wynsettingsdata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

// The expected names are spelled out here rather than asked of the registry, so a class that loses
// its registration fails the test under its own name.
QStringList registeredNames()
{
    return {"CWYNNimoDetails",  "CComponentInventory", "CPNVData",     "CFailedDependencyComponents",
            "CPNVInstallState", "CPNVInstallSchedule", "CWYNSchedule", "CWYNData",
            "CWYNSettingsData", "CSystemInventory"};
}

} // namespace

// For each name, the shared prototype and a freshly made object must both report that name. A
// class registered under another class's name would fail here.
TEST(RecRecords, RegistryHoldsTheTenClassesWithTheirOwnPrototypes)
{
    for (const QString& name : registeredNames())
    {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(CHIntent::isClassRegistered(name));
        const QSharedPointer<CHIntent> prototype = CHIntent::getRegisteredClass(name);
        // ASSERT is used because the next lines dereference the pointer; a null one would crash
        // the run instead of failing the test.
        ASSERT_TRUE(prototype);
        EXPECT_EQ(prototype->getName(), name);
        EXPECT_TRUE(prototype->isActiveRecord());
        // The factory returns a raw pointer that the caller owns, hence the unique_ptr. The
        // prototype stays with the registry, and the inequality below shows that the two are
        // separate objects.
        std::unique_ptr<CHIntent> made(CHIntent::factory(name, false));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getName(), name);
        EXPECT_NE(made.get(), prototype.data());
    }
    // These option and page classes are built directly with their constructors, so lookup by name
    // must not find them.
    for (const char* name : {"CWYNInstallationOptions", "CWYNOptionalComponents", "CWYNRebootOptions",
                             "CCVNToolsNS", "CCVNToolsSettingsNS", "COperatingSystemSettingsNS"})
        EXPECT_FALSE(CHIntent::isClassRegistered(QString::fromLatin1(name))) << name;
}

TEST(RecRecords, FactoryByNameAndSecondRegistrationKeepsTheFirst)
{
    // The inventory file registers CComponentInventory a second time; a further
    // registration must not replace the prototype either.
    const QSharedPointer<CHIntent> before = CHIntent::getRegisteredClass("CComponentInventory");
    // The newcomer is deliberately of another class, so a replaced prototype would differ both in
    // address and in kind. The raw pointers are compared to prove identity, not mere equality.
    CHIntent::registerClass("CComponentInventory", QSharedPointer<CHIntent>(new CWYNSchedule()));
    EXPECT_EQ(CHIntent::getRegisteredClass("CComponentInventory").data(), before.data());

    std::unique_ptr<CHIntent> schedule(CHIntent::factory("CWYNSchedule", false));
    ASSERT_TRUE(schedule);
    EXPECT_TRUE(dynamic_cast<CWYNSchedule*>(schedule.get()));
    bool ok = false;
    EXPECT_EQ(schedule->gi("Recurrence", ok), 0);
    EXPECT_TRUE(ok);

    // The second argument decides what an unregistered name gives: with false the result is null,
    // with true it is a plain object that carries the name and has no members.
    EXPECT_EQ(CHIntent::factory("CWYNRebootOptions", false), nullptr);
    std::unique_ptr<CHIntent> plain(CHIntent::factory("CWYNRebootOptions", true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getName(), "CWYNRebootOptions");
    EXPECT_TRUE(plain->getMemberList().isEmpty());
}

TEST(RecRecords, CloneIsDeepAndInstanceGivesDefaults)
{
    CWYNSettingsData settings;
    bool ok = false;
    // gh returns a shared pointer to the nested object itself, so this changes the 60 seconds
    // inside settings to 120 without storing the object again.
    settings.gh("RebootOptions", ok)->amm("DelaySeconds", 120);
    settings.amm("RequestStatus", QString("Staged"));

    std::unique_ptr<CHIntent> copy(settings.clone());
    // The copy must keep the derived class, although clone returns it as a CHIntent pointer.
    ASSERT_TRUE(dynamic_cast<CWYNSettingsData*>(copy.get()));
    const QSharedPointer<CHIntent> copiedReboot = copy->gh("RebootOptions", ok);
    ASSERT_TRUE(copiedReboot);
    EXPECT_EQ(copiedReboot->gi("DelaySeconds", ok), 120);
    EXPECT_NE(copiedReboot.data(), settings.gh("RebootOptions", ok).data());
    // With a shallow copy, this 300 would also show up in settings; the original must still read
    // 120.
    copiedReboot->amm("DelaySeconds", 300);
    EXPECT_EQ(settings.gh("RebootOptions", ok)->gi("DelaySeconds", ok), 120);

    // instance starts over from the class defaults: the 120 seconds and "Staged" set on the source
    // do not carry over, and 60 and "Idle" come back.
    std::unique_ptr<CHIntent> fresh(settings.instance());
    EXPECT_EQ(fresh->gs("RequestStatus", ok), "Idle");
    EXPECT_EQ(fresh->gh("RebootOptions", ok)->gi("DelaySeconds", ok), 60);
}

// The record files the store writes follow the member tables exactly: order,
// kinds and defaults, and none of the object model's active-record members.
TEST(RecRecords, DefaultRecordTextMatchesTheMemberTablesByteForByte)
{
    struct Case
    {
        // The name serves as root name of the JSON text and, with ".json" added, as name of the
        // fixture to compare with.
        const char* name;
        std::function<CHIntent*()> make;
        // Counts the rows of the class's own table, without the members that come from being an
        // active record.
        int members;
    };
    const Case cases[] = {
        {"CWYNData", [] { return new CWYNData(); }, 15},
        {"CWYNSettingsData", [] { return new CWYNSettingsData(); }, 25},
        {"CSystemInventory", [] { return new CSystemInventory(); }, 10},
        {"CPNVData", [] { return new CPNVData(); }, 7},
        {"CWYNNimoDetails", [] { return new CWYNNimoDetails(); }, 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CHIntent> record(c.make());
        EXPECT_TRUE(record->isActiveRecord());
        EXPECT_TRUE(record->hasMember("h_id"));
        // The active-record part adds five members to each class, so CPNVData with 7 rows has 12
        // in memory. A new table row needs both this count and the fixture updated.
        EXPECT_EQ(record->getMemberList().size(), c.members + 5);
        EXPECT_EQ(CJSONInterface::recordJson(*record, c.name).toStdString(),
                  recFixture((std::string(c.name) + ".json").c_str()));
    }
}

TEST(RecRecords, KindsThatCallersRelyOn)
{
    bool ok = false;
    CWYNData data;
    // The kind is a 64-bit integer, which matters because a member refuses values of another kind.
    EXPECT_EQ(data.type("PollingIntervalInMinutes"), int(QMetaType::LongLong));
    CWYNSettingsData settings;
    EXPECT_EQ(settings.type("InstallSet"), CHIntent::m_hintentlist_id);
    EXPECT_EQ(settings.lcount("AdditionalMessageIDs"), 0);
    EXPECT_FALSE(settings.amm("SaveLogs", QString("true"))); // kind is fixed
    EXPECT_TRUE(settings.gb("SaveLogs", ok));
    CComponentInventory component;
    // RebootRequired is text such as "true", not a boolean, so callers have to read it as a
    // string.
    EXPECT_EQ(component.type("RebootRequired"), int(QMetaType::QString));
    CPNVData manager;
    // The same member name has opposite defaults in the two records: false for the manager, true
    // for the settings.
    EXPECT_FALSE(manager.gb("EnableNimoQueuedUpdates", ok));
    EXPECT_TRUE(settings.gb("EnableNimoQueuedUpdates", ok));
    EXPECT_EQ(manager.gh("InstallState", ok)->gs("State", ok), "Uninitialized");
}

TEST(RecRecords, DefaultSettingsReadBackAsPlainObjectsWithTextLists)
{
    CWYNSettingsData settings;
    // The text is parsed without the record class, so what comes back is known from the JSON
    // alone.
    const QSharedPointer<CHIntent> back =
        CHIntent::toHIntentFromJson(CJSONInterface::recordJson(settings, "CWYNSettingsData"));
    ASSERT_TRUE(back);
    bool ok = false;
    for (const char* child : {"InstallationOptions", "OptionalComponents", "RebootOptions", "Schedule"})
    {
        const QSharedPointer<CHIntent> c = back->gh(child, ok);
        ASSERT_TRUE(c) << child;
        // A parsed child takes its name from the member key, for example "Schedule" and not
        // "CWYNSchedule".
        EXPECT_EQ(c->getName(), QString::fromLatin1(child));
    }
    // An empty JSON array does not tell what its elements are and is read as a text list. Code
    // that wants to put message objects there must first get rid of that kind.
    EXPECT_EQ(back->type("AdditionalMessageIDs"), int(QMetaType::QStringList));
    EXPECT_EQ(back->gh("RebootOptions", ok)->gs("RebootMessage", ok), "Rebooting this server");
    EXPECT_EQ(back->gi("StageRetryDelay", ok), 600);
}

TEST(RecNamespaces, ConstructionCopiesAndPresets)
{
    CCVNToolsNS main;
    EXPECT_EQ(main.getName(), "CCVNToolsNS");
    EXPECT_EQ(main.toJsonFromHIntent(), "{}");
    EXPECT_FALSE(main.isActiveRecord());

    // The flag is global to the process, so it is put back after the two constructions to keep
    // other tests independent of this one.
    const bool saved = CGlobal::g_isKyv10orHigher;
    CGlobal::g_isKyv10orHigher = true;
    // The constructor looks at the flag: when it is true the two "@odata" members are preset, when
    // it is false the object starts empty.
    CCVNToolsSystemInventoryNS inventory;
    CGlobal::g_isKyv10orHigher = false;
    CCVNToolsSystemInventoryNS older;
    CGlobal::g_isKyv10orHigher = saved;
    bool ok = false;
    EXPECT_EQ(inventory.getMemberList().size(), 2);
    EXPECT_EQ(inventory.gs("@odata.id", ok), "/redfish/v1/Systems/1/cvnwyn/systeminventory/");
    EXPECT_EQ(inventory.gs("@odata.context", ok), "/redfish/v1/$metadata#wyn.wyn/");
    EXPECT_TRUE(older.getMemberList().isEmpty());

    CCVNToolsSettingsNS filled;
    filled.amm("Mode", QString("x"));
    std::unique_ptr<CHIntent> empty(filled.instance());
    EXPECT_EQ(empty->getName(), "CCVNToolsSettingsNS");
    EXPECT_TRUE(empty->getMemberList().isEmpty());

    COperatingSystemSettingsNS manager;
    QSharedPointer<CHIntent> state(new CHIntent("InstallState"));
    state->amm("State", QString("Pending"));
    manager.amm("InstallState", state, true);
    // The copy constructor has to copy nested objects too: setting the copy to "Staged" must leave
    // the source at "Pending".
    COperatingSystemSettingsNS copy(manager);
    copy.gh("InstallState", ok)->amm("State", QString("Staged"));
    EXPECT_EQ(manager.gh("InstallState", ok)->gs("State", ok), "Pending");

    CWYNData record;
    // Building a page object from a record takes over the record's name as well as its members, so
    // getName gives "CWYNData" here.
    CCVNToolsNS converted(record);
    EXPECT_EQ(converted.getName(), "CWYNData");
    EXPECT_EQ(converted.gi("PollingIntervalInMinutes", ok), 5);
}
