// The channel library end to end: in a test host, in-process, against the
// controller stand-in nimo-sim on the host's channel devices.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "CvnsrvConstants.h"
#include "atomicfile.h"
#include "hold.h"
#include "installedwyn.h"
#include "Credentials.h"
#include "VeskAPI.h"
#include "VeskSecurity.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetOEM.h"
#include "ZOMI.Cmd.GetStatus.h"
#include "nimosim.h"
#include "testhost.h"

namespace
{

// Reads in binary, so bytes compare exactly. The open is not checked: a file that cannot be opened
// comes back as an empty string, and the caller's comparison has to catch it.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
// flushes and closes the file, so a controller started on the next line reads the full text.
void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// One controller for one test, with the default seed's controller.json
// changed by the test.
struct Controller
{
    CNimoSim sim;
    // One fixed folder, replaced on each start(). A test that adds files to it must do so after
    // start().
    std::string seed = "/tmp/chan-seed";
    // Empty until start() sets it. Tests then take the client certificate from here, and pass it
    // on when they restart the controller by hand.
    std::string state;

    // Copies the default seed, lays the changes over its controller.json, writes that back and
    // starts the controller on the result. A failed start is reported as a test failure here and
    // also returned as false, so callers wrap it in ASSERT_TRUE to stop.
    bool start(const QJsonObject& changes, const std::string& stateDir = "/tmp/chan-state",
               bool installCa = true)
    {
        state = stateDir;
        // The old copy has to go first: cp -r onto a folder that exists would put the new seed
        // inside it and leave the old controller.json in use.
        std::system(("rm -rf " + seed + " && cp -r " + CNimoSim::defaultSeed() + " " + seed).c_str());
        QJsonObject config =
            QJsonDocument::fromJson(QByteArray::fromStdString(slurp(seed + "/controller.json"))).object();
        // Only top-level keys are merged. {"SecurityState", 4} changes one value, but a
        // "Certificate" object replaces the seed's whole object, so a test must give each field it
        // needs in it.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            config[it.key()] = it.value();
        spit(seed + "/controller.json", QJsonDocument(config).toJson().toStdString());
        CNimoSim::Options o;
        o.seed = seed;
        o.stateDir = state;
        o.trace = true;
        std::string error;
        if (!sim.start(o, &error))
        {
            ADD_FAILURE() << "nimo-sim: " << error;
            return false;
        }
        // Runs after the start because ca.pem is read from the controller's state folder. The
        // pinning tests pass false, so this step gives the library no CA to check the controller
        // against.
        if (installCa)
            spit(cvnsrv::constants::kNimoCaFile, slurp(state + "/ca.pem"));
        return true;
    }
    // Each call takes a new dump, so the result is a snapshot: call it after the traffic that is
    // to be checked.
    QJsonObject blobs() { return sim.dump().value("Blobs").toObject(); }
    QJsonArray journal() { return sim.dump().value("Journal").toArray(); }
};

// The struct takes non-const pointers, hence the casts. ASSERT_EQ in a helper returns only from
// the helper: a refusal marks the test as failed, but the test body runs on.
void useLogin(const char* user, const char* password)
{
    CVNSRV_CREDENTIALS c;
    c.Type = CVNSRV_CRED_USER_PASSWORD;
    c.UserName = const_cast<char*>(user);
    c.Password = const_cast<char*>(password);
    ASSERT_EQ(VeskUseCredentials(&c), 0);
}

// The module for one test body.
struct Module
{
    // Declare it after the Controller and before any Channel. Destruction runs backwards, so
    // channels go first, then VeskTerminate, and the controller is still there for both.
    Module() { VeskInitialize(nullptr); }
    ~Module() { VeskTerminate(); }
};

TEST(ChanE2E, StatusQueryAndGeneration)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    // A null channel: the query opens, uses and closes its own.
    EXPECT_EQ(Nimo::GetFirmwareVersionString(nullptr), "Nimo 5 version 2.30");
    EXPECT_EQ(Nimo::GetSecurityState(nullptr), 3);
    // The two queries above ran before VeskInitialize; those below run inside the initialized
    // module.
    Module module;
    EXPECT_EQ(VeskIsSecuritySupported(), 1);
    // The seed's state 3 means supported but not required. The login tests raise SecurityState to
    // 4.
    EXPECT_EQ(VeskIsSecurityRequired(), 0);
    EXPECT_EQ(Nimo::GetGeneration(nullptr), 5);
    EXPECT_EQ(Nimo::GetPassString(nullptr), "NIMO5-PASS");
}

// The parameter picks the key agreement: true forces ECDHE through the environment, false leaves
// the library's own choice.
struct KeyAgreement : ::testing::TestWithParam<bool>
{
};

TEST_P(KeyAgreement, LoginAndEncryptedBlobTraffic)
{
    WYN_RUN_IN_TEST_HOST();
    // Set before the module and the channel exist, so that it is in place for the first key
    // agreement.
    if (GetParam())
        ::setenv("FORCE_ECDHE", "1", 1);
    Controller nimo;
    ASSERT_TRUE(nimo.start({{"SecurityState", 4}}));
    Module module;
    useLogin("operator", "nimo-operator-pass");
    VESK::Channel ch(0);
    ASSERT_EQ(ch.GetLastStatus(), 0);
    // Many encrypted packets in a row: both nonce counters stay in step.
    std::string text(10000, 'x');
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "big", nullptr, nullptr), 0);
    ASSERT_EQ(Nimo::BLOB::Write(&ch, "tmp", "big", text.data(), text.size(), nullptr, nullptr), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "big", back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    // length starts as the size of the buffer; the two must agree if either is changed.
    uint8_t session[32];
    int length = 32;
    EXPECT_EQ(VeskGetSessionKey(ch.GetHandle(), session, &length), 0);
    uint32_t privileges = 0;
    EXPECT_EQ(VeskGetUserPrivileges(&privileges), 0);
    EXPECT_EQ(privileges, 7u);
    // Ends this channel's traffic before the journal is read.
    ch.Close();

    int encryptedBlob = 0, plainBlob = 0, keyAgreements = 0;
    QJsonArray journal = nimo.journal();
    for (const QJsonValue& v : journal)
    {
        QJsonObject e = v.toObject();
        // An entry without a command becomes -1, which matches neither code below.
        int command = e.value("Command").toInt(-1);
        if (command == 0x011C)
            (e.value("Encrypted").toBool() ? encryptedBlob : plainBlob)++;
        if (command == 0x0141)
            ++keyAgreements;
    }
    EXPECT_GE(keyAgreements, 1);
    // One create, at least three write chunks (7641 bytes already take three in
    // BlobStoreOperations, and this is 10000) and at least one read make five.
    EXPECT_GE(encryptedBlob, 5);
    EXPECT_EQ(plainBlob, 0) << QJsonDocument(journal).toJson().left(3000).toStdString();
}

// The generator turns the parameter into a readable test name, ending in /RSA for false and /ECDH
// for true.
INSTANTIATE_TEST_SUITE_P(ChanE2E, KeyAgreement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ECDH" : "RSA"; });

TEST(ChanE2E, RefusedLoginIsAccessDenied)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({{"SecurityState", 4}}));
    Module module;
    useLogin("operator", "wrong-password");
    {
        // The inner block closes the refused channel before the login is changed, so the second
        // half starts with a new channel and the right password.
        VESK::Channel ch(0);
        // 65535 stands apart from the small BLOB statuses the other tests expect: the command got
        // no BLOB result, and the reason, 13 for access denied, is on the channel.
        EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", "k", nullptr, nullptr), 65535);
        EXPECT_EQ(ch.GetLastStatus(), 13);
    }
    // Logged in, but the controller refuses the command itself: access denied, no retry.
    useLogin("operator", "nimo-operator-pass");
    VESK::Channel ch(0);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "k", nullptr, nullptr), 0);
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"AccessDenied", 1}}));
    EXPECT_EQ(Nimo::BLOB::Delete(&ch, "tmp", "k", nullptr), 65535);
    EXPECT_EQ(ch.GetLastStatus(), 13);
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{}));
    // Success here shows two things: the refused delete left the BLOB in place, and the channel is
    // still usable without a new login.
    EXPECT_EQ(Nimo::BLOB::Delete(&ch, "tmp", "k", nullptr), 0);
}

TEST(ChanE2E, CertificateLoginReportsNoPrivileges)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({{"SecurityState", 4}}));
    Module module;
    // The credentials hold bare pointers into these strings, so they are named variables that
    // outlive the channel, not temporaries.
    std::string cert = nimo.state + "/client.pem", key = nimo.state + "/client-key.pem";
    CVNSRV_CREDENTIALS c;
    c.Type = CVNSRV_CRED_CERTIFICATE;
    c.CertificateFile = const_cast<char*>(cert.c_str());
    c.PrivateKeyFile = const_cast<char*>(key.c_str());
    ASSERT_EQ(VeskUseCredentials(&c), 0);
    VESK::Channel ch(0);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "cert", nullptr, nullptr), 0);
    uint8_t session[32];
    int length = 32;
    EXPECT_EQ(VeskGetSessionKey(ch.GetHandle(), session, &length), 0);
    // Starts with all bits set, so a 0 afterwards proves that the call wrote the value.
    uint32_t privileges = 0xFFFFFFFF;
    EXPECT_EQ(VeskGetUserPrivileges(&privileges), 0);
    EXPECT_EQ(privileges, 0u) << "the controller did not say what the certificate may do";
}

// The steps build on one another, so their order matters. Statuses expected on the way: 4 the BLOB
// exists, 5 the tag does not match, 9 it is finalized, 2 no such namespace, 3 no such BLOB.
TEST(ChanE2E, BlobStoreOperations)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    Module module;
    VESK::Channel ch(0);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "doc", nullptr, nullptr), 0);
    EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", "doc", nullptr, "*"), 4) << "if-none-match on an existing BLOB";
    std::string body = "{\"a\": 1}";
    ASSERT_EQ(Nimo::BLOB::Write(&ch, "tmp", "doc", body.data(), body.size(), nullptr, nullptr), 0);
    ZOMI::CMD::BLOB::HEADER header;
    unsigned long size = 0;
    ASSERT_EQ(Nimo::BLOB::GetInfo(&ch, "tmp", "doc", &header, &size), 0);
    EXPECT_EQ(size, body.size());
    EXPECT_STREQ(header.ContentType, "application/json");
    std::vector<uint8_t> back;
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "doc", back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), body);

    // A conditional write of three chunks: each carries the same if-match and new ETag.
    std::string big;
    // The letters run a to z and start again, so a chunk that is lost, repeated or out of place
    // shows up in the comparison, which a single repeated letter would hide.
    for (int i = 0; i < 7641; ++i)
        big.push_back(char('a' + i % 26));
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "big", nullptr, nullptr), 0);
    // The write succeeds only if a BLOB just created carries the tag 00000000. From here the tag
    // is v2, so the same if-match fails further down.
    EXPECT_EQ(Nimo::BLOB::Write(&ch, "tmp", "big", big.data(), big.size(), "00000000", "v2"), 0);
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "big", back, &header, nullptr), 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than thousands of
    // characters.
    EXPECT_TRUE(std::string(back.begin(), back.end()) == big) << back.size() << " bytes read back";
    EXPECT_STREQ(header.ETag, "v2");
    EXPECT_EQ(Nimo::BLOB::Write(&ch, "tmp", "big", "x", 1, "00000000", "v3"), 5)
        << "the old tag is stale now";
    EXPECT_EQ(Nimo::BLOB::Delete(&ch, "tmp", "big", nullptr), 0);

    // Finalizing blocks writes only: the delete near the end of the test still succeeds.
    EXPECT_EQ(Nimo::BLOB::Finalize(&ch, "tmp", "doc", nullptr), 0);
    EXPECT_EQ(Nimo::BLOB::Write(&ch, "tmp", "doc", "x", 1, nullptr, nullptr), 9) << "finalized";
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "nosuchns", "doc", back, nullptr, nullptr), 2);

    // Enough names that the list comes in parts ("more follow").
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i)
    {
        char key[32];
        // The number is padded to three digits, so the names sort in the order they are made and
        // expected needs no sorting. Each name has 29 characters and fits the buffer with its
        // ending zero.
        std::snprintf(key, sizeof(key), "entry-%03d-padding-padding-pad", i);
        ASSERT_EQ(Nimo::BLOB::Create(&ch, "perm", key, nullptr, nullptr), 0) << i;
        expected.push_back(key);
    }
    std::vector<std::string> names;
    ASSERT_EQ(Nimo::BLOB::List(&ch, "perm", names), 0);
    std::sort(names.begin(), names.end());
    // An exact match, so perm must be empty when the test begins; a key left by anything else
    // would fail it.
    EXPECT_EQ(names, expected);
    int listRequests = 0;
    for (const QJsonValue& v : nimo.journal())
        if (QJsonDocument(v.toObject()).toJson().contains("0x0108") ||
            v.toObject().value("Command").toInt() == 0x0108)
            ++listRequests;
    EXPECT_GE(listRequests, 2);

    ASSERT_EQ(Nimo::BLOB::Delete(&ch, "tmp", "doc", nullptr), 0);
    EXPECT_EQ(Nimo::BLOB::GetInfo(&ch, "tmp", "doc", &header, &size), 3);
}

TEST(ChanE2E, RepositoryDownloadOfManyChunks)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    std::string content;
    // 9000 bytes at 2048 a chunk are four full chunks and a last one of 808 bytes.
    for (int i = 0; i < 9000; ++i)
        content += static_cast<char>('a' + i % 26);
    // Must come before the file is written, since start() deletes and copies the seed folder. For
    // the same reason the restart below calls sim.start directly.
    ASSERT_TRUE(nimo.start({}));
    // Restart with the file in the seed's repository.
    nimo.sim.stop();
    spit(nimo.seed + "/repository/chan-test.bin", content);
    CNimoSim::Options o;
    o.seed = nimo.seed;
    o.stateDir = nimo.state;
    std::string error;
    ASSERT_TRUE(nimo.sim.start(o, &error)) << error;
    Module module;
    VESK::Channel ch(0);
    // GetFileFromRepo returns true on failure, the reverse of what its use in a condition
    // suggests.
    ASSERT_FALSE(Nimo::GetFileFromRepo(&ch, "chan-test.bin", "/tmp/downloaded.bin"));
    EXPECT_EQ(slurp("/tmp/downloaded.bin"), content);
    EXPECT_TRUE(Nimo::GetFileFromRepo(&ch, "no-such-file.bin", "/tmp/missing.bin"));
    EXPECT_NE(::access("/tmp/missing.bin", F_OK), 0) << "no partial file stays";
}

TEST(ChanE2E, ResetAndRetryAfterABrokenChannel)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    Module module;
    VESK::Channel ch(0);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "r", nullptr, nullptr), 0);
    std::string body(5000, 'q');

    // The channel breaks under the write: reset, ping, the chunk once more.
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"BreakChannel", 1}}));
    ASSERT_EQ(Nimo::BLOB::Write(&ch, "tmp", "r", body.data(), body.size(), nullptr, nullptr), 0);
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{}));
    std::vector<uint8_t> back;
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "r", back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), body);

    // A corrupted reply is an authentication failure, not retried.
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"CorruptTag", 1}}));
    EXPECT_NE(Nimo::BLOB::GetInfo(&ch, "tmp", "r", nullptr, nullptr), 0);
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{}));
    // The failed reply leaves the channel to be reset by the caller, unlike the broken channel
    // above, where the write recovered by itself.
    ASSERT_EQ(VeskResetSpecial(ch.GetHandle(), 1), 0);
    unsigned long size = 0;
    EXPECT_EQ(Nimo::BLOB::GetInfo(&ch, "tmp", "r", nullptr, &size), 0);
    EXPECT_EQ(size, body.size());
}

TEST(ChanE2E, SelfSignedCertificateIsPinned)
{
    WYN_RUN_IN_TEST_HOST();
    const char* pin = cvnsrv::constants::kCertificatePinFile;
    ::unlink(pin);
    {
        Controller nimo;
        // No CA file is installed, so the first contact has only the certificate itself to go by.
        ASSERT_TRUE(nimo.start({{"Certificate", QJsonObject{{"Mode", "self-signed"}, {"KeyType", "rsa"}}}},
                               "/tmp/chan-state-1", false));
        Module module;
        VESK::Channel ch(0);
        ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "p", nullptr, nullptr), 0);
        ASSERT_EQ(::access(pin, F_OK), 0) << "pinned at first use";
        struct stat st;
        ASSERT_EQ(::stat(pin, &st), 0);
        // The mask drops the file type bits; what stays must be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ch.Close();
    }
    // Kept to show later that a refused controller does not replace the pin.
    std::string pinned = slurp(pin);
    {
        // Another controller with another certificate: refused.
        Controller other;
        // The separate state folder keeps this controller's files apart from the first one's. The
        // module was terminated and is initialized anew, so the pin has to come from the file.
        ASSERT_TRUE(other.start({{"Certificate", QJsonObject{{"Mode", "self-signed"}, {"KeyType", "rsa"}}}},
                                "/tmp/chan-state-2", false));
        Module module;
        VESK::Channel ch(0);
        EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", "p", nullptr, nullptr), 65535);
        EXPECT_EQ(ch.GetLastStatus(), 13);
        EXPECT_EQ(slurp(pin), pinned);
        ::unlink(pin);
        EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", "p", nullptr, nullptr), 0)
            << "removing the pin trusts again";
    }
}

TEST(ChanE2E, FactoryDefaultCertificateIsPinned)
{
    WYN_RUN_IN_TEST_HOST();
    const char* pin = cvnsrv::constants::kCertificatePinFile;
    ::unlink(pin);
    Controller nimo;
    ASSERT_TRUE(nimo.start({{"Certificate", QJsonObject{{"Mode", "default"}, {"KeyType", "rsa"}}}},
                           "/tmp/chan-state", false));
    Module module;
    VESK::Channel ch(0);
    EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", "d", nullptr, nullptr), 0)
        << "the factory-default issuer is the agreed 97-byte name";
    EXPECT_EQ(::access(pin, F_OK), 0);
}

TEST(ChanE2E, TwoProcessesOnTwoDevices)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Forked before the module is initialized, so each process sets up the library for itself and
    // shares no channel state.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        char c;
        // Blocks until the parent has pinged and holds its device, which makes the child's channel
        // find that device in use.
        if (::read(ready[0], &c, 1) != 1)
            _exit(2);
        VeskInitialize(nullptr);
        int rc = 0;
        {
            // The block closes the channel before VeskTerminate runs.
            VESK::Channel ch(0);
            for (int i = 0; i < 20 && rc == 0; ++i)
            {
                std::string key = "child-" + std::to_string(i);
                rc = Nimo::BLOB::Create(&ch, "tmp", key.c_str(), nullptr, nullptr);
            }
        }
        VeskTerminate();
        ::write(done[1], "x", 1);
        // _exit skips destructors and the rest of the test run; a plain return would let the child
        // clean up its copy of the parent's controller.
        _exit(rc == 0 ? 0 : 1);
    }
    Module module;
    VESK::Channel ch(0);
    ASSERT_EQ(VeskPing(ch.GetHandle()), 0); // holds its device open
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    for (int i = 0; i < 20; ++i)
    {
        std::string key = "parent-" + std::to_string(i);
        EXPECT_EQ(Nimo::BLOB::Create(&ch, "tmp", key.c_str(), nullptr, nullptr), 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QJsonObject tmp = nimo.blobs().value("tmp").toObject();
    // The child stops at its first error, so its last key, 19, stands for all twenty.
    EXPECT_TRUE(tmp.contains("child-19"));
    EXPECT_TRUE(tmp.contains("parent-19"));
}

} // namespace

namespace
{

// The component at `path` with the stand-in's repository holding `content`.
void restartWithRepositoryFile(Controller& nimo, const std::string& name, const std::string& content)
{
    // Needs a Controller that start() has already set up. Seed and state folders are kept, so only
    // the repository file differs after the restart.
    nimo.sim.stop();
    spit(nimo.seed + "/repository/" + name, content);
    CNimoSim::Options o;
    o.seed = nimo.seed;
    o.stateDir = nimo.state;
    o.trace = true;
    std::string error;
    ASSERT_TRUE(nimo.sim.start(o, &error)) << error;
}

// Names in a folder that start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> out;
    // -A lists names that begin with a dot, as the download's temporary files do. The folder goes
    // into the shell command unquoted, so it must have no blanks or special characters.
    FILE* p = popen(("ls -A " + folder).c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p))
    {
        std::string name(line);
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        // A name shorter than the prefix compares as different, so it needs no length check.
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name);
    }
    if (p)
        pclose(p);
    return out;
}

} // namespace

// The channel breaking anywhere in a repository download leaves the component's
// path as it was (an older file whole) and no temporary file; a download that got
// every chunk before the break is complete.
TEST(ChanE2E, RepositoryDownloadBrokenChannelLeavesNoPartialFile)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    std::string content;
    for (int i = 0; i < 10 * 2048 + 100; ++i) // eleven chunk requests
        content += static_cast<char>('A' + (i * 7) % 26);
    restartWithRepositoryFile(nimo, "chan-broken.bin", content);
    const std::string folder = "/tmp/dl", target = folder + "/chan-broken.bin";
    ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
    // The file needs eleven chunks: a break after 5 stops about half-way, after 10 only the last
    // 100 bytes are missing, and after 11 nothing is left to lose.
    const struct
    {
        const char* what;
        QJsonObject faults;
        bool complete;
    } cases[] = {
        {"0%", QJsonObject{{"BreakChannel", true}}, false},
        {"50%", QJsonObject{{"BreakAfter", 5}}, false},
        {"99%", QJsonObject{{"BreakAfter", 10}}, false},
        {"100%", QJsonObject{{"BreakAfter", 11}}, true},
    };
    for (const auto& c : cases)
    {
        // Written again for each case, so every download starts over an older file.
        spit(target, "older component");
        // A new module and channel for each case, because the one before ended with a broken
        // channel.
        Module module;
        VESK::Channel ch(0);
        ASSERT_EQ(ch.GetLastStatus(), 0) << c.what;
        ASSERT_EQ(VeskPing(ch.GetHandle()), 0) << "the channel is up before the faults count";
        ASSERT_TRUE(nimo.sim.setFaults(c.faults));
        const bool failed = Nimo::GetFileFromRepo(&ch, "chan-broken.bin", target.c_str());
        // Cleared before the results are checked, so the next case can open its channel and ping.
        ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{}));
        EXPECT_EQ(failed, !c.complete) << c.what;
        const std::string now = slurp(target);
        EXPECT_TRUE(now == (c.complete ? content : std::string("older component")))
            << c.what << ": " << now.size() << " bytes at the component's path";
        EXPECT_EQ(filesStartingWith(folder, ".chan-broken.bin."), std::vector<std::string>{}) << c.what;
    }
}

// A downloader killed half-way leaves the component's path as it was: the part it
// got is only in a temporary file beside it.
TEST(ChanE2E, RepositoryDownloaderKilledHalfWayLeavesNoPartialFile)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    const std::string content(60 * 2048, 'k');
    restartWithRepositoryFile(nimo, "chan-killed.bin", content);
    const std::string folder = "/tmp/dlk", target = folder + "/chan-killed.bin";
    ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
    spit(target, "older component");
    // Eight chunks are answered, then the downloader waits for the ninth until it is killed.
    CHold hold = CHold::replies(nimo.sim, QJsonObject{{"Command", 0x0129}, {"After", 7}});
    // Forked once the hold is set, so the child cannot run through all sixty chunks before it
    // applies.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        VeskInitialize(nullptr);
        VESK::Channel ch(0);
        _exit(Nimo::GetFileFromRepo(&ch, "chan-killed.bin", target.c_str()) ? 1 : 0);
    }
    int status = 0;
    pid_t ended = 0;
    // If the reply is held, the second half is skipped and ended stays 0. Otherwise waitpid looks,
    // without waiting, whether the child has already ended, and then ended holds its pid.
    ASSERT_TRUE(hold.waitHeld(1, 120000) || (ended = waitpid(child, &status, WNOHANG)) != 0);
    // A write the controller holds ends only once the hold is let go; the kill is there first.
    ::kill(child, SIGKILL);
    ASSERT_TRUE(hold.release());
    // A child already collected above must not be waited for again; its status is kept from there.
    if (ended == 0)
    {
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before it was killed";
    std::vector<std::string> partial;
    for (const std::string& name : filesStartingWith(folder, ".chan-killed.bin."))
        if (slurp(folder + "/" + name).size() >= 4 * 2048)
            partial.push_back(name);
    ASSERT_FALSE(partial.empty()) << "no part of the download arrived";
    EXPECT_EQ(slurp(target), "older component");
    // Smaller than the full 122880 bytes, so the kill did come in the middle.
    EXPECT_LT(slurp(folder + "/" + partial[0]).size(), content.size());
    EXPECT_TRUE(CAtomicFile::isTemporaryName(partial[0])) << partial[0] << ": found by the folder clean-up";
}

// A write the driver refuses as busy is sent again; a BLOB command answered 101
// (busy) outside a listing fails at once with 6 and changes nothing.
TEST(ChanE2E, BusyWriteAndBusyBlobCommand)
{
    WYN_RUN_IN_TEST_HOST();
    Controller nimo;
    ASSERT_TRUE(nimo.start({}));
    Module module;
    VESK::Channel ch(0);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "tmp", "busy", nullptr, nullptr), 0);
    ASSERT_EQ(Nimo::BLOB::Write(&ch, "tmp", "busy", "first", 5, nullptr, nullptr), 0);

    // The caller sees only success: the three refusals are absorbed below Write.
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"BusyWrites", 3}}));
    EXPECT_EQ(Nimo::BLOB::Write(&ch, "tmp", "busy", "second", 6, nullptr, nullptr), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "busy", back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), "second");

    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"BlobBusy", 1}}));
    EXPECT_EQ(Nimo::BLOB::Write(&ch, "tmp", "busy", "third", 5, nullptr, nullptr), 6);
    // Set again so that the read meets its own busy answer, separate from the write's.
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{{"BlobBusy", 1}}));
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "tmp", "busy", back, nullptr, nullptr), 6);
    ASSERT_TRUE(nimo.sim.setFaults(QJsonObject{}));
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "tmp", "busy", back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), "second") << "the busy write changed nothing";
}
