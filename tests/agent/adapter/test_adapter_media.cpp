// Virtual media: the device search, insert, eject and the inserted state.

#include "test_adapter_util.h"

#include "constants.h"
#include "hintent.h"

namespace
{

// Checks how the adapter finds a virtual media device by media type, patches an image into it or
// out of it, and reads whether one is inserted. The fixture scripts a small controller tree, which
// a lookup walks from the managers through a media collection to the device pages. Insert, eject
// and the state check all depend on that lookup, so its reads and retries can show up in their
// call counts. Found devices stay with the adapter and replies stay in the script until replaced,
// so the order of steps within a test matters.
const QString Managers = QStringLiteral("/redfish/v1/Managers/");
const QString Floppy = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
const QString Dvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

class AdapterMedia : public AdapterTest
{
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // Two managers; the first one's media collection cannot be read.
        script->page(Managers, "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Managers/9/\"},"
                               "{\"@odata.id\":\"/redfish/v1/Managers/1/\"}]}");
        script->page("/redfish/v1/Managers/9/",
                     "{\"VirtualMedia\":{\"@odata.id\":\"/redfish/v1/Managers/9/VirtualMedia/\"}}");
        // 71 is the 404 result. Manager 9 is listed first, so a search succeeds only by passing
        // over its unreadable collection and going on to manager 1.
        script->reply(REST_GET, "/redfish/v1/Managers/9/VirtualMedia/", 71);
        script->page("/redfish/v1/Managers/1/",
                     "{\"VirtualMedia\":{\"@odata.id\":\"/redfish/v1/Managers/1/VirtualMedia/\"}}");
        script->page("/redfish/v1/Managers/1/VirtualMedia/", "{\"Members\":[{\"@odata.id\":\"" +
                                                                 Floppy.toUtf8() + "\"},{\"@odata.id\":\"" +
                                                                 Dvd.toUtf8() + "\"}]}");
        // The floppy is listed before the DVD, so a DVD search has to get past a device that does
        // not match.
        script->page(Floppy, "{\"MediaTypes\":[\"Floppy\",\"USBStick\"],\"Inserted\":false}");
        script->page(Dvd, "{\"MediaTypes\":[\"CD\",\"DVD\"],\"Inserted\":true}");
        script->reply(REST_PATCH, "*", 0);
    }
};

} // namespace

// The Dvd page is read once by the search and once after the insert, which makes the 2 checked
// below; the floppy search ends at the floppy page and adds none. Only the optical insert carries
// the Oem boot flag.
TEST_F(AdapterMedia, InsertBodiesPerMediaType)
{
    auto adapter = makeAdapter();
    QString etag;
    EXPECT_EQ(adapter->mountISOViaNIMO("http://h/b.iso", "dvd", etag), 0);
    EXPECT_EQ(adapter->mountISOViaNIMO("http://h/f.img", "Floppy", etag), 0);
    const QList<FakeCall> patches = script->callsOf(REST_PATCH);
    ASSERT_EQ(patches.size(), 2);
    EXPECT_EQ(patches[0].uri, Dvd);
    EXPECT_TRUE(
        sameJson(patches[0].payload,
                 "{\"Image\":\"http://h/b.iso\",\"Oem\":{\"Cvn\":{\"BootOnNextServerReset\":false}}}"))
        << patches[0].payload.toStdString();
    EXPECT_EQ(patches[1].uri, Floppy);
    EXPECT_EQ(patches[1].payload, "{\"Image\":\"http://h/f.img\"}");
    // The completed insert is read back.
    EXPECT_EQ(script->count(REST_GET, Dvd), 2);
    EXPECT_TRUE(log().has("Virtual Media path:" + Dvd));
}

// One device per media type, each searched once for the adapter's life.
TEST_F(AdapterMedia, FoundDevicesAreKeptPerMediaType)
{
    auto adapter = makeAdapter();
    QString uri;
    EXPECT_EQ(adapter->getVirtualMediaPath(uri, "DVD"), 0);
    EXPECT_EQ(uri, Dvd);
    const int reads = script->calls().size();
    EXPECT_EQ(adapter->getVirtualMediaPath(uri, "dvd"), 0);
    EXPECT_EQ(script->calls().size(), reads);
    EXPECT_EQ(adapter->getVirtualMediaPath(uri, "Floppy"), 0);
    EXPECT_EQ(uri, Floppy);
    EXPECT_GT(script->calls().size(), reads);
    EXPECT_EQ(script->count(REST_GET, "/redfish/v1/Managers/9/VirtualMedia/"),
              6); // skipped twice, 3 attempts each
}

// The busy answer is sent once: the stage retries the insert with a longer
// wait of its own. Every other refusal keeps the road's three attempts.
TEST_F(AdapterMedia, BusyController)
{
    auto adapter = makeAdapter();
    QString etag;
    QString uri;
    ASSERT_EQ(adapter->getVirtualMediaPath(uri, "DVD"), 0);
    // The lookup above has already waited between its attempts on manager 9, so the count is taken
    // after it; the busy insert must add no further wait.
    const int waits = log().count("wait 2 seconds before retrying");
    // The capitals show that the message is matched without regard to case.
    script->reply(REST_PATCH, Dvd, 20,
                  "{\"error\":{\"message\":\"MAXIMUM number of connections are already established\"}}");
    EXPECT_EQ(adapter->mountISOViaNIMO("http://h/b.iso", "DVD", etag), CZRVAdapter::VIRTUAL_MEDIA_BUSY);
    EXPECT_EQ(script->count(REST_PATCH, Dvd), 1);
    EXPECT_TRUE(log().has("the virtual media is busy; the call is not retried"));
    EXPECT_EQ(log().count("wait 2 seconds before retrying"), waits);
    struct Case
    {
        RetCode reply;
        QByteArray body;
    };
    // Result 20 and the message are needed together to mean busy. The rows hold 20 with another
    // message, the busy message with 17, and a 404 without a body; each is patched three times and
    // its own code comes back.
    const Case others[] = {
        {20, "{\"error\":{\"message\":\"bad image\"}}"},
        {17, "{\"error\":{\"message\":\"Maximum number of connections are already established\"}}"},
        {71, QByteArray()},
    };
    for (const Case& c : others)
    {
        SCOPED_TRACE(c.body.toStdString());
        // Only the recorded calls are dropped. The adapter still holds the Dvd path, and the 3
        // below counts this row's attempts alone.
        script->clearCalls();
        script->reply(REST_PATCH, Dvd, c.reply, c.body);
        EXPECT_EQ(adapter->mountISOViaNIMO("http://h/b.iso", "DVD", etag), c.reply);
        EXPECT_EQ(script->count(REST_PATCH, Dvd), 3);
    }
    script->reply(REST_PATCH, Dvd, 20, "{\"error\":{\"message\":\"bad image\"}}");
    // Eject passes every result on.
    EXPECT_EQ(adapter->disMountISO("DVD"), 20);
    EXPECT_TRUE(log().has("ret:20"));
}

TEST_F(AdapterMedia, EjectSendsANullImage)
{
    auto adapter = makeAdapter();
    EXPECT_EQ(adapter->disMountISO("Floppy"), 0);
    const QList<FakeCall> patches = script->callsOf(REST_PATCH);
    ASSERT_EQ(patches.size(), 1);
    EXPECT_EQ(patches[0].uri, Floppy);
    EXPECT_EQ(patches[0].payload, "{\"Image\":null}");
    EXPECT_TRUE(log().has("ret:0"));
}

TEST_F(AdapterMedia, NoDeviceMeansNoRequest)
{
    auto adapter = makeAdapter();
    QString etag;
    // "USB" has to equal a whole entry, so the floppy's "USBStick" does not match. Insert and
    // eject then return 1 before any patch is sent.
    EXPECT_EQ(adapter->mountISOViaNIMO("http://h/b.iso", "USB", etag), 1);
    EXPECT_EQ(adapter->disMountISO("USB"), 1);
    EXPECT_FALSE(adapter->isMediaMounted("USB", etag));
    EXPECT_TRUE(script->callsOf(REST_PATCH).isEmpty());
    EXPECT_TRUE(log().has("Not able to retreive the virtual media path"));
    EXPECT_TRUE(log().has("Unable to get Virtual Media path"));
    // The managers collection cannot be read: its result.
    auto other = makeAdapter();
    script->reply(REST_GET, Managers, 17);
    // The new adapter holds no device yet and must read the managers collection; on failure the
    // caller's string is left as it was.
    QString uri = "unchanged";
    EXPECT_EQ(other->getVirtualMediaPath(uri, "DVD"), 17);
    EXPECT_EQ(uri, "unchanged");
}

// The device path is kept but its state is not: each call reads the page again, so replacing
// Floppy's page changes what the same adapter reports. A page without "Inserted" and a failed read
// both give false.
TEST_F(AdapterMedia, InsertedState)
{
    auto adapter = makeAdapter();
    QString etag;
    EXPECT_TRUE(adapter->isMediaMounted("DVD", etag));
    EXPECT_TRUE(log().has("Nimo Virtual media is mounted :YES"));
    EXPECT_FALSE(adapter->isMediaMounted("floppy", etag));
    script->page(Floppy, "{\"MediaTypes\":[\"Floppy\"]}");
    EXPECT_FALSE(adapter->isMediaMounted("Floppy", etag));
    EXPECT_TRUE(log().has("Nimo Virtual media is mounted :NO"));
    script->reply(REST_GET, Floppy, 71);
    EXPECT_FALSE(adapter->isMediaMounted("Floppy", etag));
    EXPECT_TRUE(log().has("GET REST call error code = 71 for " + Floppy));
}

// A collection with one entry may arrive as a bare object instead of an array. Both levels are
// scripted that way, and "CD" matches one of the DVD device's two types.
TEST_F(AdapterMedia, SingleMemberObjectsAreLists)
{
    auto adapter = makeAdapter();
    script->page(Managers, "{\"Members\":{\"@odata.id\":\"/redfish/v1/Managers/1/\"}}");
    script->page("/redfish/v1/Managers/1/VirtualMedia/",
                 "{\"Members\":{\"@odata.id\":\"" + Dvd.toUtf8() + "\"}}");
    QString uri;
    EXPECT_EQ(adapter->getVirtualMediaPath(uri, "CD"), 0);
    EXPECT_EQ(uri, Dvd);
}
