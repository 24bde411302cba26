// The certificate store of ValidateCertificate: built once and kept while the
// CA files stay as they were, built again when a CA file's modification time
// changes, when one appears or goes away, or when the default locations are
// switched. With the default locations on, a certificate of a CA file is
// taken without them and any other still meets the whole set.
#include <gtest/gtest.h>

#include "PublicKey.h"
#include "test_chan_fakenimo.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace cvnsrv::crypto;
using chantest::Identity;

namespace
{

struct TrustStoreTest : ::testing::Test
{
    static void SetUpTestSuite() { ASSERT_EQ(Initialize(), 0) << "OpenSSL must load at run time"; }

    void SetUp() override
    {
        ASSERT_TRUE(::mkdtemp(dir));
        nimoCa = std::string(dir) + "/nimo-ca.pem";
        bmcCa = std::string(dir) + "/bmc-ca.pem";
        detail::SetCaFiles(nimoCa.c_str(), bmcCa.c_str());
        detail::SetUseDefaultCaPaths(false);
    }
    void TearDown() override
    {
        detail::SetCaFiles(nullptr, nullptr);
        detail::SetUseDefaultCaPaths(true);
        ::unlink(nimoCa.c_str());
        ::unlink(bmcCa.c_str());
        ::rmdir(dir);
    }

    // Writes the file and gives it this modification time (seconds).
    static void writeCa(const std::string& path, const std::string& pem, time_t mtime)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(pem.c_str(), f);
        std::fclose(f);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    static int validate(const Identity& leaf)
    {
        PublicKeyContext context;
        EXPECT_EQ(context.ImportCertificate(leaf.der.data(), leaf.der.size(), Encoding::DER), 0);
        return context.ValidateCertificate();
    }

    char dir[32] = "/tmp/chantrustXXXXXX";
    std::string nimoCa, bmcCa;
};

TEST_F(TrustStoreTest, KeptWhileTheFilesStayAndRebuiltWhenOneChanges)
{
    Identity caA = Identity::make("rsa2048", "CA A", nullptr, nullptr, true);
    Identity caB = Identity::make("rsa2048", "CA B", nullptr, nullptr, true);
    Identity leafA = Identity::make("rsa2048", "nimo", nullptr, &caA);
    Identity leafB = Identity::make("rsa2048", "nimo", nullptr, &caB);

    writeCa(nimoCa, caA.pem(), 1000000);
    EXPECT_EQ(validate(leafA), 0);
    EXPECT_EQ(validate(leafB), -27);

    // New contents under the same modification time: the store built from
    // the first contents is still the one in use (it is not read again).
    writeCa(nimoCa, caB.pem(), 1000000);
    EXPECT_EQ(validate(leafA), 0);
    EXPECT_EQ(validate(leafB), -27);

    // A changed modification time is picked up.
    writeCa(nimoCa, caB.pem(), 1000060);
    EXPECT_EQ(validate(leafA), -27);
    EXPECT_EQ(validate(leafB), 0);

    // A second CA file appearing, and the first going away.
    writeCa(bmcCa, caA.pem(), 1000000);
    EXPECT_EQ(validate(leafA), 0);
    EXPECT_EQ(validate(leafB), 0);
    ::unlink(nimoCa.c_str());
    EXPECT_EQ(validate(leafA), 0);
    EXPECT_EQ(validate(leafB), -27);

    // Other CA files altogether (the test seam) make another store.
    detail::SetCaFiles((std::string(dir) + "/missing.pem").c_str(), nullptr);
    EXPECT_EQ(validate(leafA), -27);

    for (Identity* i : {&caA, &caB, &leafA, &leafB})
        i->release();
}

// The default locations on, as in the agent: the CA files' certificates are
// taken, a change of a CA file is still seen, and a certificate of no known
// CA is refused after the check against the whole set.
TEST_F(TrustStoreTest, WithTheDefaultLocationsTheCaFilesStillDecide)
{
    detail::SetUseDefaultCaPaths(true);
    Identity caA = Identity::make("rsa2048", "CA A", nullptr, nullptr, true);
    Identity caB = Identity::make("rsa2048", "CA B", nullptr, nullptr, true);
    Identity leafA = Identity::make("rsa2048", "nimo", nullptr, &caA);
    Identity leafB = Identity::make("rsa2048", "nimo", nullptr, &caB);

    writeCa(nimoCa, caA.pem(), 1000000);
    EXPECT_EQ(validate(leafA), 0);
    EXPECT_EQ(validate(leafB), -27);
    EXPECT_EQ(validate(leafA), 0);

    writeCa(nimoCa, caB.pem(), 1000060);
    EXPECT_EQ(validate(leafA), -27);
    EXPECT_EQ(validate(leafB), 0);

    ::unlink(nimoCa.c_str());
    EXPECT_EQ(validate(leafA), -27);
    EXPECT_EQ(validate(leafB), -27);

    for (Identity* i : {&caA, &caB, &leafA, &leafB})
        i->release();
}

} // namespace
