// The agent's work folder and its exports against a local user who is not
// root, through the installed wyn in a test host: uid 1000 races the first
// run's /var/tmp/wyn (a folder of hers with a link inside, the folder itself
// a link, and a loop that makes both again and again), and prepares the
// target of an export (her 0666 file, her link to root's file).
#include "test_registration_util.h"

#include <csignal>

namespace
{
const std::vector<std::string> kAsUser = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};

// What stands at a path: "<uid> <mode> <type>", empty when nothing does.
std::string statOf(CInstalledWyn& h, const std::string& path)
{
    return h.shell("stat -c '%u %a %F' " + path + " 2>/dev/null").out;
}

// The racer: uid 1000 makes /var/tmp/wyn hers (or her link) and plants a
// link to the target inside, again and again.
std::string racer(bool folderIsALink)
{
    return std::string("import os\n"
                       "os.umask(0)\n"
                       "for i in range(100000000):\n") +
           (folderIsALink ? "    try: os.symlink('/srv/victim', '/var/tmp/wyn')\n"
                            "    except OSError: pass\n"
                          : "    try: os.mkdir('/var/tmp/wyn', 0o777)\n"
                            "    except OSError: pass\n"
                            "    try: os.symlink('/etc/wyn-att-owned', '/var/tmp/wyn/wyn_1.log')\n"
                            "    except OSError: pass\n");
}
} // namespace

// Each first run of "wyn -version" meets her folder (or link) at
// /var/tmp/wyn: root sets it aside, makes its own, names what it set aside in
// the run log, and neither makes a file through her link nor changes the mode
// of the folder it leads to.
TEST(SecWorkFolder, FirstRunRacedByAUserNeverSteersRoot)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.host.makeDir("/srv/victim", 0755));
    ASSERT_TRUE(h.host.writeFile("/tmp/race-folder.py", racer(false)));
    ASSERT_TRUE(h.host.writeFile("/tmp/race-link.py", racer(true)));

    const struct
    {
        const char* script;
        const char* hers; // what she makes, as statOf() shows it, before the run starts;
                          // nullptr: the run starts at once, racing her loop from the first step
        const char* why;  // the set-aside sentence's reason
    } variants[] = {
        {"/tmp/race-folder.py", "1000 777 directory", "is owned by uid 1000, not by root"},
        {"/tmp/race-link.py", "1000 777 symbolic link", "is a link"},
        {"/tmp/race-folder.py", nullptr, nullptr},
        {"/tmp/race-link.py", nullptr, nullptr},
    };
    for (const auto& v : variants)
    {
        for (int run = 0; run < (v.hers ? 4 : 12); ++run)
        {
            ASSERT_TRUE(h.shell("rm -rf /var/tmp/wyn /var/tmp/wyn.set-aside-*").ok());
            std::vector<std::string> argv = kAsUser;
            argv.insert(argv.end(), {"python3", v.script});
            const int race = h.host.start(argv);
            ASSERT_GT(race, 0) << h.host.lastError();
            // Her folder stands there before root's first run, and her loop goes on during it.
            if (v.hers)
            {
                ASSERT_TRUE(
                    waitFor([&] { return statOf(h, "/var/tmp/wyn") == std::string(v.hers) + "\n"; }, 60000))
                    << v.script << " " << statOf(h, "/var/tmp/wyn");
            }
            const CTestHost::Result r = h.wyn({"-version"});
            const std::string work = statOf(h, "/var/tmp/wyn");
            const std::string log = h.shell("stat -c '%u %a %F' /var/tmp/wyn/wyn_1.log").out;
            h.host.signal(race, SIGKILL);
            h.host.wait(race, 60000);
            EXPECT_EQ(r.exitCode, 0) << v.script << r.describe();
            EXPECT_EQ(work, "0 700 directory\n") << v.script << " run " << run;
            EXPECT_EQ(log, "0 600 regular file\n") << v.script << " run " << run;
            EXPECT_FALSE(h.host.exists("/etc/wyn-att-owned")) << v.script << " run " << run;
            EXPECT_EQ(statOf(h, "/srv/victim"), "0 755 directory\n") << v.script << " run " << run;
            EXPECT_EQ(h.shell("ls -A /srv/victim").out, "") << v.script << " run " << run;
            if (!v.why)
                continue;
            EXPECT_TRUE(h.logsHave(std::string("The folder /var/tmp/wyn ") + v.why +
                                   "; it was set aside as "
                                   "/var/tmp/wyn.set-aside-"))
                << v.script << " run " << run << h.logs();
            EXPECT_NE(h.shell("ls -d /var/tmp/wyn.set-aside-*").out, "") << v.script;
        }
    }

    // A run that finds root's own folder keeps it and its logs.
    ASSERT_TRUE(h.shell("rm -rf /var/tmp/wyn /var/tmp/wyn.set-aside-*").ok());
    ASSERT_EQ(h.wyn({"-version"}).exitCode, 0);
    ASSERT_EQ(h.wyn({"-version"}).exitCode, 0);
    EXPECT_EQ(h.shell("ls -d /var/tmp/wyn.set-aside-* 2>/dev/null").out, "");
    EXPECT_TRUE(h.host.exists("/var/tmp/wyn/wyn_1.log"));
}

// An export onto a file another account made (0666) or onto her link to a
// file of root's: the export is a new file of root's with the agent's own
// mode in the link's place, and what the link led to is untouched.
TEST(SecWorkFolder, ExportOntoAUsersFileOrLinkIsRootsOwn)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.host.writeFile("/etc/wyn-victim.cfg", "root's\n"));
    ASSERT_TRUE(h.shell("chmod 0640 /etc/wyn-victim.cfg").ok());
    std::vector<std::string> prepare = kAsUser;
    prepare.insert(prepare.end(),
                   {"sh", "-c",
                    "umask 0; echo hers > /tmp/wyn-export.cfg && chmod 0666 /tmp/wyn-export.cfg && "
                    "ln -s /etc/wyn-victim.cfg /tmp/wyn-export-link.cfg"});
    const int made = h.host.start(prepare);
    ASSERT_GT(made, 0);
    ASSERT_EQ(h.host.wait(made, 60000).exitCode, 0);

    for (const std::string target : {"/tmp/wyn-export.cfg", "/tmp/wyn-export-link.cfg"})
    {
        const CTestHost::Result r = h.wyn({"-exportconfig", target});
        EXPECT_EQ(r.exitCode, 0) << target << r.describe();
        EXPECT_EQ(statOf(h, target), "0 644 regular file\n") << target;
        EXPECT_NE(h.host.readFile(target).find("[<"), std::string::npos) << target;
    }
    EXPECT_EQ(h.host.readFile("/etc/wyn-victim.cfg"), "root's\n");
    EXPECT_EQ(statOf(h, "/etc/wyn-victim.cfg"), "0 640 regular file\n");
}

// An export below a folder of uid 1000's with her link inside it, or through
// her link in /tmp: refused, naming the folder at fault; nothing of root's is
// made or replaced where her links lead.
TEST(SecWorkFolder, ExportBelowAUsersFolderOrThroughHerLinkIsRefused)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.shell("mkdir -p /srv/victim /srv/victim2 && echo root\\'s > /srv/victim/wyn.cfg").ok());
    const std::string before = h.host.readFile("/srv/victim/wyn.cfg");
    std::vector<std::string> prepare = kAsUser;
    prepare.insert(prepare.end(), {"sh", "-c",
                                   "mkdir -m 0755 /tmp/share2 && ln -s /srv/victim2 /tmp/share2/sub && "
                                   "ln -s /srv/victim /tmp/share"});
    const int made = h.host.start(prepare);
    ASSERT_GT(made, 0);
    ASSERT_EQ(h.host.wait(made, 60000).exitCode, 0);

    const struct
    {
        const char* target;
        const char* reason; // naming the folder at fault
    } cases[] = {
        {"/tmp/share2/sub/wyn.cfg", "the folder /tmp/share2 on the way is owned by uid 1000, not by root"},
        {"/tmp/share2/wyn.cfg", "/tmp/share2"},
        {"/tmp/share2/wyn.cfg", "it is owned by uid 1000, not by root"},
        {"/tmp/share/wyn.cfg", "/tmp/share"},
        {"/tmp/share/wyn.cfg", "it is a link"},
        {"/tmp/share/new/wyn.cfg", "the folder /tmp/share on the way is a link"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const CTestHost::Result r = h.wyn({"-exportconfig", c.target});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << r.describe();
    }
    EXPECT_EQ(h.host.readFile("/srv/victim/wyn.cfg"), before);
    EXPECT_EQ(h.shell("ls -A /srv/victim2 /srv/victim").out, "/srv/victim:\nwyn.cfg\n\n/srv/victim2:\n");
    EXPECT_EQ(h.shell("ls -A /tmp/share2").out, "sub\n") << "nothing made in her folder";

    // Below root's own folder in /tmp the export is made as before.
    const CTestHost::Result ok = h.wyn({"-exportconfig", "/tmp/rootsown/deeper/wyn.cfg"});
    EXPECT_EQ(ok.exitCode, 0) << ok.describe();
    EXPECT_EQ(statOf(h, "/tmp/rootsown/deeper"), "0 755 directory\n");
    EXPECT_EQ(statOf(h, "/tmp/rootsown/deeper/wyn.cfg"), "0 644 regular file\n");
}
