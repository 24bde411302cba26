// Credentials: the scrambler, credentials files, command lines and the loaded form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "Credentials.h"
#include "HeapUtil.h"
#include "Init.h"
#include "PublicKey.h"
#include "base64.h"
#include "obscure.h"
#include "test_chan_fakenimo.h"

namespace
{

// Owns one mkdtemp directory for the length of a test. The destructor removes it with everything
// in it, so a path returned by file() is good only while the object lives.
struct TempDir
{
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/chancredXXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name, const std::string& content) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p) << content;
        return p;
    }
};

// Copies the decoded text into a string, so that the checks compare by value and the buffer can be
// freed here. A failed decode becomes "<null>", which turns failure into an ordinary comparison.
std::string decode(const char* text)
{
    char* d = DecodeCredentialData(text);
    std::string s = d ? d : "<null>";
    FreeCredentialDataBuffer(d);
    return s;
}

TEST(ChanScrambler, RoundTripsWithARandomKey)
{
    char* a = EncodeCredentialData("p@ssw0rd");
    char* b = EncodeCredentialData("p@ssw0rd");
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a, b);
    // 16 bytes make six groups of three, the last one padded, and each group takes four
    // characters: 6 * 4 = 24.
    EXPECT_EQ(std::strlen(a), 24u) << "Base64 of 8 + 8 bytes";
    EXPECT_EQ(decode(a), "p@ssw0rd");
    EXPECT_EQ(decode(b), "p@ssw0rd");

    std::size_t n = 0;
    unsigned char* raw = Base64Decode(a, std::strlen(a), &n);
    // Only one bit changes, and the bytes are encoded again, so the text is still well-formed
    // Base64 of the old length. What rejects it has to be the scrambler's own check.
    raw[2] ^= 0x01;
    char* changed = Base64Encode(raw, n, nullptr);
    EXPECT_EQ(decode(changed), "<null>") << "a changed byte fails the check";
    ufree(raw);
    ufree(changed);
    EXPECT_EQ(decode("YWJj"), "<null>") << "shorter than 8 bytes";
    EXPECT_EQ(EncodeCredentialData(""), nullptr);
    FreeCredentialDataBuffer(a);
    FreeCredentialDataBuffer(b);
}

TEST(ChanCredentialFile, LoadAndSave)
{
    TempDir dir;
    char *u = EncodeCredentialData("root"), *p = EncodeCredentialData("pw");
    // One file covers the loose forms the reader must accept: both comment marks, leading blanks,
    // spaces around the equals sign, upper-case key and value, an unknown key, and the password
    // ahead of the user.
    std::string encoded = dir.file("enc", std::string("; comment\n  # another\npassword = ") + p +
                                              "\nCREDFMT=ENCODED\nbogus=1\nuser=" + u + "\n");
    // The file already holds copies of both texts, so they can go before the load.
    FreeCredentialDataBuffer(u);
    FreeCredentialDataBuffer(p);
    CVNSRV_CREDENTIALS c;
    ASSERT_EQ(LoadCredentialsFromFile(&c, encoded.c_str()), 0);
    EXPECT_EQ(c.Type, CVNSRV_CRED_USER_PASSWORD_ENCODED);
    EXPECT_EQ(decode(c.UserName), "root");
    EXPECT_EQ(decode(c.Password), "pw");

    std::string saved = dir.path + "/saved";
    // This record holds clear text, yet the saved file must say credfmt=encoded: saving scrambles
    // the values itself.
    CVNSRV_CREDENTIALS plain;
    plain.Type = CVNSRV_CRED_USER_PASSWORD;
    plain.UserName = ustrdup("admin");
    plain.Password = ustrdup("s3cret");
    ASSERT_EQ(SaveCredentialsToFile(&plain, saved.c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // The mask drops the file-type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(saved);
    std::string l1, l2, l3, l4;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    EXPECT_EQ(l1, "# Management processor credentials");
    EXPECT_EQ(l2, "credfmt=encoded");
    // Only the key name is compared, because the scrambled value differs on each save.
    EXPECT_EQ(l3.substr(0, 5), "user=");
    // "password=" is nine characters long, so the value starts at index 9.
    EXPECT_EQ(decode(l4.substr(9).c_str()), "s3cret");
    CVNSRV_CREDENTIALS back;
    ASSERT_EQ(LoadCredentialsFromFile(&back, saved.c_str()), 0);
    EXPECT_EQ(decode(back.UserName), "admin");

    CVNSRV_CREDENTIALS missing;
    EXPECT_EQ(LoadCredentialsFromFile(&missing, dir.file("nopw", "user=x\n").c_str()), -16);
    // The file did name a user, but a load that fails for want of a password must not leave half a
    // record behind.
    EXPECT_EQ(missing.Type, 0);
    EXPECT_EQ(missing.UserName, nullptr);
    EXPECT_EQ(LoadCredentialsFromFile(&back, (dir.path + "/absent").c_str()), -1);
    EXPECT_EQ(decode(back.UserName), "admin") << "an unreadable file leaves the record";
    CVNSRV_CREDENTIALS token;
    token.Type = CVNSRV_CRED_SESSION_TOKEN;
    EXPECT_EQ(SaveCredentialsToFile(&token, saved.c_str()), -16);

    FreeLoadedCredentials(&c);
    FreeLoadedCredentials(&back);
    // These texts were made with ustrdup in this test, so they go back through ufree one by one.
    ufree(plain.UserName);
    ufree(plain.Password);
}

// Builds a writable argument list, since the parser overwrites the strings it is given. The
// pointers lead into storage, so storage must be complete before they are collected and must not
// grow afterwards.
struct Args
{
    std::vector<std::string> storage;
    std::vector<char*> argv;
    explicit Args(std::initializer_list<const char*> list)
    {
        storage.assign(list.begin(), list.end());
        for (auto& s : storage)
            argv.push_back(s.data());
    }
};

TEST(ChanCommandLine, SwitchesAreTakenOutAndHidden)
{
    Args a{"prog", "-user", "a", "--PW", "b", "other"};
    int argc = (int)a.argv.size();
    char** argv = a.argv.data();
    CVNSRV_CREDENTIALS c;
    // Both addresses are passed because the parser changes both: six arguments go in, two switches
    // with their values are taken out, and two remain.
    ASSERT_EQ(ParseCredentialsOnCmdLine(&c, &argc, &argv, 0), 0);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "other");
    EXPECT_EQ(c.Type, CVNSRV_CRED_USER_PASSWORD);
    EXPECT_STREQ(c.UserName, "a");
    EXPECT_STREQ(c.Password, "b");
    // Indexes 2 and 4 were the values "a" and "b". The parser overwrites them in the caller's own
    // strings, so they no longer show there.
    EXPECT_EQ(a.storage[2], "X");
    EXPECT_EQ(a.storage[4], "X");
    // argv now points at a list the parser allocated, not at the vector's array, so it is the
    // caller's to free.
    ufree(argv);
    FreeLoadedCredentials(&c);

    Args b{"prog", "-user", "a", "--PW", "b"};
    argc = (int)b.argv.size();
    argv = b.argv.data();
    // With this flag "-user" counts as an ordinary argument and stays along with its "a". Only the
    // double-dash pair is removed, which leaves three.
    ASSERT_EQ(ParseCredentialsOnCmdLine(&c, &argc, &argv, CRED_FLAG_NO_SINGLE_DASH), 0);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[1], "-user");
    EXPECT_STREQ(argv[2], "a");
    EXPECT_EQ(c.UserName, nullptr);
    ufree(argv);
    FreeLoadedCredentials(&c);
}

// The type column is compared only where the result is 0. The two tokens sit on either side of the
// length limit: 96 characters pass, 97 give -2.
TEST(ChanCommandLine, Conflicts)
{
    std::string token96(96, 't'), token97(97, 't');
    struct Case
    {
        std::vector<const char*> args;
        int result;
        int type;
    } cases[] = {
        {{"--user", "a", "--cert", "c.pem"}, -15, 0},
        {{"--cert", "c.pem"}, -15, 0},
        {{"--pfx", "p.pfx", "--kp", "pw"}, 0, CVNSRV_CRED_CERTIFICATE},
        {{"--enc", "--user", "a", "--pw", "b"}, 0, CVNSRV_CRED_USER_PASSWORD_ENCODED},
        {{"--credfmt", "encoded", "--credfmt", "plain"}, -15, 0},
        {{"--credfmt", "odd"}, -2, 0},
        {{"--st", token96.c_str()}, 0, CVNSRV_CRED_SESSION_TOKEN},
        {{"--st", token97.c_str()}, -2, 0},
        {{"--user"}, -14, 0},
        {{"--nosec", "--user", "a"}, -15, 0},
    };
    for (const Case& c : cases)
    {
        // Each row gets fresh copies, as the parser may write into them, and the pointers are
        // taken once the vector has stopped growing.
        std::vector<std::string> storage{"prog"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        int argc = (int)argv.size();
        char** pargv = argv.data();
        CVNSRV_CREDENTIALS record;
        int rc = ParseCredentialsOnCmdLine(&record, &argc, &pargv, 0);
        EXPECT_EQ(rc, c.result) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        if (rc == 0)
        {
            EXPECT_EQ(record.Type, c.type);
            if (record.Type == CVNSRV_CRED_CERTIFICATE)
            { // texts the caller owns now
                ufree(record.PfxFile);
                FreeCredentialDataBuffer(record.KeyPassword);
            }
            FreeLoadedCredentials(&record);
            ufree(pargv);
        }
        else
        {
            EXPECT_EQ(pargv, argv.data()) << "a failed parse keeps the argument list";
        }
    }
}

TEST(ChanProcessCredentials, LoadedForms)
{
    ASSERT_EQ(cvnsrv::crypto::Initialize(), 0);
    CVNSRV_CREDENTIALS in, out;
    in.Type = CVNSRV_CRED_USER_PASSWORD;
    // The casts let the record point at literals, so this input record must not be handed to
    // FreeLoadedCredentials.
    in.UserName = const_cast<char*>("u");
    in.Password = const_cast<char*>("p");
    ASSERT_EQ(ProcessCredentials(&in, &out), 0);
    EXPECT_EQ(out.Type, CVNSRV_CRED_USER_PASSWORD_ENCODED);
    EXPECT_EQ(decode(out.UserName), "u") << "kept scrambled";
    FreeLoadedCredentials(&out);
    // Freeing also resets the type, which lets the same record serve as the next output.
    EXPECT_EQ(out.Type, 0);

    in.Password = nullptr;
    EXPECT_EQ(ProcessCredentials(&in, &out), -2);

    // Pairs of type and expected result, tried with the other fields left at their defaults. Types
    // 0 and 1 need no data; 42 is no known type and gives -2 instead of -4.
    const std::pair<int, int> simple[] = {{0, 0}, {1, 0}, {2, -4}, {3, -4}, {7, -4}, {42, -2}};
    for (auto [type, result] : simple)
    {
        CVNSRV_CREDENTIALS r;
        r.Type = type;
        EXPECT_EQ(ProcessCredentials(&r, &out), result) << type;
        FreeLoadedCredentials(&out);
    }

    CVNSRV_CREDENTIALS named;
    named.Type = CVNSRV_CRED_CERTIFICATE;
    named.CertificateName = const_cast<char*>("My Cert");
    EXPECT_EQ(ProcessCredentials(&named, &out), -4);

    TempDir dir;
    chantest::Identity id = chantest::Identity::make("rsa2048", "client");
    CVNSRV_CREDENTIALS cert;
    cert.Type = CVNSRV_CRED_CERTIFICATE;
    std::string certFile = dir.file("c.pem", id.pem()), keyFile = dir.file("k.pem", id.keyPem());
    cert.CertificateFile = const_cast<char*>(certFile.c_str());
    cert.PrivateKeyFile = const_cast<char*>(keyFile.c_str());
    ASSERT_EQ(ProcessCredentials(&cert, &out), 0);
    EXPECT_EQ(out.Type, CVNSRV_CRED_PUBLIC_KEY);
    ASSERT_NE(out.KeyContext, nullptr);
    EXPECT_TRUE(out.KeyContext->HasPrivateKey());
    EXPECT_EQ(out.Borrowed, 0u);
    FreeLoadedCredentials(&out);

    chantest::Identity other = chantest::Identity::make("rsa2048", "x");
    std::string wrongKey = dir.file("w.pem", other.keyPem());
    // The key text is on disk by now, so the OpenSSL objects are no longer needed.
    other.release();
    cert.PrivateKeyFile = const_cast<char*>(wrongKey.c_str());
    EXPECT_EQ(ProcessCredentials(&cert, &out), -8) << "a key of another certificate";
    // The certificate itself was readable, but the mismatch must leave the output empty.
    EXPECT_EQ(out.Type, 0);
    id.release();
}

} // namespace
