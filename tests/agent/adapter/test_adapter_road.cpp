// The REST adapter's request road: the lock, the attempts, the read-back
// after writes, the error message identifier, the URI sets and page URIs.

#include "test_adapter_util.h"

#include "constants.h"
#include "hintent.h"

#include <QElapsedTimer>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const QString Page = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings/");
// The text before the first brace is part of the test: the reader has to skip it to reach the
// JSON.
const QByteArray ErrorBody =
    "HTTP junk before {\"error\":{\"@Message.ExtendedInfo\":[{\"MessageId\":\"Base.1.0.GeneralError\"}]}}";

// Serialises to {"RequestStatus":"Idle"}, which the tests compare with the sent payload as exact
// text.
CHIntent onePatch()
{
    CHIntent patch;
    patch.amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    return patch;
}

} // namespace

using AdapterRoad = AdapterTest;

// A write that completes is followed by a GET of the same page, and the caller gets the GET's body
// and ETag. The PATCH answers with {} and patch-etag, so either of them left over would show.
TEST_F(AdapterRoad, CompletedWriteHandsBackTheReadBack)
{
    auto adapter = makeAdapter();
    script->replyOnce(REST_PATCH, Page, 0, "{}", "patch-etag");
    script->page(Page, "{\"RequestStatus\":\"Idle\"}", "get-etag");
    QByteArray body;
    QString etag;
    EXPECT_EQ(adapter->performZRVcalls(REST_PATCH, Page, body, etag, onePatch()), 0);
    EXPECT_EQ(etag, "get-etag");
    EXPECT_EQ(body, "{\"RequestStatus\":\"Idle\"}");
    EXPECT_EQ(script->trace(), QStringList({"rawpatch " + Page, "rawget " + Page}));
    EXPECT_EQ(script->calls().first().payload, "{\"RequestStatus\":\"Idle\"}");
    // A write answered "no content" is complete too and read back.
    script->clearCalls();
    script->replyOnce(REST_PUT, Page, 19);
    EXPECT_EQ(adapter->performZRVcalls(REST_PUT, Page, body, etag, onePatch()), 0);
    EXPECT_EQ(script->trace(), QStringList({"rawput " + Page, "rawget " + Page}));
}

// Which results are tried again, how often, and whether a read-back follows.
TEST_F(AdapterRoad, AttemptsPerResult)
{
    struct Case
    {
        QString op;
        RetCode reply;
        RetCode expected;
        int attempts;
    };
    // 17, 20, 22, 31 and 71 are sent three times; 19, 21, 123 and 124 once. Answer 19 depends on
    // the operation: for a DELETE it means done and becomes 0, for a GET it is handed on as 19.
    const Case cases[] = {
        {REST_PATCH, 20, 20, 3}, {REST_PUT, 71, 71, 3},    {REST_GET, 17, 17, 3},  {REST_POST, 124, 124, 1},
        {REST_GET, 21, 21, 1},   {REST_GET, 123, 123, 1},  {REST_GET, 19, 19, 1},  {REST_DELETE, 19, 0, 1},
        {REST_GET, 22, 22, 3},   {REST_DELETE, 31, 31, 3}, {REST_DELETE, 0, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(QString("%1 answered %2").arg(c.op).arg(c.reply).toStdString());
        auto adapter = makeAdapter();
        script->clearCalls();
        script->reply(c.op, Page, c.reply, ErrorBody);
        QByteArray body;
        QString etag;
        EXPECT_EQ(adapter->performZRVcalls(c.op, Page, body, etag, CHIntent()), c.expected);
        EXPECT_EQ(script->count(c.op, Page), c.attempts);
        // A write that failed is never read back.
        if (c.op != REST_GET)
        {
            // This holds for the two DELETE rows that succeed as well: unlike a PUT or PATCH, a
            // completed DELETE has no page to read back.
            EXPECT_EQ(script->count(REST_GET, Page), 0);
        }
        // The scripted reply stays until it is replaced, so the failure is taken back before
        // another row uses the same page.
        script->reply(c.op, Page, 0);
    }
    // Five rows are sent three times (PATCH 20, PUT 71, GET 17, GET 22, DELETE 31), and this line
    // appears once for each of them.
    EXPECT_EQ(log().count("REST call failed, wait 2 seconds before retrying 3 time\n"), 5);
}

// Once the channel has waited for the controller in vain, a failed call is
// not tried again: the outage would otherwise cost every call its retries.
TEST_F(AdapterRoad, NoRetriesWhileTheControllerIsAway)
{
    auto adapter = makeAdapter();
    script->nimoUnreachable = true;
    script->reply(REST_GET, Page, 17);
    QByteArray body;
    QString etag;
    EXPECT_EQ(adapter->performZRVcalls(REST_GET, Page, body, etag, CHIntent()), 17);
    // The same 17 on a GET takes three attempts in AttemptsPerResult; the flag alone brings it
    // down to one.
    EXPECT_EQ(script->count(REST_GET, Page), 1);
    EXPECT_EQ(log().count("REST call failed, Nimo is not answering; the call is not retried\n"), 1);
    EXPECT_EQ(log().count("wait 2 seconds before retrying"), 0);
}

TEST_F(AdapterRoad, ThreeFailedAttemptsWaitBetweenEachAndAfterTheLast)
{
    CZRVAdapter adapter(programDir(), false, true, 40, script->factory());
    script->reply(REST_PATCH, Page, 20, ErrorBody);
    QByteArray body;
    QString etag;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(adapter.performZRVcalls(REST_PATCH, Page, body, etag, onePatch()), 20);
    // The adapter is built by hand above with a wait of 40 ms. Three waits make 120 ms, so the one
    // after the last attempt is included; two would come to only 80.
    EXPECT_GE(timer.elapsed(), 120);
    EXPECT_EQ(body, ErrorBody); // the controller's reply to the refused write
    EXPECT_EQ(CZRVAdapter::Nimomsgid, "Base.1.0.GeneralError");
    EXPECT_TRUE(log().has("Nimo Error Msg ID is Base.1.0.GeneralError"));
}

// What the error body leaves in the message identifier.
TEST_F(AdapterRoad, ErrorBodies)
{
    struct Case
    {
        QByteArray body;
        QString id;
        const char* logLine;
    };
    // The identifier changes only when an entry of the list carries a MessageId. An empty or
    // missing list is logged; an entry without a MessageId, a body without an error object and
    // text that does not parse leave the old value.
    const Case cases[] = {
        {ErrorBody, "Base.1.0.GeneralError", "Nimo Error Msg ID is Base.1.0.GeneralError"},
        {"{\"error\":{\"@Message.ExtendedInfo\":[]}}", "old", "No error details in response"},
        {"{\"error\":{\"code\":\"x\"}}", "old", "No error details in response"},
        {"{\"error\":{\"@Message.ExtendedInfo\":[{\"Message\":\"m\"}]}}", "old", nullptr},
        {"{\"error\":", "old", nullptr},
        {"{\"status\":500}", "old", nullptr},
        {"no json at all", "old", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body.toStdString());
        auto adapter = makeAdapter();
        // The identifier is static and shared by all adapters, so each row has to set it anew.
        CZRVAdapter::Nimomsgid = "old";
        script->reply(REST_GET, Page, 17, c.body);
        QByteArray body;
        QString etag;
        EXPECT_EQ(adapter->performZRVcalls(REST_GET, Page, body, etag, CHIntent()), 17);
        EXPECT_EQ(CZRVAdapter::Nimomsgid, c.id);
        if (c.logLine)
        {
            EXPECT_TRUE(log().has(c.logLine));
        }
    }
    // A later success keeps the identifier; the clearing call drops it.
    auto adapter = makeAdapter();
    script->page(Page, "{\"A\":1}");
    QSharedPointer<CHIntent> object;
    QString etag;
    EXPECT_EQ(adapter->funcZRVGet(Page, object, etag), 0);
    EXPECT_EQ(CZRVAdapter::Nimomsgid, "old");
    CZRVAdapter::clearNimomsgid();
    EXPECT_TRUE(CZRVAdapter::Nimomsgid.isEmpty());
}

TEST_F(AdapterRoad, MissingManagerPageRecordsNoMessageId)
{
    auto adapter = makeAdapter();
    const QString manager =
        QStringLiteral("/redfish/v1/systems/1/CvnServerSettings/firmwaredriverbaselinesettings/");
    // The body does carry a MessageId, and the same body is recorded for a failed read of Page; a
    // 71 for this page is left out.
    script->reply(REST_GET, manager, 71, ErrorBody);
    QSharedPointer<CHIntent> object;
    QString etag;
    EXPECT_EQ(adapter->executeRawGetCommand(manager, object, etag), 71);
    EXPECT_TRUE(CZRVAdapter::Nimomsgid.isEmpty());
    EXPECT_TRUE(object.isNull());
}

// funcZRVGet turns the reply body into an object, or leaves the caller's.
TEST_F(AdapterRoad, GetReplies)
{
    struct Case
    {
        RetCode reply;
        QByteArray body;
        RetCode expected;
    };
    // A reply of 0 is not enough: the body must also parse, or the result is 1. A failed request
    // hands on its own code, even 71 with a body that would parse.
    const Case cases[] = {
        {0, "garbage {\"A\":1}", 0},
        {0, "{\"A\":", 1},
        {0, "", 1},
        {19, "", 19},
        {71, "{}", 71},
        {22, "text", 22},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body.toStdString());
        auto adapter = makeAdapter();
        script->reply(REST_GET, Page, c.reply, c.body);
        QSharedPointer<CHIntent> object(new CHIntent());
        object->amm(QStringLiteral("Before"), true);
        // Keeps the same pointer, so the comparison below shows that the caller's object was not
        // exchanged for another.
        const QSharedPointer<CHIntent> before = object;
        QString etag;
        EXPECT_EQ(adapter->funcZRVGet(Page, object, etag), c.expected);
        bool ok = false;
        if (c.expected == 0)
        {
            EXPECT_EQ(object->gi(QStringLiteral("A"), ok), 1);
        }
        else
        {
            EXPECT_EQ(object, before);
        }
    }
}

TEST_F(AdapterRoad, RawWritesRefuseANullObjectAndSendTheObject)
{
    auto adapter = makeAdapter();
    QString etag;
    EXPECT_EQ(adapter->executeRawPatchCommand(QSharedPointer<CHIntent>(), Page, false, etag), 1);
    EXPECT_EQ(adapter->executeRawPutCommand(QSharedPointer<CHIntent>(), Page, etag), 1);
    EXPECT_TRUE(script->calls().isEmpty());
    QSharedPointer<CHIntent> item(new CHIntent(onePatch()));
    script->reply(REST_PUT, Page, 0);
    // Answers the read-back that follows the PUT; the e2 checked below comes from it.
    script->page(Page, "{}", "e2");
    EXPECT_EQ(adapter->executeRawPutCommand(item, Page, etag), 0);
    EXPECT_EQ(etag, "e2");
    EXPECT_EQ(script->callsOf(REST_PUT).first().payload, "{\"RequestStatus\":\"Idle\"}");
}

TEST_F(AdapterRoad, GZipUploadIsOneLockedAttemptAndNoContentIsSuccess)
{
    auto adapter = makeAdapter();
    // The length is given because the fourth byte is 0, at which a text without a length would
    // end.
    QByteArray bytes("\x1f\x8b\x08\x00rest", 8);
    QByteArray body;
    // For a page 20 would be sent three times; an upload makes one attempt whatever the answer,
    // and no GET follows even when it succeeds.
    for (RetCode reply : {0, 19, 20, 123})
    {
        script->clearCalls();
        script->reply(CFakeRedfishScript::GZipPut, "/u", reply);
        EXPECT_EQ(adapter->performZRVcallsForGZip(REST_PUT, "/u", body, bytes.data(), bytes.size()),
                  reply == 19 ? 0 : reply);
        ASSERT_EQ(script->calls().size(), 1);
        EXPECT_EQ(script->calls().first().gzip, bytes);
    }
}

TEST_F(AdapterRoad, NoLockFileMeansNoRequest)
{
    // Set before the adapter is made, so that it finds no folder to hold its lock file.
    CGlobal::g_engineTmpDir = QDir(QString());
    auto adapter = makeAdapter();
    EXPECT_EQ(adapter->lockDescriptor(), -1);
    EXPECT_TRUE(log().has("Unable to get temp path"));
    EXPECT_EQ(adapter->lockCVNREST(), 1);
    EXPECT_EQ(adapter->unlockCVNREST(), 1);
    QByteArray body;
    QString etag = "stale";
    QByteArray bytes("x");
    EXPECT_EQ(adapter->performZRVcalls(REST_GET, Page, body, etag, CHIntent()), 1);
    EXPECT_TRUE(etag.isNull()); // no reply, so no ETag
    EXPECT_EQ(adapter->performZRVcallsForGZip(REST_PUT, Page, body, bytes.data(), 1), 1);
    int generation = 0;
    float version = 0;
    EXPECT_EQ(adapter->getNimoFirmwareVersion(generation, version, etag, false), 1);
    // The read over a channel of its own takes the same lock.
    EXPECT_EQ(adapter->getNimoFirmwareVersion(generation, version, etag, true), 1);
    QString state;
    EXPECT_EQ(adapter->getSecurityStatus(state), 1);
    // A result of its own, because 0 and 1 are already taken by the state of the TPM.
    EXPECT_EQ(adapter->tpmCheck(), CZRVAdapter::TPM_CHECK_LOCK_FAILED);
    EXPECT_TRUE(script->calls().isEmpty());
    // The lock is taken before the client is made, so without it not even a login goes out.
    EXPECT_TRUE(script->logins().isEmpty());
    EXPECT_GE(log().count("Unable to lock nimorest.lock"), 6);
}

TEST_F(AdapterRoad, MissingWorkFolderIsCreatedPrivate)
{
    const QString folder = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("sub/wyn"));
    CGlobal::g_engineTmpDir = QDir(folder);
    auto adapter = makeAdapter();
    EXPECT_NE(adapter->lockDescriptor(), -1);
    // The mask must come out as 0: no read for the group, neither read nor write for others.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::WriteOther | QFile::ReadOther), 0);
    EXPECT_TRUE(QFile::exists(folder + "/nimorest.lock"));
}

// Two adapters hold separate open descriptions of the lock file and exclude
// each other as two processes do; the lock file survives them.
TEST_F(AdapterRoad, TwoAdaptersExcludeEachOther)
{
    auto first = makeAdapter();
    auto second = makeAdapter();
    ASSERT_EQ(first->lockCVNREST(), 0);
    // Written by the waiter and read by this thread while both run, hence atomic.
    std::atomic<bool> gotIt{false};
    std::thread waiter(
        [&]
        {
            EXPECT_EQ(second->lockCVNREST(), 0);
            gotIt = true;
            second->unlockCVNREST();
        });
    // Gives the waiter time to reach the lock. Were it slower than this, the check below would
    // still pass, so a busy machine cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(gotIt);
    // Has to come before the join, which would otherwise wait for a thread that itself waits for
    // the lock.
    EXPECT_EQ(first->unlockCVNREST(), 0);
    waiter.join();
    EXPECT_TRUE(gotIt);
    const QString lockFile = CGlobal::g_engineTmpDir.absoluteFilePath("nimorest.lock");
    first.reset();
    second.reset();
    // If the file were removed, a newcomer would create and lock a fresh one while another process
    // still held the lock on the old one, and the two would not exclude each other.
    EXPECT_TRUE(QFile::exists(lockFile));
}

// The REST lock's wait: a holder of this program that shows progress (a reply moves the beat in
// the lock's note) is waited for past the no-progress limit; one that shows none is given up on,
// naming it; a note that names a process that has ended is given up on after a short look; and
// every take after a give-up waits as the first one did.
TEST_F(AdapterRoad, TheRestLockWaitsWhileItsHolderShowsProgress)
{
    // The first value is the no-progress limit in milliseconds, the 2 seconds of the log text; the
    // second is the short look at a note whose process has ended. The setting is static and
    // applies to all adapters, so the end of the test puts the defaults back.
    CZRVAdapter::setRestLockWaits({2000, 500, 100});
    auto holder = makeAdapter();
    auto waiter = makeAdapter();
    // Holds the lock about 4 s, with a reply every 200 ms, then lets go.
    auto holdWithProgress = [&]
    {
        // Twenty beats 200 ms apart make 4000 ms, twice the limit of 2000, while a single gap
        // stays far below it. The caller takes the lock before starting the thread, and the thread
        // lets it go.
        return std::thread(
            [&]
            {
                for (int i = 0; i < 20; ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    CZRVAdapter::channelProgress();
                }
                holder->unlockCVNREST();
            });
    };
    QElapsedTimer waited;

    ASSERT_EQ(holder->lockCVNREST(), 0);
    std::thread progress = holdWithProgress();
    waited.start();
    EXPECT_EQ(waiter->lockCVNREST(), 0);
    // Half a second below the 4000 ms of holding, because the thread is already running when the
    // clock starts.
    EXPECT_GE(waited.elapsed(), 3500) << "taken only once the holder let go";
    waiter->unlockCVNREST();
    progress.join();
    EXPECT_FALSE(CZRVAdapter::restLockWaitRanOut());
    // Holder and waiter live in one process, so the log names this test's own pid as the holder.
    const QString self = CZRVAdapter::describeProcess(::getpid());
    EXPECT_TRUE(
        log().has(QStringLiteral("Waiting for the controller channel, which %1 (pid %2) is using; not "
                                 "waiting any longer if it shows no progress for 2 seconds")
                      .arg(self)
                      .arg(::getpid())));

    // No progress: given up after the limit, naming the holder.
    ASSERT_EQ(holder->lockCVNREST(), 0);
    waited.restart();
    EXPECT_EQ(waiter->lockCVNREST(), 1);
    EXPECT_GE(waited.elapsed(), 2000);
    EXPECT_LT(waited.elapsed(), 10000);
    EXPECT_TRUE(
        log().has(QStringLiteral("Another wyn process (%1, pid %2) holds the controller channel and "
                                 "has shown no progress for 2 seconds; not waiting for it any longer, "
                                 "retry later")
                      .arg(self)
                      .arg(::getpid())));
    EXPECT_TRUE(CZRVAdapter::restLockWaitRanOut());
    // ChannelHeld is one of the reasons for which the console messages print nothing, as their
    // table shows.
    EXPECT_EQ(CZRVAdapter::lastChannelFailure(), CZRVAdapter::ChannelFailure::ChannelHeld);

    // The next take waits again, as long as the holder moves on.
    progress = holdWithProgress();
    // The holder still has the lock from the take that the waiter gave up on, so the thread has
    // only to move the beat and let go.
    waited.restart();
    EXPECT_EQ(waiter->lockCVNREST(), 0);
    EXPECT_GE(waited.elapsed(), 3500);
    waiter->unlockCVNREST();
    progress.join();

    // A note that names a process that has ended (a new holder has not written its own yet, or
    // one that is no wyn process holds it): a short look, then given up.
    const pid_t gone = ::fork();
    // The child leaves by _exit, so the exit handlers and buffers it inherited from the test are
    // not run or flushed a second time.
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, an ended child remains as a zombie and its pid still exists; only
    // after this does the number name no process.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    ASSERT_EQ(holder->lockCVNREST(), 0);
    const QByteArray note = QByteArray::number(qint64(gone)) + "\n";
    // Overwrites the note that the holder wrote when it took the lock. A write at offset 0 does
    // not cut what lies behind it, so the file is shortened to the new length next.
    ASSERT_EQ(::pwrite(holder->lockDescriptor(), note.constData(), size_t(note.size()), 0), note.size());
    ASSERT_EQ(::ftruncate(holder->lockDescriptor(), note.size()), 0);
    waited.restart();
    EXPECT_EQ(waiter->lockCVNREST(), 1);
    // Between 500 and 2000 ms: the limit for an ended process applied, not the one for a living
    // holder.
    EXPECT_GE(waited.elapsed(), 500);
    EXPECT_LT(waited.elapsed(), 2000);
    EXPECT_TRUE(log().has(QStringLiteral("Another process (pid %1), not a running wyn process, holds the "
                                         "controller channel; not waiting for it, retry later")
                              .arg(gone)));
    holder->unlockCVNREST();
    CZRVAdapter::setRestLockWaits({});
}

// A copy shares the lock, makes its own client from the login it was copied
// with, and never closes what the original holds.
TEST_F(AdapterRoad, CopySharesTheLockAndMakesItsOwnClient)
{
    auto original = makeAdapter();
    original->setNimoCredentials("admin", "secret");
    script->page(Page, "{\"A\":1}");
    QSharedPointer<CHIntent> object;
    QString etag;
    ASSERT_EQ(original->funcZRVGet(Page, object, etag), 0);
    ASSERT_EQ(script->logins().size(), 1);
    const int fd = original->lockDescriptor();
    {
        // The inner block ends the copy's life while the original is still in use, so the checks
        // after it see what its destructor did.
        CZRVAdapter copy(*original);
        EXPECT_EQ(copy.lockDescriptor(), fd);
        EXPECT_EQ(copy.funcZRVGet(Page, object, etag), 0);
        ASSERT_EQ(script->logins().size(), 2);
        EXPECT_EQ(script->logins().at(1).userName, "admin");
        EXPECT_EQ(script->logins().at(1).password, "secret");
    }
    EXPECT_EQ(script->destroyedClients(), 1); // the copy's own
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);      // still open for the original
    EXPECT_EQ(original->lockCVNREST(), 0);
    original->unlockCVNREST();
    original.reset();
    EXPECT_EQ(script->destroyedClients(), 2); // the owner's client logs out with it
}

TEST_F(AdapterRoad, DeleteSessionLogsTheClientOut)
{
    auto adapter = makeAdapter();
    QString etag;
    EXPECT_EQ(adapter->deleteSession(etag), 1); // no client, nothing to end
    script->page(Page, "{\"A\":1}");
    QSharedPointer<CHIntent> object;
    ASSERT_EQ(adapter->funcZRVGet(Page, object, etag), 0);
    // The session ends by destroying the client; the adapter itself stays usable and makes a new
    // one on demand.
    EXPECT_EQ(adapter->deleteSession(etag), 0);
    EXPECT_EQ(script->destroyedClients(), 1);
    // The next call logs in again.
    EXPECT_EQ(adapter->funcZRVGet(Page, object, etag), 0);
    EXPECT_EQ(script->logins().size(), 2);
}

TEST_F(AdapterRoad, UriSets)
{
    auto redfish = makeAdapter(true);
    auto legacy = makeAdapter(false);
    EXPECT_EQ(redfish->m_provideruri, "/redfish/v1/Providers/");
    EXPECT_EQ(legacy->m_provideruri, "/rest/v1/Providers");
    EXPECT_EQ(redfish->m_cvnwynuri, "/redfish/v1/systems/1/cvnwyn/");
    EXPECT_EQ(legacy->m_cvnwynuri, "/rest/v1/systems/1/cvnwyn");
    EXPECT_EQ(redfish->m_oemword, "Cvn");
    EXPECT_EQ(legacy->m_oemword, "Cvn");
    // These two stay in the redfish tree on a legacy controller, but with the legacy form of the
    // version and without the slash at the end.
    EXPECT_EQ(legacy->m_tasksettingsschemaenuri, "/redfish/v1/schemastore/en/WYNTaskSettings.2.7.1");
    EXPECT_EQ(legacy->m_tasksettingsschemajpuri, "/redfish/v1/schemastore/jp/WYNTaskSettings.2.7.1");
    EXPECT_EQ(legacy->m_schemajpuri, "/rest/v1/schemastore/jp/wyn.2.7.1");
    EXPECT_EQ(redfish->m_registryenuri, "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/");
    EXPECT_EQ(redfish->m_settingsjsonfile, "../schemas/WYNSettings_Kyv10.json");
    EXPECT_EQ(legacy->m_providerfile, "../schemas/WYNProvider.json");
    EXPECT_EQ(redfish->m_aeskeyfile, "/etc/config/wyn/wyn_aes");
    EXPECT_FALSE(redfish->m_nsinitialized);
    EXPECT_TRUE(redfish->isKyv10OrHigher());
    EXPECT_FALSE(legacy->isKyv10OrHigher());
}

TEST_F(AdapterRoad, PageUris)
{
    auto redfish = makeAdapter(true);
    auto legacy = makeAdapter(false);
    struct Case
    {
        QString page;
        QString sub;
        // updatetaskqueue depends on this: a read goes to the updateService tree, while otherwise
        // the name is placed under cvnwyn like an unknown one.
        bool forGet;
        QString redfishUri;
        QString legacyUri;
    };
    // cvnserversettings is a tree of its own beside cvnwyn, and a sub page hangs below it.
    // PNVTASKSETTINGS turns into tasksettings, while firmwaredriverbaselinesettings is taken as it
    // is. For the read of updatetaskqueue both controllers get the same redfish address.
    const Case cases[] = {
        {"", "", false, "/redfish/v1/systems/1/cvnwyn/", "/rest/v1/systems/1/cvnwyn"},
        {"settings", "", false, "/redfish/v1/systems/1/cvnwyn/settings/",
         "/rest/v1/systems/1/cvnwyn/settings"},
        {"cvnserversettings", "", true, "/redfish/v1/systems/1/cvnserversettings/",
         "/rest/v1/systems/1/cvnserversettings"},
        {"cvnserversettings", "PNVTASKSETTINGS", false,
         "/redfish/v1/systems/1/cvnserversettings/tasksettings/",
         "/rest/v1/systems/1/cvnserversettings/tasksettings"},
        {"cvnserversettings", "firmwaredriverbaselinesettings", true,
         "/redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/",
         "/rest/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings"},
        // Not the manager page: the name is compared exactly.
        {"CvnServerSettings", "", true, "/redfish/v1/systems/1/cvnwyn/CvnServerSettings/",
         "/rest/v1/systems/1/cvnwyn/CvnServerSettings"},
        {"updatetaskqueue", "", true, "/redfish/v1/updateService/updatetaskqueue/",
         "/redfish/v1/updateService/updatetaskqueue/"},
        {"updatetaskqueue", "", false, "/redfish/v1/systems/1/cvnwyn/updatetaskqueue/",
         "/rest/v1/systems/1/cvnwyn/updatetaskqueue"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE((c.page + "|" + c.sub).toStdString());
        EXPECT_EQ(redfish->pageUri(c.page, c.sub, c.forGet), c.redfishUri);
        EXPECT_EQ(legacy->pageUri(c.page, c.sub, c.forGet), c.legacyUri);
    }
}

// The caller's object is filled, not exchanged: its name stays, but its members are replaced as a
// whole rather than merged, so Old is gone.
TEST_F(AdapterRoad, GetKeepsTheObjectsClassAndReplacesItsMembers)
{
    auto adapter = makeAdapter();
    script->page("/redfish/v1/systems/1/cvnwyn/Custom/", "{\"New\":\"v\"}");
    CHIntent object(QStringLiteral("CWYNData"));
    object.amm(QStringLiteral("Old"), 1);
    QString etag;
    EXPECT_EQ(adapter->get("Custom", object, etag, ""), 0);
    EXPECT_EQ(object.getName(), "CWYNData");
    EXPECT_FALSE(object.hasMember("Old"));
    EXPECT_TRUE(object.hasMember("New"));
}

// copySingleMemberFromHIntent: the getter's found flag, and what the target gets.
TEST_F(AdapterRoad, CopySingleMember)
{
    CHIntent source;
    source.amm(QStringLiteral("b"), true);
    source.amm(QStringLiteral("i"), 7);
    source.amm(QStringLiteral("d"), 2.5);
    source.amm(QStringLiteral("s"), QStringLiteral("text"));
    // Widened before the shift, as 1 << 40 does not fit an int; the expected 1099511627776 also
    // shows that the value is not cut to 32 bits on the way.
    source.amm(QStringLiteral("l"), static_cast<long long>(1) << 40);
    CHIntent child;
    child.amm(QStringLiteral("c"), 1);
    source.amm(QStringLiteral("h"), &child, true);
    source.amm(QStringLiteral("hl"),
               QList<QSharedPointer<CHIntent>>{QSharedPointer<CHIntent>(new CHIntent(child))}, true);
    struct Case
    {
        QString member;
        // A plain int so that the last row can pass 7, a type that the copy does not handle.
        int type;
        bool found;
        QString json;
    };
    // A missing member is reported as not found, yet the target still gets it, with the value
    // -3276890. A type that is not handled leaves the target empty, even though i exists in the
    // source.
    const Case cases[] = {
        {"b", MT_BOOL, true, "{\"b\":true}"},
        {"i", MT_INT, true, "{\"i\":7}"},
        {"d", MT_DOUBLE, true, "{\"d\":2.5}"},
        {"s", MT_STRING, true, "{\"s\":\"text\"}"},
        {"l", MT_LONGLONG, true, "{\"l\":1099511627776}"},
        {"h", MT_HINTENT, true, "{\"h\":{\"c\":1}}"},
        {"hl", MT_HINTENTLIST, true, "{\"hl\":[{\"c\":1}]}"},
        {"absent", MT_INT, false, "{\"absent\":-3276890}"},
        {"i", 7, false, "{}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE((c.member + QString::number(c.type)).toStdString());
        CHIntent target;
        EXPECT_EQ(CZRVAdapter::copySingleMemberFromHIntent(source, target, c.member, MemberType(c.type)),
                  c.found);
        if (!c.json.isNull())
        {
            EXPECT_EQ(target.toJsonFromHIntent(), c.json);
        }
    }
}

TEST_F(AdapterRoad, JsonFileReader)
{
    CHIntent object;
    object.amm(QStringLiteral("Kept"), 1);
    // The return value tells of failure: true for a missing or unreadable file, false when the
    // object was filled.
    EXPECT_TRUE(CZRVAdapter::getHIntentFromJSONFile(schemaFile("missing.json"), object));
    writeSchemaFile("bad.json", "{\"A\":");
    EXPECT_TRUE(CZRVAdapter::getHIntentFromJSONFile(schemaFile("bad.json"), object));
    EXPECT_TRUE(object.hasMember("Kept"));
    writeSchemaFile("good.json", "{\"A\":2}");
    EXPECT_FALSE(CZRVAdapter::getHIntentFromJSONFile(schemaFile("good.json"), object));
    // Loading replaces the members as a whole, so Kept, which survived both failures, is gone now.
    EXPECT_FALSE(object.hasMember("Kept"));
    EXPECT_TRUE(object.hasMember("A"));
}
