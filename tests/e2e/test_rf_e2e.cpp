// The Redfish wrapper, the BLOB command lines, the controller queries, the
// health-log client, the audit log and the HTTPS transport against the
// controller stand-in, each test in a fresh test host.
#include "auditlog.h"
#include "global.h"
#include "logger.h"
#include "redfishlib.h"
#include "syslogwriter.h"

#include "NetSocket.h"
#include "blackbox.h"
#include "redfish.h"

#include "installedwyn.h"
#include "nimosim.h"
#include "smbiosfixture.h"
#include "testhost.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

const char kState[] = "/tmp/rf-nimo-state";
const char kAdmin[] = "admin";
const char kAdminPassword[] = "nimo-admin-pass";

// A copy of the default seed with controller.json members replaced.
std::string seedWith(const QJsonObject& changes)
{
    // The old directory has to go first: cp -a into a directory that already exists would put the
    // seed one level deeper and leave an earlier test's controller.json in place.
    const std::string dir = "/tmp/rf-seed";
    std::system(("rm -rf " + dir + " && cp -a " + CNimoSim::defaultSeed() + " " + dir).c_str());
    QFile f(QString::fromStdString(dir + "/controller.json"));
    f.open(QIODevice::ReadOnly);
    QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    // Replacement works on top-level members and takes each value whole; a nested object in
    // changes is not merged with the one in the seed. For example {"SecurityState", 4} swaps that
    // one number and leaves the other members alone.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        o[it.key()] = it.value();
    // The file is emptied before writing because the new text may be shorter than the old, and
    // leftover bytes at the end would break the JSON.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QJsonDocument(o).toJson());
    f.close();
    return dir;
}

bool startSim(CNimoSim& sim, const std::string& seed = std::string(), int httpsPort = -1)
{
    CNimoSim::Options o;
    o.seed = seed;
    o.stateDir = kState;
    o.httpsPort = httpsPort;
    return startNimoSim(sim, o);
}

// Redfish requests the stand-in saw, as "METHOD path status".
std::vector<std::string> redfishJournal(CNimoSim& sim)
{
    std::vector<std::string> out;
    const QJsonArray journal = sim.dump()["Journal"].toArray();
    for (const QJsonValue& v : journal)
    {
        // The journal also records events that are no Redfish request, such as TLS handshakes.
        // Those have no Redfish member, which reads as an empty object and is skipped.
        QJsonObject r = v.toObject()["Redfish"].toObject();
        if (r.isEmpty())
            continue;
        out.push_back(r["Method"].toString().toStdString() + " " + r["Path"].toString().toStdString() + " " +
                      std::to_string(r["Status"].toInt()));
    }
    return out;
}

// Matches part anywhere in a line and counts a line once. Leaving the status off a pattern
// therefore matches any status, and ending it at a slash, as in "DELETE
// /redfish/v1/SessionService/Sessions/", matches whatever session follows.
size_t countWith(const std::vector<std::string>& lines, const std::string& part)
{
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

QJsonObject forcedReply(const char* method, const char* path, int status, int count = 1)
{
    QJsonObject f;
    f["Method"] = method;
    f["Path"] = path;
    f["Status"] = status;
    f["Count"] = count;
    QJsonObject faults;
    faults["RedfishReply"] = f;
    return faults;
}

// A file that can't be opened and an empty file both give "", so a comparison with non-empty
// content also proves that the file was written.
std::string readAll(const char* path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

// A gzip member holding the text in one stored deflate block.
QByteArray gzipStored(const QByteArray& text)
{
    // The gzip checksum is the reflected CRC-32: it starts from all ones, takes each byte in at
    // the low end and is complemented at the end. Leaving out either the start value or the
    // complement gives a sum that unpackers reject.
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : text)
    {
        // The byte goes in unsigned; a negative char would otherwise be sign-extended and flip the
        // upper 24 bits too. In the loop below, 0u - (crc & 1u) is all ones when the low bit is
        // set and 0 when not, so the polynomial is applied without a branch.
        crc ^= static_cast<uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    // The length is given because the header holds zero bytes, at which a constructor taking a
    // plain C string would stop.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // A stored block has a 16-bit length, so the text may be at most 65535 bytes; a longer one
    // would be cut in this field but not in the data.
    const uint16_t len = static_cast<uint16_t>(text.size());
    // The byte 1 marks the last block and the stored type. The length and its complement follow,
    // low byte first: the 28-byte text of the upload test gives 01 1C 00 E3 FF. The complement
    // needs its masks because ~len is computed as an int.
    out.append('\x01');
    out.append(static_cast<char>(len & 0xFF));
    out.append(static_cast<char>(len >> 8));
    out.append(static_cast<char>(~len & 0xFF));
    out.append(static_cast<char>((~len >> 8) & 0xFF));
    out.append(text);
    // The trailer is the checksum followed by the length of the unpacked text, each as four bytes
    // with the lowest first.
    for (uint32_t v : {crc, static_cast<uint32_t>(text.size())})
        for (int i = 0; i < 4; ++i)
            out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// Each test's stand-in, and the reply and ETag of its Redfish calls.
class RfE2E : public ::testing::Test
{
protected:
    // googletest builds a new fixture for each test, so this object starts out unused; the test
    // itself starts it with startSim, after the host macro. It must outlive the CRedfishLib
    // objects that talk to it, which holds because they are locals of the test body.
    CNimoSim sim;
    // Reused by successive calls within a test. Where an old body could satisfy a check, the test
    // clears it before the call.
    QByteArray out;
    QString etag;
};

} // namespace

// Covers three paths that don't share the ordinary JSON request: the compressed PUT, the component
// download into a local file, and the TPM query, which is answered from the host's firmware
// tables.
TEST_F(RfE2E, GzipUploadComponentDownloadAndTpmState)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib("", "", true, "", "", "");

    QByteArray zipped = gzipStored("{\"Name\":\"rf-gzip\",\"Count\":3}");
    // The last but one argument is the packed size, not the size of the text; the packed bytes
    // contain zeros, so the client can't find the end by itself.
    EXPECT_EQ(lib.executeUpdateGZip("/redfish/v1/Systems/1/rfgzip", zipped.data(), zipped.size(), true), 0);
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1/rfgzip", "", out, etag, 0), 0);
    EXPECT_TRUE(out.contains("rf-gzip")) << out.toStdString();
    // Bytes given with a count of 0 (or below) are refused by the client:
    // nothing is sent, so an empty upload can't pass for a stored one.
    char none[1] = {0};
    EXPECT_EQ(lib.executeUpdateGZip("/redfish/v1/Systems/1/rfempty", none, 0, true), 1);
    EXPECT_EQ(lib.executeUpdateGZip("/redfish/v1/Systems/1/rfempty", none, -1, true), 1);
    EXPECT_EQ(countWith(redfishJournal(sim), "PUT /redfish/v1/Systems/1/rfempty"), 0u);

    // Several 2048-byte chunks and a short last one.
    std::string component(5000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values, zeros and line ends included,
    // so a copy that treats the data as text would differ. The 5000 bytes split into 2048, 2048
    // and 904.
    for (size_t i = 0; i < component.size(); ++i)
        component[i] = static_cast<char>(i * 7);
    std::system((std::string("mkdir -p ") + kState + "/repository").c_str());
    {
        // The inner scope closes the file, which flushes it, before the download asks for it.
        QFile f(QString(kState) + "/repository/rf-comp.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(component.data(), static_cast<qint64>(component.size()));
    }
    // For downloadcomp the path argument is the component's name and the body argument is the
    // local file to write. A name the repository lacks gives 1, as the second call shows.
    EXPECT_EQ(lib.executeRedfishCall("downloadcomp", "rf-comp.bin", "/tmp/rf-comp.bin", out, etag, 0), 0);
    EXPECT_EQ(readAll("/tmp/rf-comp.bin"), component);
    EXPECT_EQ(lib.executeRedfishCall("downloadcomp", "no-such-comp.bin", "/tmp/rf-none.bin", out, etag, 0),
              1);

    // The TPM state comes from the host's SMBIOS device.
    std::system("mkdir -p /vmfs/devices/char/mem");
    // The image has to be in place before getTPMState is called, since that call takes its answer
    // from this file; the result 0 belongs to the record built by tpm(0x01).
    ASSERT_TRUE(rftest::SmbiosImage()
                    .add(224, rftest::SmbiosImage::tpm(0x01))
                    .write("/vmfs/devices/char/mem/smbios"));
    EXPECT_EQ(lib.getTPMState(), 0);
}

// The caller hears of a GET's reply once it has passed its checks and before
// the body is handed on (it drops its older copy of the page then); never for
// a status that is no answer, nor for a write.
TEST_F(RfE2E, AnswerNoticeComesBeforeTheBodyOfACheckedGetOnly)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib(kAdmin, kAdminPassword, true, "", "", "");
    int notices = 0;
    bool bodyHandedOnBefore = false;
    // The callback holds references to the test's locals and to the fixture's out, and runs inside
    // executeRedfishCall. It watches the very buffer the call fills, so a non-empty out at this
    // moment means that the body came first.
    lib.setOnAnswer(
        [&]
        {
            ++notices;
            // The flag stays set once it is true. It is meaningful only because out is still empty
            // when the first GET starts.
            bodyHandedOnBefore = bodyHandedOnBefore || !out.isEmpty();
        });
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(bodyHandedOnBefore);
    EXPECT_TRUE(out.contains("{"));
    out.clear();
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/NoSuchThing", "", out, etag, 0), 71);
    EXPECT_EQ(lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1", "{\"AssetTag\":\"rf-notice\"}", out,
                                     etag, 0),
              0);
    // Still 1 after two more calls: the 404 counted for nothing, and neither did the PATCH,
    // although it succeeded.
    EXPECT_EQ(notices, 1);
    // A null callback switches the notice off, so the successful GET that follows leaves the count
    // at 1.
    lib.setOnAnswer(nullptr);
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    EXPECT_EQ(notices, 1);
}

// The client is given a login here, but in the production state it must not use it: the journal
// check at the end finds no session. In between, the test pins which result code each HTTP status
// turns into.
TEST_F(RfE2E, ProductionLoginRequestsAndStatusMapping)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib(kAdmin, kAdminPassword, true, "", "", "");

    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    EXPECT_TRUE(out.contains("{"));
    EXPECT_FALSE(etag.isEmpty());
    // As the controller sent it, weak prefix and quotes included.
    EXPECT_TRUE(etag.startsWith("W/\"") && etag.endsWith('"')) << etag.toStdString();
    // The upper-case verb must be understood like the lower-case one: 71 is the result for a 404,
    // while an unknown verb would give 1, as "bogus" does below.
    EXPECT_EQ(lib.executeRedfishCall("RAWGET", "/redfish/v1/NoSuchThing", "", out, etag, 0), 71);

    // PATCH answers with the resource's new ETag.
    QString before = etag;
    // The baseline is read again because the failed GET above was given the same etag variable.
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    before = etag;
    EXPECT_EQ(lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1", "{\"AssetTag\":\"rf-e2e\"}", out,
                                     etag, 0),
              0);
    // Needed next to the inequality below, which an empty ETag would satisfy as well.
    EXPECT_FALSE(etag.isEmpty());
    EXPECT_NE(etag, before);
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    EXPECT_TRUE(out.contains("rf-e2e"));

    // Statuses the adapter's retry rules rest on.
    struct
    {
        int status;
        int result;
    } table[] = {{400, 20}, {412, 16}, {415, 98}, {500, 17}, {204, 19}, {409, 31}};
    for (const auto& row : table)
    {
        ASSERT_TRUE(sim.setFaults(forcedReply("PATCH", "/redfish/v1/Systems/1", row.status)));
        EXPECT_EQ(
            lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1", "{\"AssetTag\":\"x\"}", out, etag, 0),
            row.result)
            << row.status;
    }
    sim.setFaults(QJsonObject());
    EXPECT_EQ(lib.executeRedfishCall("rawput", "/redfish/v1/Systems/1", "", out, etag, 0), 31); // empty body
    EXPECT_EQ(lib.executeRedfishCall("bogus", "/redfish/v1/Systems/1", "", out, etag, 0), 1);

    // Production: no credentials, so no session was created and no token sent.
    std::vector<std::string> journal = redfishJournal(sim);
    EXPECT_EQ(countWith(journal, "POST /redfish/v1/SessionService/Sessions"), 0u);
    // The forced replies are journaled under their own statuses, so only the first PATCH, the one
    // that set rf-e2e, counts here.
    EXPECT_EQ(countWith(journal, "PATCH /redfish/v1/Systems/1 200"), 1u);
}

// Follows one resource through its life: the POST creates it, its Location header names it, the
// DELETE removes it and a last GET must find nothing. The journal then shows which provider header
// went with the POST.
TEST_F(RfE2E, PostAndDeleteWithProviderHeader)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib("", "", true, "", "", "");
    ASSERT_EQ(
        lib.executeRedfishCall("rawpost", "/redfish/v1/Providers", "{\"Name\":\"rf-e2e\"}", out, etag, 0), 0);
    // Location may hold an absolute URL, while executeRedfishCall takes a path, so the host part
    // is cut off before the path is reused.
    std::string location = redfish::PathOfAbsoluteUrl(lib.lastResponse().headers.GetHeader("Location"));
    ASSERT_FALSE(location.empty());
    int deleted = lib.executeRedfishCall("rawdelete", QString::fromStdString(location), "", out, etag, 0);
    EXPECT_TRUE(deleted == 0 || deleted == 19) << deleted; // 200 or 204
    EXPECT_EQ(lib.executeRedfishCall("rawget", QString::fromStdString(location), "", out, etag, 0), 71);

    const QJsonArray journal = sim.dump()["Journal"].toArray();
    bool sawProviderHeader = false;
    for (const QJsonValue& v : journal)
    {
        QJsonObject r = v.toObject()["Redfish"].toObject();
        if (r["Method"].toString() != "POST")
            continue;
        // The journal keeps each header as a pair, the name at 0 and the value at 1. Both have to
        // match within one pair; finding them in different headers would prove nothing.
        for (const QJsonValue& h : r["Headers"].toArray())
            if (h.toArray()[0].toString() == "X-QDLM-ZRV-PROVIDER-ID" &&
                h.toArray()[1].toString() == "WYN-PROVIDER")
                sawProviderHeader = true;
    }
    EXPECT_TRUE(sawProviderHeader);
}

// "HTTP/1.1 200" followed by a header line without a colon is no answer: the
// PATCH that nimo-sim never carried out is a failure, not a success, and the
// next request reads as usual.
TEST_F(RfE2E, ReplyThatDoesNotParseIsAFailure)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib("", "", true, "", "", "");
    // Once with a write and once with a read, each with its own single-use fault, so the second
    // round doesn't depend on what the first left behind.
    for (const char* method : {"PATCH", "GET"})
    {
        SCOPED_TRACE(method);
        QJsonObject broken{{"Method", method}, {"Path", "/redfish/v1/Systems/1"}, {"Count", 1}};
        ASSERT_TRUE(sim.setFaults(QJsonObject{{"BrokenReplyHeader", broken}}));
        const int result = QString(method) == "GET"
                               ? lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0)
                               : lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1",
                                                        "{\"AssetTag\":\"broken\"}", out, etag, 0);
        EXPECT_NE(result, 0);
        EXPECT_EQ(lib.lastResponse().status, 0) << "a reply that does not parse has no status";
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    }
    sim.setFaults(QJsonObject());
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Systems/1", "", out, etag, 0), 0);
    EXPECT_FALSE(out.contains("broken")) << "the broken PATCH was never carried out";
}

// The login takes place in the constructor, so the token can be checked before any request is
// made.
TEST_F(RfE2E, PasswordLoginInHighSecurityUsesChannelToken)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim, seedWith({{"SecurityState", 4}})));
    CRedfishLib lib(kAdmin, kAdminPassword, true, "", "", "");
    ASSERT_FALSE(lib.GetAuthToken().empty());
    EXPECT_EQ(lib.GetAuthToken().size(), 64u); // the channel's session identifier in hex
    QString state;
    // This query returns false when it has worked and filled in the state, so EXPECT_FALSE is the
    // check for success.
    EXPECT_FALSE(lib.getNimoSecurityState(state));
    EXPECT_EQ(state, "High Security");

    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 0);
    // The token above must have come from the channel itself: no session was created by a Redfish
    // POST.
    EXPECT_EQ(countWith(redfishJournal(sim), "POST /redfish/v1/SessionService/Sessions"), 0u);
}

// A refused login doesn't show when the object is built. It shows as an empty token and then as
// the failure of the first request.
TEST_F(RfE2E, WrongPasswordIsRefused)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim, seedWith({{"SecurityState", 4}})));
    CRedfishLib lib(kAdmin, "wrong-password", true, "", "", "");
    EXPECT_TRUE(lib.GetAuthToken().empty());
    int r = lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0);
    EXPECT_NE(r, 0);
    // More than one refusal is accepted. Elsewhere in these tests 21 is the result of repeated
    // 401s and 124 that of a denied access.
    EXPECT_TRUE(r == 21 || r == 124 || r == 31) << r;
}

// The first client has no name or password, so its token can come only from the certificate. The
// second has unusable certificate paths along with a valid password.
TEST_F(RfE2E, CertificateLoginAndFallBackToPassword)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim, seedWith({{"SecurityState", 4}})));
    const QString cert = QString(kState) + "/client.pem";
    const QString key = QString(kState) + "/client-key.pem";
    {
        // The scope ends this client before the next one logs in, so the two logins don't overlap.
        CRedfishLib lib("", "", true, cert, key, "");
        ASSERT_FALSE(lib.GetAuthToken().empty());
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 0);
    }
    // A certificate that cannot be used, with a password stored: the
    // password login follows after the security state was read.
    CRedfishLib lib(kAdmin, kAdminPassword, true, "/tmp/no-such-cert.pem", "/tmp/no-such-key.pem", "");
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 0);
}

TEST_F(RfE2E, ReloginAfter401)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib(kAdmin, kAdminPassword, true, "", "", "");
    // One 401: logged in again and repeated once.
    ASSERT_TRUE(sim.setFaults(forcedReply("GET", "/redfish/v1/Managers/1", 401, 1)));
    // The caller sees only the 0: the 401 was met by a new login and a repeat inside the call,
    // which the journal shows as one GET with 401 and one with 200.
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 0);
    EXPECT_TRUE(out.contains("{"));
    std::vector<std::string> journal = redfishJournal(sim);
    EXPECT_EQ(countWith(journal, "GET /redfish/v1/Managers/1 401"), 1u);
    EXPECT_EQ(countWith(journal, "GET /redfish/v1/Managers/1 200"), 1u);

    // Two 401s: 21 after the second re-login, with no third attempt.
    ASSERT_TRUE(sim.setFaults(forcedReply("GET", "/redfish/v1/Managers/1", 401, 5)));
    // The fault is armed for five replies although two are expected to be used. Were there a third
    // attempt, it would meet another 401 and show up in the count.
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 21);
    journal = redfishJournal(sim);
    // One from the first half of the test and two from this call, since the journal keeps growing.
    EXPECT_EQ(countWith(journal, "GET /redfish/v1/Managers/1 401"), 3u);
}

// The same single refusal is armed twice. Without a login the caller gets it as 124; with one, the
// call tries again, the refusal is used up and the result is 0.
TEST_F(RfE2E, AccessDeniedIsRetriedOnlyWithStoredLogin)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    {
        CRedfishLib anonymous("", "", true, "", "", "");
        QJsonObject faults;
        faults["AccessDenied"] = 1;
        ASSERT_TRUE(sim.setFaults(faults));
        EXPECT_EQ(anonymous.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 124);
    }
    CRedfishLib lib(kAdmin, kAdminPassword, true, "", "", "");
    QJsonObject faults;
    faults["AccessDenied"] = 1;
    ASSERT_TRUE(sim.setFaults(faults));
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", out, etag, 0), 0);
}

// With the third constructor argument false, the client must leave out OData-Version and send the
// other provider name, CVNWYN-PROVIDER, in place of the WYN-PROVIDER seen in the POST test.
TEST_F(RfE2E, LegacyControllerGetsNoODataVersion)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib("", "", false, "", "", "");
    // The result is not looked at because the test is about the headers as they were sent, which
    // the journal holds.
    lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1", "{\"AssetTag\":\"legacy\"}", out, etag, 0);
    const QJsonArray journal = sim.dump()["Journal"].toArray();
    int patches = 0;
    for (const QJsonValue& v : journal)
    {
        QJsonObject r = v.toObject()["Redfish"].toObject();
        if (r["Method"].toString() != "PATCH")
            continue;
        ++patches;
        for (const QJsonValue& h : r["Headers"].toArray())
        {
            EXPECT_NE(h.toArray()[0].toString(), "OData-Version");
            if (h.toArray()[0].toString() == "X-QDLM-ZRV-PROVIDER-ID")
            {
                EXPECT_EQ(h.toArray()[1].toString(), "CVNWYN-PROVIDER");
            }
        }
    }
    // Guards the loop above: without it the test would pass if no PATCH had been sent and no
    // header looked at. It also rules out a silent repeat.
    EXPECT_EQ(patches, 1);
}

// The whole option string travels in the path argument of executeRedfishCall. The test writes two
// blobs, lists, reads back and deletes one, and then goes through command lines that must fail.
TEST_F(RfE2E, BlobNamespaceCommandLines)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CRedfishLib lib("", "", true, "", "", "");
    {
        QFile in("/tmp/rf-in.bin");
        ASSERT_TRUE(in.open(QIODevice::WriteOnly));
        // The 15 bytes are the 13 of the text line and two control bytes, so the later comparison
        // also shows that the content isn't handled as text. The file is closed at the end of this
        // scope, before the client reads it.
        in.write(QByteArray("gathered log\n\x01\x02", 15));
    }
    // A key holding "-f" stays the key (options are whole words).
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--write --key app-files --namespace tmp -f /tmp/rf-in.bin",
                                     "", out, etag, 0),
              0);
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--write --key second --namespace tmp -f /tmp/rf-in.bin", "",
                                     out, etag, 0),
              0);
    out.clear();
    // The command and its options are accepted in upper case; the namespace value is still written
    // as it was stored.
    EXPECT_EQ(lib.executeRedfishCall("CVNGOOEY", "--LIST --NAMESPACE tmp", "", out, etag, 0), 0);
    EXPECT_TRUE(out.contains("app-files\n"));
    EXPECT_TRUE(out.contains("second\n"));

    // With -f the blob goes to that file, so the content is checked there and not in out.
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--read --key app-files --namespace tmp -f /tmp/rf-out.bin",
                                     "", out, etag, 0),
              0);
    EXPECT_EQ(readAll("/tmp/rf-out.bin"), std::string("gathered log\n\x01\x02", 15));

    EXPECT_EQ(
        lib.executeRedfishCall("cvngooey", "--delete --key app-files --namespace tmp", "", out, etag, 0), 0);
    out.clear();
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--list --namespace tmp", "", out, etag, 0), 0);
    EXPECT_FALSE(out.contains("app-files"));

    // The next five calls must each return 1, for a different reason: an unknown namespace, a read
    // without a target file, a delete without a namespace, a write from a file that doesn't exist,
    // and an unknown option.
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--list --namespace nosuchns", "", out, etag, 0), 1);
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--read --key second --namespace tmp", "", out, etag, 0), 1);
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--delete --key second", "", out, etag, 0), 1);
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--write --key third --namespace tmp -f /tmp/missing.bin",
                                     "", out, etag, 0),
              1);
    EXPECT_EQ(lib.executeRedfishCall("cvngooey", "--frobnicate", "", out, etag, 0), 1);

    const QJsonObject blobs = sim.dump()["Blobs"].toObject();
    EXPECT_TRUE(QJsonDocument(blobs).toJson().contains("second"));
}

// The firmware version is available both without an object and through one, and the two ways must
// agree on the generation.
TEST_F(RfE2E, FirmwareVersionAndSecurityState)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    int generation = 0;
    float version = 0;
    EXPECT_EQ(CRedfishLib::getNimoFirmwareVersionStatic(generation, version), 0);
    EXPECT_EQ(generation, 5);
    EXPECT_FLOAT_EQ(version, 2.3f);
    CRedfishLib lib("", "", true, "", "", "");
    // Set back to 0 so that the 5 below has to come from the second query.
    generation = 0;
    EXPECT_EQ(lib.getNimoFirmwareVersion(generation, version), 0);
    EXPECT_EQ(generation, 5);
    QString state;
    EXPECT_FALSE(lib.getNimoSecurityState(state));
    EXPECT_EQ(state, "Production");
}

TEST_F(RfE2E, HealthLogFeederCodesAndRecords)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    CAuditLog audit;
    // The journal is printed before the ASSERT below ends the test, since the dump can no longer
    // be taken afterwards.
    if (!audit.isReady())
    {
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
            ADD_FAILURE() << QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    }
    ASSERT_TRUE(audit.isReady());
    // The text has 2003 characters. Two records of 976 bytes hold at most 1952, so a third is
    // needed, and the END mark shows whether the last piece arrived.
    ASSERT_TRUE(audit.writeLogger(QString(2000, QChar('x')) + "END", 1));
    const QString guid = audit.lastGuid();

    const QJsonObject health = sim.dump()["HealthLog"].toObject();
    const QJsonArray feeders = health["Feeders"].toArray();
    ASSERT_EQ(feeders.size(), 1);
    EXPECT_EQ(feeders[0].toObject()["Name"].toString(), "WYN");
    EXPECT_EQ(feeders[0].toObject()["Flags"].toInt(), 0x2000000);
    EXPECT_EQ(feeders[0].toObject()["RecordSize"].toInt(), 976);
    bool described = false;
    // The entry is looked up by its code, not by its position, so further codes in the list don't
    // disturb the test.
    for (const QJsonValue& c : health["Codes"].toArray())
        if (c.toObject()["Code"].toInt() == 1)
        {
            described = c.toObject()["Description"].toString() == "WYN Component Installation Logs" &&
                        c.toObject()["Fields"].toArray().size() == 3;
        }
    EXPECT_TRUE(described);
    const QJsonArray records = health["Records"].toArray();
    ASSERT_EQ(records.size(), 3);
    QString joined;
    for (const QJsonValue& r : records)
    {
        QJsonObject fields = r.toObject()["Fields"].toObject();
        // The shared GUID is what ties the pieces of one text together. Joined in record order
        // they must give the text back without gaps or repeats.
        EXPECT_EQ(fields["Installation GUID"].toString(), guid);
        joined += fields["Installation Data"].toString();
    }
    EXPECT_EQ(joined, QString(2000, QChar('x')) + "END");
}

namespace
{

// Hides the machine's /dev behind a tmpfs in this host's own mount namespace
// (the host binds the machine's /dev, where nothing may be created) and binds
// back what the test needs, so a datagram socket can take /dev/log.
bool privateDevWithLog(int& socketFd, std::string& why)
{
    const char* keep = "/tmp/rf-machine-dev";
    mkdir(keep, 0755);
    // This bind has to come before the tmpfs, which hides the old /dev. MS_REC takes the mounts
    // below it along, so that shm and pts can be bound back from here.
    if (mount("/dev", keep, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    {
        why = "bind /dev";
        return false;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
    {
        why = "tmpfs /dev";
        return false;
    }
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "fuse"})
    {
        std::string target = std::string("/dev/") + node;
        // A bind mount needs an existing target of the same kind, so an empty file is created for
        // each device node; the directories below get mkdir for the same reason.
        int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd >= 0)
            close(fd);
        mount((std::string(keep) + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    for (const char* dir : {"shm", "pts"})
    {
        std::string target = std::string("/dev/") + dir;
        mkdir(target.c_str(), 0755);
        mount((std::string(keep) + "/" + dir).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    (void)!symlink("/proc/self/fd", "/dev/fd");
    socketFd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        why = "bind /dev/log";
        return false;
    }
    // Without this limit a message that never comes would block the test for good. After five
    // seconds recv fails and receive returns "", on which the caller's check then fails.
    timeval limit{5, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
}

// One call takes one datagram, which is one log message; anything beyond 4096 bytes of it is lost.
// A timeout and an error both give "".
std::string receive(int fd)
{
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace

TEST_F(RfE2E, AuditEventToSysLogAndHealthLog)
{
    WYN_RUN_IN_TEST_HOST();
    int logFd = -1;
    std::string why;
    ASSERT_TRUE(privateDevWithLog(logFd, why)) << why;
    ASSERT_TRUE(startSim(sim));
    {
        CAuditLog audit;
        ASSERT_TRUE(
            audit.write(QStringLiteral("component text"), 1, QStringLiteral("Firmware X"), true, 3, 1));
        // The expected priority is facility times 8 plus severity: local1 is 17 and info is 6, so
        // 17 * 8 + 6 = 142. The check with rfind from position 0 demands it at the very start of
        // the line.
        std::string line = receive(logFd);
        // <facility local1 | info> ident[pid]: message
        EXPECT_EQ(line.rfind("<142>", 0), 0u) << line;
        EXPECT_NE(line.find("auditLog[" + std::to_string(getpid()) + "]: "), std::string::npos) << line;
        EXPECT_NE(line.find("Firmware X Installation Success, Reboot Required"), std::string::npos) << line;
        ASSERT_TRUE(audit.write(QStringLiteral("plain event"), -1, QString(), false, 1, 1));
        EXPECT_NE(receive(logFd).find("plain event"), std::string::npos);
    }
    const QJsonArray records = sim.dump()["HealthLog"].toObject()["Records"].toArray();
    // Both records come from the first write, the event and then the component text under the same
    // GUID. The plain event went to the system log alone.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject()["Fields"].toObject()["Event Data"].toString(),
              "Firmware X Installation Success, Reboot Required");
    EXPECT_EQ(records[1].toObject()["Fields"].toObject()["Installation Data"].toString(), "component text");
    EXPECT_EQ(records[0].toObject()["Fields"].toObject()["Installation GUID"].toString(),
              records[1].toObject()["Fields"].toObject()["Installation GUID"].toString());
    close(logFd);
}

// Log lines given to postLog with a component reach the health log through a buffer, and the test
// checks that none is lost or moved on the way.
TEST_F(RfE2E, RunLogBuffersReachTheHealthLogInOrder)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    installAuditLog();
    ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("wyn")));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    for (int i = 1; i <= 40; ++i)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, QByteArray(__FILE__), __LINE__,
                                    QStringLiteral("component line %1 of the run").arg(i), 1);
    // Sends on what is still buffered; the records are read only after this, or the last lines
    // could be missing.
    CGlobal::gp_logger->postLogsToKBX();

    const QJsonArray records = sim.dump()["HealthLog"].toObject()["Records"].toArray();
    QString joined;
    // The pieces are joined before searching because a log line may be split across two records.
    for (const QJsonValue& r : records)
        joined += r.toObject()["Fields"].toObject()["Installation Data"].toString();
    int last = -1;
    for (int i = 1; i <= 40; ++i)
    {
        int at = joined.indexOf(QStringLiteral("component line %1 of the run").arg(i));
        ASSERT_GE(at, 0) << i;
        EXPECT_GT(at, last) << i;
        last = at;
    }
}

// A refused request goes to the run log with the body it sent, secrets masked.
TEST_F(RfE2E, RefusedRequestIsLoggedWithSecretsMasked)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim));
    installAuditLog();
    ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("wyn")));
    CRedfishLib lib("", "", true, "", "", "");
    ASSERT_TRUE(sim.setFaults(forcedReply("PATCH", "/redfish/v1/Systems/1", 400)));
    // 20 is the result for a 400, as in the status table above.
    EXPECT_EQ(lib.executeRedfishCall("rawpatch", "/redfish/v1/Systems/1", "{\"Password\":\"rf-hunter2\"}",
                                     out, etag, 0),
              20);
    const std::string log = readAll(CGlobal::g_gLogFilepath.toUtf8().constData());
    EXPECT_NE(log.find("and error name is is"), std::string::npos) << log;
    EXPECT_NE(log.find("Content provided for the Transaction is : {\"Password\":"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP status: 400"), std::string::npos) << log;
    // The checks above show that the body was logged with its Password member; this one shows that
    // the value itself was left out.
    EXPECT_EQ(log.find("rf-hunter2"), std::string::npos) << log;
}

TEST_F(RfE2E, NetworkTransportOverHttps)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim, std::string(), 0));
    ASSERT_GT(sim.httpsPort(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(sim.httpsPort());
    cvnsrv::SetTrustedCertificateFiles({std::string(kState) + "/ca.pem"});
    {
        redfish::Client client(url.c_str());
        ASSERT_EQ(client.Login(kAdmin, kAdminPassword), 0);
        EXPECT_FALSE(client.GetAuthToken().empty());
        EXPECT_EQ(client.GetSessionLocation().rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
        redfish::Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Systems/1", nullptr, nullptr, 0, &r), 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find('{'), std::string::npos);
        // Unlike executeRedfishCall, the transaction reports the failure as a negative code and
        // still fills in the response, so the 404 can be read from it.
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/NoSuch", nullptr, nullptr, 0, &r), -12);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(client.Logout(), 0);
    }
    std::vector<std::string> journal = redfishJournal(sim);
    EXPECT_EQ(countWith(journal, "POST /redfish/v1/SessionService/Sessions"), 1u);
    EXPECT_EQ(countWith(journal, "DELETE /redfish/v1/SessionService/Sessions/"), 1u);

    // A TLS client certificate login over the same transport.
    {
        redfish::Client client(url.c_str());
        std::string cert = std::string(kState) + "/client.pem", key = std::string(kState) + "/client-key.pem";
        CVNSRV_CREDENTIALS credentials;
        credentials.Type = CVNSRV_CRED_CERTIFICATE;
        // The credentials only point into the two strings, which therefore have to live until
        // Login has returned.
        credentials.CertificateFile = &cert[0];
        credentials.PrivateKeyFile = &key[0];
        ASSERT_EQ(client.Login(&credentials), 0);
        EXPECT_FALSE(client.GetAuthToken().empty());
        redfish::Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), 0);
    }
    // The certificate login shows in the journal as a GET of this page and not as another POST to
    // Sessions.
    EXPECT_EQ(countWith(redfishJournal(sim), "GET /html/login_cert.html 200"), 1u);

    // Without the stand-in's CA the handshake fails and nothing is sent.
    cvnsrv::SetTrustedCertificateFiles({});
    redfish::Client untrusted(url.c_str());
    EXPECT_EQ(untrusted.Login(kAdmin, kAdminPassword), -7);
}

// The HTTPS transport keeps its connection while the controller allows it: one TLS
// handshake carries the login, several requests and the logout.
TEST_F(RfE2E, NetworkTransportReusesKeptAliveConnection)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(startSim(sim, std::string(), 0));
    ASSERT_GT(sim.httpsPort(), 0);
    cvnsrv::SetTrustedCertificateFiles({std::string(kState) + "/ca.pem"});
    const std::string url = "https://127.0.0.1:" + std::to_string(sim.httpsPort());
    {
        redfish::Client client(url.c_str());
        ASSERT_EQ(client.Login(kAdmin, kAdminPassword), 0);
        redfish::Response r;
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_EQ(client.Transaction("GET", "/redfish/v1/Systems/1", nullptr, nullptr, 0, &r), 0);
            EXPECT_EQ(r.status, 200);
        }
        // An error status keeps the connection too.
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/NoSuch", nullptr, nullptr, 0, &r), -12);
        EXPECT_EQ(client.Logout(), 0);
    }
    // Counted over the whole journal, which is possible because this client is the only one in the
    // test. A handshake and a request are separate entries, so a reconnect would raise the first
    // count without touching the second.
    size_t handshakes = 0, requests = 0;
    for (const QJsonValue& v : sim.dump()["Journal"].toArray())
    {
        const QJsonObject o = v.toObject();
        if (o["Event"].toString() == "Handshake")
            ++handshakes;
        if (!o["Redfish"].toObject().isEmpty())
            ++requests;
    }
    EXPECT_EQ(requests, 8u) << "login, five GETs, one 404, logout";
    EXPECT_EQ(handshakes, 1u);
}
