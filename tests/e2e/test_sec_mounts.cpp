// A file system another account mounted is never one of root's folders: a user who may mount FUSE
// file systems for others (a host whose /etc/fuse.conf allows it) mounts one of her own over a
// folder she owns in /tmp with the FUSE library's "uid=0,gid=0,umask=022", so every entry of it
// shows root's, 0755, though she alone decides what it holds. The installed wyn in a test host
// against nimo-sim must take it for a staging folder or an export folder on no road.
#include "test_registration_util.h"

#include <QJsonDocument>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
const std::string kAsAlice = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
const char kMainPage[] = "/redfish/v1/Systems/1/cvnwyn";
// Her mount point, a folder of hers in the sticky /tmp.
const char kHerMount[] = "/tmp/m";

class CMountHost : public CRegistrationHost
{
public:
    std::string stagingSetting()
    {
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(host.readFile("/etc/config/wyn/CWYNData.json")))
            .object()["StagingDirectory"]
            .toString()
            .toStdString();
    }
    // Another controller client names the folder on the agent's main page.
    bool pageNames(const std::string& folder)
    {
        if (resource(kMainPage).isEmpty())
            wyn({"-status"});
        const std::string patched =
            otherClient("PATCH", kMainPage, "{\"StagingDirectory\":\"" + folder + "\"}");
        if (patched != "200")
        {
            ADD_FAILURE() << "the page's PATCH met " << patched;
            return false;
        }
        const CTestHost::Result r = wyn({"-status"});
        if (r.exitCode != 0 || stagingSetting() != folder)
        {
            ADD_FAILURE() << r.describe() << " record: " << stagingSetting();
            return false;
        }
        return true;
    }
    // The host lets users mount FUSE file systems for others (the device bound in this host only).
    bool usersMayMount()
    {
        return host
            .shell("mknod -m 666 /tmp/fuse-dev c 10 229 && mount --bind /tmp/fuse-dev /dev/fuse && "
                   "echo user_allow_other > /etc/fuse.conf")
            .ok();
    }
    // Her FAT image, made by her, holding an engine and a log script that leave a tell-tale, and
    // the agent's owner mark; mounted by her over /tmp/m, shown as root's.
    CTestHost::Result herMountPosingAsRoots()
    {
        // Each program leaves /tmp/ran-<its name> holding the uid it ran as.
        auto tellTale = [](const std::string& path)
        {
            const std::string name = path.substr(path.rfind('/') + 1);
            return "printf '#!/bin/sh\\nid -u > /tmp/ran-" + name + "\\n' > " + path + "; ";
        };
        const std::string steps = "set -e; cd /tmp; mkdir m tree tree/x64; " +
                                  tellTale("tree/x64/cvntarq_bin_x64") + tellTale("tree/x64/tarq_bin_x64") +
                                  tellTale("tree/gatherlogs.sh") +
                                  "echo mine > tree/.wyn-owned; mkfs.fat -C /tmp/hers.img 4096 >/dev/null; "
                                  "mmd -i hers.img ::/x64; mcopy -i hers.img tree/x64/cvntarq_bin_x64 "
                                  "tree/x64/tarq_bin_x64 ::/x64/; "
                                  "mcopy -i hers.img tree/gatherlogs.sh tree/.wyn-owned ::/; "
                                  "fusefat -o rw+,allow_other,uid=0,gid=0,umask=022 /tmp/hers.img /tmp/m";
        return host.shell(kAsAlice + "sh -c \"" + steps + "\"");
    }
};
} // namespace

// Her mount over /tmp/m shows root's owner and mode 0755 on every entry; the chain takes it for a
// folder of root's. A page names it as the staging folder; -verify with SaveLogs on (the deployment
// waiting for its verification) must run neither her engine nor her log script as root.
TEST(SecMounts, AUsersMountShownAsRootsRunsNothingOfHers)
{
    WYN_REQUIRE_TEST_HOST();
    CMountHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"LastBootUptime", "20000101000000"}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "InstalledPendingReboot"},
                              {"EnableNimoQueuedUpdates", false},
                              {"SaveLogs", true}}));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.usersMayMount());
    const CTestHost::Result mounted = h.herMountPosingAsRoots();
    ASSERT_TRUE(mounted.ok()) << mounted.describe();
    // What root sees there: her mount, shown as root's, 0755.
    const CTestHost::Result seen = h.host.shell("stat -c '%u %a %n' /tmp/m");
    ASSERT_EQ(seen.out, "0 755 /tmp/m\n");
    ASSERT_TRUE(h.pageNames(kHerMount)) << h.runLogs();

    const CTestHost::Result r = h.wyn({"-verify"});
    for (const char* program : {"cvntarq_bin_x64", "tarq_bin_x64", "gatherlogs.sh"})
        EXPECT_FALSE(h.host.exists(std::string("/tmp/ran-") + program))
            << program << " of hers ran as uid " << h.host.readFile(std::string("/tmp/ran-") + program)
            << r.describe() << h.runLogs();
    EXPECT_NE(h.runLogs().find("that uid 1000 mounted"), std::string::npos) << h.runLogs();
    h.host.shell("umount /tmp/m; umount /dev/fuse");
}

// The same mount of hers, empty: an administrator who sets it (or a folder in it) as the staging
// folder must be refused, and root must write nothing into her file system (no owner mark, no
// staged file). A table: shown as root's 0755 (uid=0,gid=0,umask=022), as fusefat shows any image
// by default (root's, 0700: FAT has no owners), an empty folder "SUB" inside her mount (the mount on the
// way, not at the end), and shown as hers (uid=1000: the control, refused).
TEST(SecMounts, AUsersEmptyMountIsNeverTakenOver)
{
    WYN_REQUIRE_TEST_HOST();
    const struct
    {
        const char* options;
        const char* folder;
        const char* what;
    } cases[] = {{"rw+,allow_other,uid=0,gid=0,umask=022", "/tmp/m", "shown as root's, 0755"},
                 {"rw+,allow_other", "/tmp/m", "fusefat's default: root's, 0700"},
                 {"rw+,allow_other,uid=0,gid=0,umask=022", "/tmp/m/SUB", "a folder inside her mount"},
                 {"rw+,allow_other,uid=1000,gid=1000,umask=022", "/tmp/m", "shown as hers (control)"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CMountHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.startSim(true));
        ASSERT_TRUE(h.usersMayMount());
        const CTestHost::Result mounted =
            h.host.shell(kAsAlice +
                         "sh -c 'set -e; mkdir /tmp/m; mkfs.fat -C /tmp/hers.img 4096 >/dev/null; "
                         "fusefat -o " +
                         c.options + " /tmp/hers.img /tmp/m'");
        const bool below = std::string(c.folder) != "/tmp/m";
        ASSERT_TRUE(!below || h.host.shell(kAsAlice + "mkdir " + c.folder).ok());
        ASSERT_TRUE(mounted.ok()) << mounted.describe();

        const CTestHost::Result r = h.wyn({"-set", std::string("stagingdirectory=") + c.folder});
        const CTestHost::Result inside = h.host.shell("cd /tmp/m && find . -mindepth 1 | sort");
        EXPECT_NE(r.exitCode, 0) << "her mount was taken as the staging folder: " << r.describe();
        EXPECT_NE(r.out.find(below || std::string(c.options).find("uid=1000") == std::string::npos
                                 ? "that uid 1000 mounted"
                                 : "owned by uid 1000"),
                  std::string::npos)
            << r.describe();
        EXPECT_EQ(inside.out, below ? "./SUB\n" : "") << "root wrote into her file system: " << inside.out;
        EXPECT_NE(h.stagingSetting(), c.folder);
        h.host.shell("umount /tmp/m; umount /dev/fuse");
    }
}

// The export's folder is reached from "/" through root's folders alone: her mount over /tmp/m,
// shown as root's, must not be one of them. "-exportconfig /tmp/m/export.dat" (and a file in a
// folder inside the mount) must be refused for that reason and write nothing into her file system
// (fusefat lacking a call the writer makes: "Unable to create /tmp/m/export.dat
// file: Function not implemented") was once the only reason it was refused.
TEST(SecMounts, ExportNeverLandsInAUsersMount)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* target : {"/tmp/m/export.dat", "/tmp/m/SUB/export.dat"})
    {
        SCOPED_TRACE(target);
        CMountHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.startSim(true));
        ASSERT_TRUE(h.usersMayMount());
        const CTestHost::Result mounted =
            h.host.shell(kAsAlice + "sh -c 'set -e; mkdir /tmp/m; mkfs.fat -C /tmp/hers.img 4096 >/dev/null; "
                                    "mmd -i /tmp/hers.img ::/SUB; "
                                    "fusefat -o rw+,allow_other,uid=0,gid=0,umask=022 /tmp/hers.img /tmp/m'");
        ASSERT_TRUE(mounted.ok()) << mounted.describe();
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);

        const CTestHost::Result r = h.wyn({"-exportconfig", target});
        const CTestHost::Result inside = h.host.shell("cd /tmp/m && find . -mindepth 1 | sort");
        EXPECT_NE(r.exitCode, 0) << "the export went into her file system: " << r.describe();
        EXPECT_NE(r.out.find("that uid 1000 mounted"), std::string::npos) << r.describe();
        EXPECT_EQ(inside.out, "./SUB\n") << "root wrote into her file system: " << inside.out;
        h.host.shell("umount /tmp/m; umount /dev/fuse");
    }
}
