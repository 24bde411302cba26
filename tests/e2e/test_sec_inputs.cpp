// Outside input that the installed wyn must refuse or log safely, in a test
// host against nimo-sim: a configuration file with a NUL byte, a controller
// login too long to use, passwords typed with blanks, quotes and "=", and
// command-line values with control characters.
#include "test_registration_util.h"

#include <QByteArray>

namespace
{
class CInputHost : public CRegistrationHost
{
public:
    bool prepare() { return install() && seedMode("ondemand") && startSim(); }
};
} // namespace

TEST(SecInputs, OverlongLoginFails)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.prepare());
    CTestHost::Result r =
        h.wyn({"-set", "nimousername=" + std::string(120000, 'u'), "nimopassword=nimo-admin-pass"});
    std::cerr << r.describe() << "\n" << h.runLogs().substr(0, 20000);
    EXPECT_EQ(r.exitCode, 1);
}
