// Component verification and the trusted signing keys against Debian's real rpm, rpmbuild, rpmsign,
// gpg, sha512sum and tar, inside test hosts (the rpm database and "/opt/wyn/" are the host's own).

#include "securityutilitylinux.h"
#include "test_sec_util.h"
#include "testhost.h"

#include <functional>
#include <iostream>

namespace
{

const QString kKeyList = "/opt/wyn/.GPGimportkeys";

// The test host installs an rpm stand-in for the agent's version query; these tests need the real one.
void useRealRpm()
{
    const QString real = "/usr/lib/wyn-sim/real/rpm";
    ASSERT_TRUE(QFileInfo::exists(real)) << "Debian's rpm is not installed (scripts/setup)";
    // The stand-in sits in every folder of the PATH; the real program goes back to /usr/bin only.
    for (const char* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"})
    {
        const QString path = QString(folder) + "/rpm";
        if (secRead(path).contains("# wyn-sim stand-in"))
            QFile::remove(path);
    }
    if (!QFileInfo::exists("/usr/bin/rpm"))
    {
        ASSERT_TRUE(QFile::copy(real, "/usr/bin/rpm"));
    }
    QFile::setPermissions("/usr/bin/rpm", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
    CGlobal::g_tmpDir = QDir("/var/tmp/wyn");
    QDir().mkpath("/var/tmp/wyn");
    QDir().mkpath("/opt/wyn");
}

CSecRun rpm(const QStringList& args)
{
    const CSecRun r = secRun("rpm", args);
    if (r.exitCode != 0)
        std::cerr << "rpm " << args.join(' ').toStdString() << ": " << r.out.toStdString()
                  << r.err.toStdString();
    return r;
}

// A GnuPG home the test may write to, with the maker keys of the build's resource set or a key of its own.
class CSigner
{
public:
    // The maker keys (their private halves from the build tree).
    static CSigner maker()
    {
        CSigner s;
        EXPECT_EQ(secRun("cp", {"-r", secResources() + "/private/gnupg/.", s.home()}).exitCode, 0);
        s.m_fpr = s.fingerprints().value(0);
        return s;
    }
    // A key nobody trusts.
    static CSigner foreign(const QString& name)
    {
        CSigner s;
        const CSecRun r = secRun("gpg", {"--homedir", s.home(), "--batch", "--pinentry-mode", "loopback",
                                         "--passphrase", "", "--quick-gen-key",
                                         name + " <" + name + "@other.test>", "rsa2048", "sign", "never"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        s.m_fpr = s.fingerprints().value(0);
        return s;
    }
    CSigner(CSigner&&) = default;
    ~CSigner()
    {
        if (m_home)
            secRun("gpgconf", {"--homedir", home(), "--kill", "gpg-agent"});
    }
    QString home() const { return m_home->path(); }
    QString fingerprint() const { return m_fpr; }
    QString keyId() const { return m_fpr.right(8).toLower(); }
    QString exportKey(const QString& path) const
    {
        secWrite(path, secRun("gpg", {"--homedir", home(), "--batch", "--armor", "--export", m_fpr}).out);
        return path;
    }
    void sign(const QString& package) const
    {
        const CSecRun r =
            secRun("rpmsign", {"--addsign", "--define", "_gpg_name " + m_fpr, "--define",
                               "_gpg_path " + home(), "--define", "__gpg /usr/bin/gpg", package});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

private:
    CSigner() : m_home(new QTemporaryDir())
    {
        QFile::setPermissions(home(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QStringList fingerprints() const
    {
        QStringList out;
        for (const QByteArray& line :
             secRun("gpg", {"--homedir", home(), "--batch", "--with-colons", "--list-keys"}).out.split('\n'))
        {
            if (line.startsWith("fpr:"))
                out << QString::fromLatin1(line.split(':').value(9));
        }
        return out;
    }
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_fpr;
};

// Builds a small noarch package into folder and returns its path.
QString buildPackage(const QString& folder, const QString& name,
                     const QString& description = "A test package.")
{
    QTemporaryDir top;
    // rpmbuild's build recipe for the package.
    const QString recipe = top.filePath("package.recipe");
    secWrite(recipe, QString("Name: %1\nVersion: 1.0\nRelease: 1\nSummary: test package %1\nLicense: none\n"
                             "BuildArch: noarch\n%description\n%2\n%install\nmkdir -p %{buildroot}/opt/%1\n"
                             "echo %1 > %{buildroot}/opt/%1/file\n%files\n/opt/%1/file\n")
                         .arg(name, description)
                         .toUtf8());
    const CSecRun r = secRun("rpmbuild", {"--quiet", "--define", "_topdir " + top.path(), "--define",
                                          "__os_install_post %{nil}", "-bb", recipe});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString built = top.filePath("RPMS/noarch/" + name + "-1.0-1.noarch.rpm");
    const QString out = folder + "/" + name + "-1.0-1.noarch.rpm";
    QFile::remove(out);
    EXPECT_TRUE(QFile::copy(built, out));
    return out;
}

// A staging folder as staging leaves it: the engine's files, the bundle's baseline files and its
// components of every kind.
void makeStagingFolder(const QString& folder, const CSigner& maker)
{
    QDir().mkpath(folder + "/x64");
    QDir().mkpath(folder + "/db");
    for (const char* f : {"gatherlogs.sh", "cvntarq_bin_x64", "libcvnoncfg64.so", "cvntarq753_b5.txt",
                          "tarq_linux64.hash", "tarq_linux64.compsig", "bp0001.xml", "masterdependency.xml",
                          "TARQRegistryEN.json", "x64/cvnoncfg", "db/BaselineDB.pdb"})
        secWrite(folder + "/" + f, "engine\n");
    for (const char* f : {"fw.scexe", "newfw.scexe", "drivers.zip", "unsigned-tool-1.0-1.noarch.rpm"})
        ASSERT_TRUE(QFile::copy(secResources() + "/bundle/" + f, folder + "/" + f)) << f;
    // A manifest of the bundle's own that would pass anything: replaced by the built-in one.
    secWrite(folder + "/xpkUnsignedComponents.sha512", "");
    maker.sign(buildPackage(folder, "trusted-tool"));
}

} // namespace

TEST(SecComponents, StagingFolderOfEveryKindPassesAndEachBadComponentFailsIt)
{
    WYN_RUN_IN_TEST_HOST();
    SEC_REQUIRE_TEST_RESOURCES();
    useRealRpm();
    const CSigner maker = CSigner::maker();
    const CSigner other = CSigner::foreign("other");
    const QString otherKey = other.exportKey("/tmp/other.pub");
    ASSERT_EQ(rpm({"--import", otherKey}).exitCode, 0); // installed, but not trusted
    const QString cwd = QDir::currentPath();

    // Without a trusted-key list every signer check fails, and the signed package is not in the manifest.
    {
        CSecLog log;
        const QString folder = "/var/tmp/wyn/stage-nolist";
        makeStagingFolder(folder, maker);
        CSecurityUtilityLinux v;
        EXPECT_EQ(v.verifyComponents(folder), 1);
        EXPECT_TRUE(log.has("ERROR", "GPG key imported list was empty. Verification failed for [" + folder +
                                         "/trusted-tool-1.0-1.noarch.rpm]"));
        EXPECT_FALSE(QFileInfo::exists(kKeyList)) << "reading creates no list";
    }
    // An empty list file takes the built-in entries on its first read.
    ASSERT_TRUE(secWrite(kKeyList, ""));

    struct Case
    {
        const char* name;
        int result;
        std::function<void(const QString&)> change;
        const char* message;
    } cases[] = {
        {"good", 0, [](const QString&) {}, "Checksig verification of RPMs has succeeded."},
        {"upper-case extension", 0,
         [&](const QString& f)
         { QFile::rename(f + "/trusted-tool-1.0-1.noarch.rpm", f + "/trusted-tool.RPM"); },
         "Signer information for the component=[/var/tmp/wyn/stage/trusted-tool.RPM] verified."},
        {"signed by an installed but untrusted key", 1,
         [&](const QString& f) { other.sign(buildPackage(f, "other-tool")); },
         "Signer could not be verified for other-tool-1.0-1.noarch.rpm"},
        {"signed by an unknown key", 1,
         [&](const QString& f)
         {
             const CSigner stranger = CSigner::foreign("stranger");
             stranger.sign(buildPackage(f, "stranger-tool"));
         },
         "The verification failed. The components not verified are=[stranger-tool-1.0-1.noarch.rpm]."},
        {"untrusted signer whose description names a trusted key", 1,
         [&](const QString& f) {
             other.sign(
                 buildPackage(f, "spoof-tool", "Signature   : RSA/SHA512, Key ID 00000000" + maker.keyId()));
         },
         "Signer could not be verified for spoof-tool-1.0-1.noarch.rpm"},
        {"unsigned package not in the manifest", 1, [](const QString& f) { buildPackage(f, "loose-tool"); },
         "The verification failed. The components not verified are=[loose-tool-1.0-1.noarch.rpm]."},
        {"changed self-extracting file", 1,
         [](const QString& f) { secWrite(f + "/newfw.scexe", "changed\n"); },
         "The verification failed. The components not verified are=[newfw.scexe]."},
        {"self-extracting file not in the manifest", 1,
         [](const QString& f) { secWrite(f + "/extra.scexe", "x\n"); },
         "The component [extra.scexe] was not found in the RPM checksig command output."},
        {"changed archive", 1, [](const QString& f) { secWrite(f + "/drivers.zip", "PK changed"); },
         "The verification failed. The components not verified are=[drivers.zip]."},
        {"file of unknown type", 1, [](const QString& f) { secWrite(f + "/install.sh", "#!/bin/sh\n"); },
         "The components of unknown type [install.sh] cannot be verified. Verification failed."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSecLog log;
        const QString folder = "/var/tmp/wyn/stage";
        secRun("rm", {"-rf", folder});
        makeStagingFolder(folder, maker);
        c.change(folder);
        const QStringList before = secFiles(folder);
        CSecurityUtilityLinux v;
        EXPECT_EQ(v.verifyComponents(folder), c.result) << log.text().toStdString();
        EXPECT_TRUE(log.has(c.result ? "ERROR" : "INFO", c.message) || log.has("WARN", c.message));
        EXPECT_EQ(QDir::currentPath(), cwd);
        EXPECT_EQ(secFiles(folder), before) << "nothing is removed or added beside the manifest";
        EXPECT_EQ(secRead(folder + "/xpkUnsignedComponents.sha512"),
                  secRead(":/xpkUnsignedComponents.sha512"));
        if (c.result == 0)
        {
            EXPECT_TRUE(QFileInfo(folder + "/keys").isDir());
            EXPECT_TRUE(log.has("WARN", "Signer could not be verified for unsigned-tool-1.0-1.noarch.rpm"));
            EXPECT_TRUE(log.has("INFO", "The verification of the component=[unsigned-tool-1.0-1.noarch.rpm] "
                                        "succeeded. It has been removed from componentList."));
            EXPECT_TRUE(log.has("INFO", "The verification of the component=[fw.scexe] succeeded. It has been "
                                        "removed from componentList."));
        }
    }
    // Nothing to verify but the engine: the keys are still imported and the result is 0.
    {
        CSecLog log;
        const QString folder = "/var/tmp/wyn/stage-engine-only";
        QDir().mkpath(folder);
        secWrite(folder + "/gatherlogs.sh", "engine\n");
        secWrite(folder + "/stageinputfile.txt", "0a1b\n");
        CSecurityUtilityLinux v;
        EXPECT_EQ(v.verifyComponents(folder), 0) << log.text().toStdString();
        EXPECT_TRUE(QFileInfo(folder + "/keys").isDir());
        EXPECT_TRUE(log.has("INFO", "The import of the public keys is successful."));
    }
    // The built-in keys went into the host's database once, and the list holds their names.
    const QByteArray installed = rpm({"-q", "gpg-pubkey"}).out;
    for (const QString& pub : QDir(":/").entryList({"*.pub"}))
        EXPECT_TRUE(installed.contains("gpg-pubkey-" + pub.left(8).toLower().toLatin1() + "-"))
            << pub.toStdString();
    EXPECT_EQ(secRead(kKeyList).count(';'), 4);
}

// The signers of one folder's packages are read in one rpm run and looked up in one list of the
// installed packages; a package whose header names no key still gets its own query; the next folder
// asks rpm anew, so a key imported in between counts there.
TEST(SecComponents, OneFolderAsksRpmForItsSignersAndInstalledPackagesOnce)
{
    WYN_RUN_IN_TEST_HOST();
    SEC_REQUIRE_TEST_RESOURCES();
    useRealRpm();
    const CSigner maker = CSigner::maker();
    const CSigner other = CSigner::foreign("later");
    ASSERT_TRUE(secWrite(kKeyList, ""));
    // Every rpm run the agent makes, one line each, before the real program.
    const QString calls = "/tmp/rpm-calls";
    ASSERT_TRUE(secWrite("/usr/local/sbin/rpm",
                         "#!/bin/sh\necho \"$*\" >> " + calls.toUtf8() + "\nexec /usr/bin/rpm \"$@\"\n"));
    QFile::setPermissions("/usr/local/sbin/rpm", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ExeOther);
    const auto runs = [&](const char* start)
    {
        int n = 0;
        for (const QByteArray& line : secRead(calls).split('\n'))
            n += line.startsWith(start) ? 1 : 0;
        return n;
    };

    const QString folder = "/var/tmp/wyn/stage-once";
    makeStagingFolder(folder, maker);
    maker.sign(buildPackage(folder, "second-tool"));
    maker.sign(buildPackage(folder, "third-tool"));
    other.sign(buildPackage(folder, "later-tool"));
    CSecurityUtilityLinux v;
    {
        CSecLog log;
        EXPECT_EQ(v.verifyComponents(folder), 1) << "the later key is not installed yet";
        for (const char* name : {"trusted-tool", "second-tool", "third-tool"})
            EXPECT_TRUE(
                log.has("INFO", QString("Signer information for the component=[%1/%2-1.0-1.noarch.rpm] "
                                        "verified.")
                                    .arg(folder, name)))
                << name;
        EXPECT_EQ(runs("-qa"), 1) << secRead(calls).toStdString();
        EXPECT_EQ(runs("-qp --qf"), 1);
        EXPECT_EQ(runs("-qpi " + folder.toUtf8() + "/unsigned-tool"), 1) << "its header names no key";
        EXPECT_EQ(runs("-qpi"), 1);
    }

    // The later key installed and trusted: the same folder passes, with its own look at the list.
    ASSERT_EQ(rpm({"--import", other.exportKey("/tmp/later.pub")}).exitCode, 0);
    QString installed;
    for (const QByteArray& line : rpm({"-q", "gpg-pubkey"}).out.split('\n'))
        if (line.contains(other.keyId().toLatin1()))
            installed = QString::fromLatin1(line.trimmed());
    ASSERT_FALSE(installed.isEmpty());
    ASSERT_TRUE(v.writeToGPGKeyFile(installed));
    {
        CSecLog log;
        EXPECT_EQ(v.verifyComponents(folder), 0) << log.text().toStdString();
        EXPECT_TRUE(log.has("INFO", "Signer information for the component=[" + folder +
                                        "/later-tool-1.0-1.noarch.rpm] verified."));
        EXPECT_EQ(runs("-qa"), 2);
        EXPECT_EQ(runs("-qp --qf"), 2);
    }
    QFile::remove("/usr/local/sbin/rpm");
}

TEST(SecComponents, OwnUpdatePackageMustBeSignedByATrustedKey)
{
    WYN_RUN_IN_TEST_HOST();
    SEC_REQUIRE_TEST_RESOURCES();
    useRealRpm();
    ASSERT_TRUE(secWrite(kKeyList, ""));
    const CSigner maker = CSigner::maker();
    const CSigner other = CSigner::foreign("other");
    ASSERT_EQ(rpm({"--import", other.exportKey("/tmp/other.pub")}).exitCode, 0);
    QDir().mkpath("/tmp/pkgs");
    const QString trusted = buildPackage("/tmp/pkgs", "wyn");
    maker.sign(trusted);
    const QString foreign = buildPackage("/tmp/pkgs", "wyn-foreign");
    other.sign(foreign);
    const QString plain = buildPackage("/tmp/pkgs", "wyn-unsigned");

    CSecLog log;
    CSecurityUtilityLinux v;
    EXPECT_EQ(v.verifyComponent(trusted), 0) << log.text().toStdString();
    EXPECT_EQ(v.verifyComponent(plain), 1) << "intact digests alone are not enough";
    EXPECT_TRUE(log.has("ERROR", "RPM [" + plain + "] is not signed by a trusted key. Verification failed."));
    EXPECT_EQ(v.verifyComponent(foreign), 1);
    EXPECT_EQ(v.verifyComponent("/tmp/pkgs/missing.rpm"), 1);
    EXPECT_TRUE(log.contains("RPM Checksig verification failed for rpm : [/tmp/pkgs/missing.rpm]"));

    EXPECT_EQ(v.checkComponentForKnownKey(trusted), 0);
    EXPECT_EQ(v.checkComponentForKnownKey(foreign), 1);
    EXPECT_TRUE(log.contains("RPM " + foreign + " key is unknown, rpm query output is ["));
}

TEST(SecKeyImport, FromAFolderAndFromACollection)
{
    WYN_RUN_IN_TEST_HOST();
    SEC_REQUIRE_TEST_RESOURCES();
    useRealRpm();
    CSecurityUtilityLinux v;
    {
        CSecLog log;
        EXPECT_TRUE(v.readGPGKeyFile().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(kKeyList));
        EXPECT_TRUE(log.has("INFO", "Reading Contents from GPG file:.GPGimportkeys failed"));
    }
    // A folder of key files, one with an upper-case extension.
    const CSigner first = CSigner::foreign("first");
    const CSigner second = CSigner::foreign("second");
    QDir().mkpath("/tmp/keys-a");
    first.exportKey("/tmp/keys-a/" + first.keyId().toUpper() + ".PUB");
    second.exportKey("/tmp/keys-a/" + second.keyId().toUpper() + ".pub");
    const QString cwd = QDir::currentPath();
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-a", true), 0) << log.text().toStdString();
        EXPECT_EQ(QDir::currentPath(), cwd);
        EXPECT_TRUE(log.has("INFO",
                            "No collection of public keys found. Trying to update all individual keys "
                            "available in the location."));
    }
    const QString installedFirst =
        QString::fromLatin1(rpm({"-q", "gpg-pubkey-" + first.keyId()}).out.trimmed());
    const QString installedSecond =
        QString::fromLatin1(rpm({"-q", "gpg-pubkey-" + second.keyId()}).out.trimmed());
    ASSERT_TRUE(installedFirst.startsWith("gpg-pubkey-" + first.keyId() + "-"));
    // Exactly the installed names, each ended by ";".
    QStringList recorded = QString::fromLatin1(secRead(kKeyList)).split(';');
    EXPECT_EQ(recorded.takeLast(), "");
    recorded.sort();
    QStringList expected = {installedFirst, installedSecond};
    expected.sort();
    EXPECT_EQ(recorded, expected);
    // The next read completes the list with the built-in entries.
    const QStringList list = v.readGPGKeyFile();
    EXPECT_EQ(list.size(), 3 + 4);
    EXPECT_EQ(secRead(kKeyList).count(';'), 6);

    // A package signed by an imported key now passes the signer check.
    QDir().mkpath("/tmp/pkgs");
    const QString pkg = buildPackage("/tmp/pkgs", "first-tool");
    first.sign(pkg);
    {
        CSecLog log;
        EXPECT_EQ(v.checkSigner(pkg), 0) << log.text().toStdString();
    }

    // A collection: a ".gz" archive holding a key at its top level.
    const CSigner third = CSigner::foreign("third");
    QDir().mkpath("/tmp/keys-b");
    QTemporaryDir staging;
    third.exportKey(staging.filePath(third.keyId().toUpper() + ".pub"));
    ASSERT_EQ(secRun("tar", {"-czf", "/tmp/keys-b/collection.tar.gz", "-C", staging.path(), "."}).exitCode,
              0);
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-b", true), 0) << log.text().toStdString();
        EXPECT_TRUE(log.has("INFO", "Successfully unzipped the collection.tar.gz file"));
        EXPECT_TRUE(QFileInfo::exists("/tmp/keys-b/" + third.keyId().toUpper() + ".pub"));
        EXPECT_TRUE(secRead(kKeyList).contains("gpg-pubkey-" + third.keyId().toLatin1() + "-"));
    }
    // A damaged collection and no key files.
    QDir().mkpath("/tmp/keys-c");
    secWrite("/tmp/keys-c/broken.gz", "not an archive");
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-c", true), 1);
        EXPECT_TRUE(log.has("ERROR", "Failed to open the TAR file to access the public keys. Verification of "
                                     "components might fail."));
        EXPECT_TRUE(log.has("WARN", "No Keys to import. Verification of components might have a problem."));
    }
    // The built-in keys again, once installed and listed: nothing left to import.
    ASSERT_EQ(v.importKnownComponentKeys(), 0);
    QDir().mkpath("/tmp/keys-d");
    for (const QString& pub : QDir(":/").entryList({"*.pub"}))
        QFile::copy(":/" + pub, "/tmp/keys-d/" + pub);
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-d", true), 0);
        for (const QString& pub : QDir(":/").entryList({"*.pub"}))
            EXPECT_TRUE(log.has("INFO", "Removed the key=[" + pub + "] from the list")) << pub.toStdString();
        EXPECT_TRUE(log.has("WARN", "Found no new keys to import from the input set of public keys"));
    }
    // One key that rpm refuses beside one it takes: the one is listed, the
    // import fails for the other, which is named.
    const CSigner fourth = CSigner::foreign("fourth");
    QDir().mkpath("/tmp/keys-e");
    secWrite("/tmp/keys-e/0BADBAD0.pub", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n");
    fourth.exportKey("/tmp/keys-e/" + fourth.keyId().toUpper() + ".pub");
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-e", true), 1);
        EXPECT_TRUE(log.has("WARN",
                            "Failed to import the public key=[0BADBAD0.pub]. Verification of components "
                            "might have a problem."));
        EXPECT_EQ(v.keysNotTrusted(), QStringList{"0BADBAD0.pub"});
        EXPECT_TRUE(secRead(kKeyList).contains("gpg-pubkey-" + fourth.keyId().toLatin1() + "-"));
    }
}

TEST(SecKeyImport, BuiltInKeysAreImportedOnlyWhenMissing)
{
    WYN_RUN_IN_TEST_HOST();
    SEC_REQUIRE_TEST_RESOURCES();
    useRealRpm();
    CSecurityUtilityLinux v;
    const QStringList pubs = QDir(":/").entryList({"*.pub"});
    ASSERT_EQ(pubs.size(), 4);
    // A file of the third key's name already in the work folder: that copy fails, nothing is imported
    // and the copies made before it are removed.
    secWrite("/var/tmp/wyn/" + pubs.at(2), "in the way");
    {
        CSecLog log;
        EXPECT_EQ(v.importKnownComponentKeys(), 1);
        EXPECT_TRUE(log.has("ERROR", "Unable to copy source file [:/" + pubs.at(2) +
                                         "] to destnation [/var/tmp/wyn/" + pubs.at(2) + "]"));
        EXPECT_FALSE(QFileInfo::exists("/var/tmp/wyn/" + pubs.at(0)));
        EXPECT_FALSE(QFileInfo::exists("/var/tmp/wyn/" + pubs.at(1)));
        EXPECT_NE(rpm({"-q", "gpg-pubkey"}).exitCode, 0) << "no key imported";
    }
    QFile::remove("/var/tmp/wyn/" + pubs.at(2));
    {
        CSecLog log;
        EXPECT_EQ(v.importKnownComponentKeys(), 0);
        EXPECT_TRUE(log.has("INFO", "Keys [" + pubs.join(", ") +
                                        "] are not installed on the system, will be "
                                        "imported."));
        EXPECT_EQ(rpm({"-q", "gpg-pubkey"}).out.count('\n'), 4);
        EXPECT_TRUE(secFiles("/var/tmp/wyn").filter(".pub").isEmpty());
    }
    {
        CSecLog log;
        EXPECT_EQ(v.importKnownComponentKeys(), 0);
        EXPECT_TRUE(log.has("INFO", "All needed Keys are installed on the system, import not required."));
        EXPECT_FALSE(log.contains("--import"));
    }
}

TEST(SecKeyImport, FolderNamesAreNeverOptionsAndTheListIsNeverWrittenThroughALink)
{
    WYN_RUN_IN_TEST_HOST();
    useRealRpm();
    CSecurityUtilityLinux v;
    // A key file whose name begins with a dash reaches rpm as a path, not as an option. (Its
    // name is not its key id, so rpm's list does not show it by that name and it is not trusted.)
    const CSigner signer = CSigner::foreign("dash");
    QDir().mkpath("/tmp/keys-dash");
    signer.exportKey("/tmp/keys-dash/--nodeps.pub");
    {
        CSecLog log;
        EXPECT_EQ(v.importPublicKeys("/tmp/keys-dash", true), 1) << log.text().toStdString();
        EXPECT_EQ(rpm({"-q", "gpg-pubkey-" + signer.keyId()}).exitCode, 0);
        EXPECT_EQ(v.keysNotTrusted(), QStringList{"--nodeps.pub"});
    }
    // The list file is appended to, never written through a link put in its place.
    secWrite("/tmp/elsewhere", "keep");
    QFile::remove(kKeyList);
    ASSERT_TRUE(QFile::link("/tmp/elsewhere", kKeyList));
    EXPECT_FALSE(v.writeToGPGKeyFile("gpg-pubkey-00000000-00000000"));
    EXPECT_EQ(secRead("/tmp/elsewhere"), "keep");
}
