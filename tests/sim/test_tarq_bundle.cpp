// The tarq-sim bundle builder: the bundle layout of either engine, hash files that verify as the
// agent reads them, real signed packages, the bundle database and the ISO image read back.

#include "global.h"
#include "test_tarq_support.h"
#include "testhost.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tarqsim;

namespace
{

// Gives lowercase hex, the form `sha512sum` prints, so the result can be compared directly with
// the first column of a hash file line.
QString sha512(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha512).toHex());
}

// ASSERT_EQ may only be used in a function returning void, and a failure leaves this helper, not
// the calling test. The handle check lets several tests in one process share a single setup.
void ensureCrypto()
{
    if (!CGlobal::g_openSSLHandle)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
}

// One list shared by several tests, with each signing state in it: a maker signature when nothing
// is said, a foreign one, none, and a package changed after signing. The file names, and through
// `fresh` the presence in the agent's manifest, are relied on further down, so a change here has
// to be carried into those expectations.
const char* const kComponents = R"([
  {"file": "nicfw-1.2.0-1.x86_64.rpm", "name": "NIC firmware", "type": "Firmware", "reboot": true},
  {"file": "fw.scexe", "name": "System ROM", "version": "2.10"},
  {"file": "drivers.zip", "applicable": false},
  {"file": "unsigned-tool-1.0-1.noarch.rpm", "signature": "none"},
  {"file": "foreign-1.0-1.noarch.rpm", "signature": "foreign"},
  {"file": "plain-1.0-1.noarch.rpm", "signature": "none"},
  {"file": "changed-1.0-1.noarch.rpm", "tampered": true},
  {"file": "own.scexe", "fresh": true}
])";

// `extra` lands straight after the components array, so it has to start with a comma, as in `,
// "folder": "packages"`. The three-argument arg() fills all the places in one pass, so text inside
// an inserted value is not expanded again.
QString description(const QString& layout, const QString& extra = QString())
{
    return QString("{\"layout\": \"%1\", \"components\": %2%3}").arg(layout, kComponents, extra);
}

} // namespace

TEST(TarqBundle, EachLayoutCarriesItsEngineFilesAndFolders)
{
    TARQ_REQUIRE_TEST_KEYS();
    // One row per engine layout. `rest` and `db` are compared for equality, so a false also
    // demands that the files are absent.
    struct Case
    {
        const char* layout;
        const char* folder;
        const char* program;
        const char* buildFile;
        bool rest;
        bool db;
        // Must be in name order, because it is compared as a whole with a listing sorted by name.
        QStringList hashFiles;
    };
    const Case cases[] = {
        {"debranded",
         "packages",
         "x64/tarq_bin_x64",
         "tarq820_b1.txt",
         true,
         false,
         {"tarq_aggr_linux64.compsig", "tarq_aggr_linux64.hash", "tarq_linux64.compsig",
          "tarq_linux64.hash"}},
        {"older",
         "cvn/swpackages",
         "x64/cvntarq_bin_x64",
         "cvntarq740_b1.txt",
         false,
         true,
         {"tarq_linux64.compsig", "tarq_linux64.hash"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.layout);
        QTemporaryDir out;
        // The output goes to "b" inside a new temporary folder, because the builder refuses an
        // output folder that already holds something.
        const ProcRun r = buildBundle(description(c.layout, QString(", \"folder\": \"%1\"").arg(c.folder)),
                                      out.filePath("b"));
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        // The bundle sits under "tree" at the folder the description names, for example
        // b/tree/cvn/swpackages for the older layout.
        const QString b = out.filePath("b/tree/") + c.folder;
        for (const QString& f :
             {QString("gatherlogs.sh"), QString(c.program), QString(c.buildFile), QString("x64/cvnoncfg"),
              QString("x64/libcvnoncfg64.so"), QString("assets/TARQRegistryEN.json"),
              QString("masterdependency.xml"), QString("platformdependency.xml"), QString("bp001234.xml")})
        {
            EXPECT_TRUE(QFileInfo(b + "/" + f).isFile()) << f.toStdString();
        }
        EXPECT_TRUE(QFileInfo(b + "/" + c.program).isExecutable());
        // Comparing the complete listing makes a surplus file fail as well as a missing one; the
        // older layout must carry no aggregate pair.
        EXPECT_EQ(QDir(b + "/assets/signature").entryList(QDir::Files, QDir::Name), c.hashFiles);
        // The two layouts exclude each other here: debranded has the rest and driver tools and no
        // database, older the reverse.
        EXPECT_EQ(QFileInfo::exists(b + "/x64/rest/nimorest"), c.rest);
        EXPECT_EQ(QFileInfo::exists(b + "/x64/veskdriver/bin/veskload"), c.rest);
        EXPECT_EQ(QFileInfo::exists(b + "/db/BaselineDB.pdb"), c.db);
        // Each component with its configuration folder, and a package signature beside each package.
        for (const char* f : {"nicfw-1.2.0-1.x86_64.rpm", "nicfw-1.2.0-1.x86_64.compsig",
                              "nicfw-1.2.0-1.x86_64_conf/config.xml", "fw.scexe", "fw.scexe_conf/config.xml",
                              "drivers.zip_conf/config.xml"})
        {
            EXPECT_TRUE(QFileInfo::exists(b + "/" + f)) << f;
        }
        // The bundle XML's version element as the agent reads the baseline version.
        const QString xml = QString::fromUtf8(readAll(b + "/bp001234.xml"));
        // This is a plain text match, so attribute order, quoting and spacing count too.
        EXPECT_TRUE(xml.contains("<version value=\"2024.03.0\" revision=\"B\"/>")) << xml.toStdString();
        // The engine answers with the bundle's engine version.
        const QString engine = QString::fromUtf8(readAll(b + "/" + c.program));
        // The engine program is read as text and not run, so this check needs no test host.
        EXPECT_TRUE(engine.contains(QString("BUILT_IN_VERSION = \"%1\"")
                                        .arg(QString(c.layout) == "older" ? "7.4.0.12" : "8.2.0.31")));
    }
}

TEST(TarqBundle, HashFilesVerifyAsTheAgentReadsThem)
{
    TARQ_REQUIRE_TEST_KEYS();
    ensureCrypto();
    const QString set = resources() + "/set";
    for (const char* layout : {"debranded", "older"})
    {
        SCOPED_TRACE(layout);
        QTemporaryDir out;
        const ProcRun r = buildBundle(description(layout), out.filePath("b"));
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        // No folder is given in the description, so both layouts end up under packages, unlike in
        // the layout test above.
        const QString b = out.filePath("b/tree/packages");
        const QString sig = b + "/assets/signature/";
        const bool debranded = QString(layout) == "debranded";
        // Just the program names differ between the layouts, for example x64/tarq_bin_x64 against
        // x64/cvntarq_bin_x64; the hash files keep the tarq prefix in both.
        const QString p = debranded ? "tarq" : "cvntarq";
        // The order matters: the overall digest runs over the concatenated lines, so the same
        // files in another order give another digest. The paths are relative to the bundle folder
        // because `sha512sum` copies them into its lines.
        const QStringList seven{"gatherlogs.sh",
                                "x64/cvnoncfg",
                                "x64/" + p + "_bin_x64",
                                "x64/" + p + "_service_x64",
                                "x64/" + p + "_drop_table_x64",
                                "x64/libcvnoncfg64.so",
                                "x64/" + p + "_migration_x64"};

        // The overall digest: sha512sum over the seven files' sha512sum lines, signed with the key
        // of the layout.
        const ProcRun listing = run("sha512sum", seven, QByteArray(), b);
        ASSERT_EQ(listing.exitCode, 0) << listing.describe();
        // With no file argument `sha512sum` reads the listing from standard input and names it
        // "-", so the hash file has to hold that whole line, the name and the newline included,
        // and not just the digest.
        const ProcRun overall = run("sha512sum", {}, listing.out);
        EXPECT_EQ(readAll(sig + "tarq_linux64.hash"), overall.out);
        // Key file and last argument change together: debranded is checked with NEWNIMO5.pem and
        // true, older with NIMO5.rsa and false.
        EXPECT_TRUE(CGlobal::verifyHashSignature(sig + "tarq_linux64.hash", sig + "tarq_linux64.compsig",
                                                 set + (debranded ? "/NEWNIMO5.pem" : "/NIMO5.rsa"),
                                                 debranded));
        // The older layout has no aggregate file, as its list of hash files in the first test
        // shows.
        if (!debranded)
            continue;

        // The aggregate file: one line per engine file, the seven first, then every file the agent
        // copies after the check, each under its path in the staging folder.
        EXPECT_TRUE(CGlobal::verifyHashSignature(
            sig + "tarq_aggr_linux64.hash", sig + "tarq_aggr_linux64.compsig", set + "/NEWNIMO5.pem", true));
        // SkipEmptyParts drops the empty piece after the final newline, which would otherwise
        // count as a path.
        const QStringList lines =
            QString::fromLatin1(readAll(sig + "tarq_aggr_linux64.hash")).split('\n', Qt::SkipEmptyParts);
        QStringList paths;
        // Each line is split at the first double space: "<digest>  x64/cvnoncfg" gives the path
        // "x64/cvnoncfg". The registry file is listed without its folder, since the path is the
        // one in the staging folder, while in the bundle it lies under assets; hence the mapping
        // before its digest is worked out.
        for (const QString& line : lines)
        {
            const QString path = line.section("  ", 1);
            paths << path;
            const QString source = path == "TARQRegistryEN.json" ? "assets/TARQRegistryEN.json" : path;
            EXPECT_EQ(line.section("  ", 0, 0), sha512(b + "/" + source)) << path.toStdString();
        }
        // Checks order as well as presence, because the first seven lines must match the list
        // behind the overall digest.
        EXPECT_EQ(paths.mid(0, 7), seven);
        // These are looked up by presence, so the aggregate file may list further files without
        // breaking the test.
        for (const char* f :
             {"masterdependency.xml", "platformdependency.xml", "tarq_messages_ja_JP.json",
              "TARQRegistryEN.json", "x64/rest/nimorest", "x64/rest/schemas/redfish-schema.json",
              "x64/veskdriver/vesk.conf", "x64/veskdriver/bin/veskload"})
        {
            EXPECT_TRUE(paths.contains(f)) << f;
        }
    }
}

TEST(TarqBundle, TamperedForeignAndUnsignedEnginesFailTheChecks)
{
    TARQ_REQUIRE_TEST_KEYS();
    ensureCrypto();
    const QString pem = resources() + "/set/NEWNIMO5.pem";
    // The three results are independent: whether a signature file exists, whether it fits the hash
    // file, and whether the hash file fits the program.
    struct Case
    {
        const char* extra;
        bool signatureFile;
        bool signatureValid;
        bool programMatches;
    };
    // In the tampered row the signature still verifies, because it covers the hash file and not
    // the program; the damage shows in the digest comparison alone. The two signature rows are the
    // reverse: the program matches its line, but the signature is wrong or absent.
    const Case cases[] = {
        {", \"tamper\": [\"x64/tarq_bin_x64\"]", true, true, false},
        {", \"engine_signature\": \"foreign\"", true, false, true},
        {", \"engine_signature\": \"none\"", false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extra);
        QTemporaryDir out;
        const ProcRun r =
            buildBundle(QString("{\"layout\": \"debranded\"%1}").arg(c.extra), out.filePath("b"));
        // A deliberately bad bundle is still a successful build, so the exit code is 0 in these
        // cases too.
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        const QString b = out.filePath("b/tree/packages");
        const QString sig = b + "/assets/signature/";
        EXPECT_EQ(QFileInfo::exists(sig + "tarq_aggr_linux64.compsig"), c.signatureFile);
        // With engine_signature "none" there is no file to verify, and its absence has already
        // been checked above.
        if (c.signatureFile)
        {
            EXPECT_EQ(CGlobal::verifyHashSignature(sig + "tarq_aggr_linux64.hash",
                                                   sig + "tarq_aggr_linux64.compsig", pem, true),
                      c.signatureValid);
        }
        const QString hash = QString::fromLatin1(readAll(sig + "tarq_aggr_linux64.hash"));
        // Digest, two spaces, path and newline are matched together, so the digest has to stand on
        // the line of this very program.
        EXPECT_EQ(hash.contains(sha512(b + "/x64/tarq_bin_x64") + "  x64/tarq_bin_x64\n"), c.programMatches);
    }
}

TEST(TarqBundle, ComponentsAreRealPackagesSignedOrListedAsTheDescriptionSays)
{
    TARQ_REQUIRE_TEST_KEYS();
    QTemporaryDir out;
    const ProcRun r = buildBundle(description("debranded"), out.filePath("b"));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QString b = out.filePath("b/tree/packages");

    // rpm's own signature check against a key database that trusts the maker keys only.
    const QString db = out.filePath("rpmdb");
    // A key database of its own inside the temporary folder keeps the machine's rpm database, and
    // whatever keys it trusts, out of the result.
    QDir().mkpath(db);
    // All public keys of the set go into one import command. The foreign key must not be among the
    // *.pub files there, or the foreign package would pass below.
    QStringList import{"--dbpath", db, "--import"};
    for (const QString& k : QDir(resources() + "/set").entryList({"*.pub"}, QDir::Files))
        import << resources() + "/set/" + k;
    const ProcRun imported = run("rpm", import);
    ASSERT_EQ(imported.exitCode, 0) << imported.describe();
    struct Case
    {
        const char* file;
        const char* verdict; // the end of rpm's line
        bool ok;
    };
    // The verdicts are compared with the end of rpm's line, which tells signed from unsigned:
    // "digests signatures OK" does not end in "digests OK". An unsigned package therefore passes
    // rpm with exit code 0, and its wording is what gives it away.
    const Case cases[] = {
        {"nicfw-1.2.0-1.x86_64.rpm", "digests signatures OK", true},
        {"foreign-1.0-1.noarch.rpm", "SIGNATURES NOT OK", false},
        {"plain-1.0-1.noarch.rpm", "digests OK", true},
        {"unsigned-tool-1.0-1.noarch.rpm", "digests OK", true},
        {"changed-1.0-1.noarch.rpm", "NOT OK", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const ProcRun check = run("rpm", {"--dbpath", db, "--checksig", b + "/" + c.file});
        // The trailing newline has to go, or endsWith() could not match.
        const QString line = QString::fromUtf8(check.out).trimmed();
        EXPECT_TRUE(line.endsWith(c.verdict)) << line.toStdString();
        EXPECT_EQ(check.exitCode == 0, c.ok) << check.describe();
    }
    // The signing key of a maker-signed package is one of the four maker keys.
    const ProcRun info = run("rpm", {"-qpi", b + "/nicfw-1.2.0-1.x86_64.rpm"});
    // Takes the 16 digits after "Key ID " and keeps the last eight in upper case, because the key
    // files are named that way: 0123456789abcdef would look for 89ABCDEF.pub.
    const QString keyId = QString::fromUtf8(info.out).section("Key ID ", 1).left(16).right(8).toUpper();
    EXPECT_TRUE(QFileInfo::exists(resources() + "/set/" + keyId + ".pub")) << info.out.toStdString();

    // Unsigned components: those taken from the build's bundle pass the agent's built-in manifest,
    // a fresh one is not in it; the builder's own manifest lists every unsigned component.
    const ProcRun builtIn =
        run("sha512sum", {"-c", resources() + "/set/xpkUnsignedComponents.sha512"}, {}, b);
    // `sha512sum -c` fails as a whole when one listed file is missing or different, so the exit
    // code is left out here and the lines of the three files are read instead.
    const QString report = QString::fromUtf8(builtIn.out);
    for (const char* f : {"fw.scexe: OK", "drivers.zip: OK", "unsigned-tool-1.0-1.noarch.rpm: OK"})
        EXPECT_TRUE(report.contains(f)) << f << "\n" << report.toStdString();
    // The builder's own manifest has to verify completely, so here the exit code counts. Its names
    // are relative, which is why the command runs in the bundle folder.
    const ProcRun own = run("sha512sum", {"-c", out.filePath("b/xpkUnsignedComponents.sha512")}, {}, b);
    EXPECT_EQ(own.exitCode, 0) << own.describe();
    const QString listed = QString::fromUtf8(readAll(out.filePath("b/xpkUnsignedComponents.sha512")));
    // The two spaces and the newline pin down the whole file name. The signed nicfw package must
    // be missing from the list, as a signature already vouches for it.
    EXPECT_TRUE(listed.contains("  own.scexe\n"));
    EXPECT_TRUE(listed.contains("  plain-1.0-1.noarch.rpm\n"));
    EXPECT_FALSE(listed.contains("nicfw"));
}

TEST(TarqBundle, BaselineDatabaseAnswersTheDiscoveryQuery)
{
    TARQ_REQUIRE_TEST_KEYS();
    QTemporaryDir out;
    // Each component tests one filter: "a" has the default software key, "n" a key with both
    // firmware and :NIC, "m" is kept out of discovery, and "z.zip" has a suffix that neither query
    // asks for.
    const ProcRun r = buildBundle(R"({"layout": "older", "components": [
        {"file": "a-1.0-1.noarch.rpm"},
        {"file": "n.scexe", "swkey": "firmware:NIC:x", "fresh": true},
        {"file": "m-1.0-1.noarch.rpm", "discovery": false},
        {"file": "z.zip", "fresh": true}]})",
                                  out.filePath("b"));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The join needs a key row whose attachable id equals the component's id, and the key path
    // must contain :sd:, or firmware together with :NIC. For "n", firmware:NIC:x meets the second
    // form.
    const QString query =
        "select DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey where "
        "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG AND "
        "([CComponent].component_file_name_h_STRING LIKE '%.rpm' OR "
        "[CComponent].component_file_name_h_STRING "
        "LIKE '%.scexe') AND ([CSWKey].sw_key_expected_path_h_STRING LIKE '%:sd:%' OR "
        "([CSWKey].sw_key_expected_path_h_STRING LIKE '%firmware%' AND "
        "[CSWKey].sw_key_expected_path_h_STRING "
        "LIKE '%:NIC%')) ORDER BY 1;";
    const QString db = out.filePath("b/tree/packages/db/BaselineDB.pdb");
    const ProcRun q1 = run("sqlite3", {db, query});
    // The sqlite3 program prints one row per line, and ORDER BY makes the order fixed, so the
    // whole output can be compared.
    EXPECT_EQ(QString::fromUtf8(q1.out), "a-1.0-1.noarch.rpm\nn.scexe\n") << q1.describe();
    // Without the join "m" turns up, which shows that `discovery` false leaves the component in
    // its table and just keeps it from matching by key.
    const ProcRun q2 =
        run("sqlite3", {db, "select DISTINCT component_file_name_h_STRING FROM CComponent WHERE "
                            "component_file_name_h_STRING LIKE '%.rpm' OR component_file_name_h_STRING "
                            "LIKE '%.scexe' ORDER BY 1;"});
    EXPECT_EQ(QString::fromUtf8(q2.out), "a-1.0-1.noarch.rpm\nm-1.0-1.noarch.rpm\nn.scexe\n")
        << q2.describe();
}

TEST(TarqBundle, IsoImageReadsBackWithTheTreeAndItsModes)
{
    TARQ_REQUIRE_TEST_KEYS();
    QTemporaryDir out;
    // The last argument asks for the ISO image besides the tree. The builder then prints the path
    // of the image on standard output, which is checked below.
    const ProcRun r = buildBundle(R"({"layout": "older", "folder": "cvn/swpackages", "volume": "XPK_TEST",
                                 "components": [{"file": "fw.scexe"}]})",
                                  out.filePath("b"), true);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QString iso = out.filePath("b/bundle.iso");
    ASSERT_EQ(QString::fromUtf8(r.out).trimmed(), iso);

    const ProcRun ls = run("xorriso", {"-indev", iso, "-find", "/", "-type", "f"});
    ASSERT_EQ(ls.exitCode, 0) << ls.describe();
    QStringList found;
    // xorriso prints the paths in single quotes; these have to go before the names can be
    // compared.
    for (const QString& line : QString::fromUtf8(ls.out).split('\n', Qt::SkipEmptyParts))
        found << line.trimmed().remove('\'');
    QStringList expected;
    const QString tree = out.filePath("b/tree");
    // Paths are made relative to the tree and given a leading slash, the form they have in the
    // image: tree/cvn/x becomes /cvn/x.
    QDirIterator it(tree, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        expected << "/" + QDir(tree).relativeFilePath(it.next());
    // The two walks return files in their own orders, so both lists are sorted before they are
    // compared.
    found.sort();
    expected.sort();
    EXPECT_EQ(found, expected);
    // Rules out that the comparison above passed on two empty lists.
    EXPECT_TRUE(found.contains("/cvn/swpackages/x64/cvntarq_bin_x64"));

    // Bytes and the execute bit come back out of the image.
    const QString back = out.filePath("back");
    // xorriso refuses to copy files out to disk unless `-osirrox on` comes first.
    const ProcRun x = run("xorriso", {"-osirrox", "on", "-indev", iso, "-extract", "/cvn/swpackages", back});
    ASSERT_EQ(x.exitCode, 0) << x.describe();
    for (const char* f :
         {"x64/cvntarq_bin_x64", "assets/signature/tarq_linux64.compsig", "db/BaselineDB.pdb"})
        EXPECT_EQ(readAll(back + "/" + f), readAll(tree + "/cvn/swpackages/" + f)) << f;
    EXPECT_TRUE(QFileInfo(back + "/x64/cvntarq_bin_x64").isExecutable());
    // The volume name stands in the primary volume descriptor, not in a file, so the tree
    // comparison would not notice a wrong one.
    const ProcRun pvd = run("xorriso", {"-indev", iso, "-pvd_info"});
    EXPECT_TRUE(QString::fromUtf8(pvd.out).contains("XPK_TEST")) << pvd.describe();
}

TEST(TarqBundle, IsoImageMountsWithFuseiso)
{
    WYN_REQUIRE_TEST_HOST();
    TARQ_REQUIRE_TEST_KEYS();
    if (!QFileInfo::exists("/usr/bin/fuseiso"))
        GTEST_SKIP() << "fuseiso is not installed (scripts/setup)";
    QTemporaryDir out;
    const ProcRun r = buildBundle(R"({"components": [{"file": "fw.scexe"}]})", out.filePath("b"), true);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    CTestHost host;
    ASSERT_TRUE(host.copyIn(out.filePath("b/bundle.iso").toStdString(), "/tmp/bundle.iso"));
    // The steps are chained with &&, so a failed mount, read or unmount each makes the whole
    // command fail.
    const CTestHost::Result m =
        host.shell("mkdir -p /media/iso && fuseiso /tmp/bundle.iso /media/iso && "
                   "sha512sum /media/iso/packages/x64/tarq_bin_x64 /media/iso/packages/fw.scexe && "
                   "fusermount -u /media/iso");
    ASSERT_TRUE(m.ok()) << m.describe();
    const QString tree = out.filePath("b/tree/packages/");
    // The digests worked out inside the host from the mounted image must equal those of the tree
    // on this side, so the content is compared without copying it back.
    EXPECT_NE(m.out.find(sha512(tree + "x64/tarq_bin_x64").toStdString()), std::string::npos) << m.out;
    EXPECT_NE(m.out.find(sha512(tree + "fw.scexe").toStdString()), std::string::npos) << m.out;
}

TEST(TarqBundle, BadDescriptionsAreRefusedWithAReason)
{
    // `reason` is a part of the message expected on standard error, not the full text.
    struct Case
    {
        const char* description;
        const char* reason;
    };
    // A path and a repeated name are refused with the same message. For text that is not JSON just
    // the program's prefix is expected, which keeps the parser's wording out of the test.
    const Case cases[] = {
        {"[1, 2]", "must be a JSON object"},
        {"{\"layout\": \"newest\"}", "layout must be debranded or older"},
        {"{\"folder\": \"media\"}", "folder must be packages or cvn/swpackages"},
        {"{\"components\": [{\"file\": \"../x.rpm\"}]}", "plain file name"},
        {"{\"components\": [{\"file\": \"a.scexe\"}, {\"file\": \"a.scexe\"}]}", "plain file name"},
        {"{\"engine_signature\": \"maybe\"}", "engine_signature must be"},
        {"{not json", "tarq-bundle:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        QTemporaryDir out;
        const ProcRun r = buildBundle(c.description, out.filePath("b"));
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(c.reason)) << r.describe();
        // A refused description must leave no bundle.json behind.
        EXPECT_FALSE(QFileInfo::exists(out.filePath("b/bundle.json")));
    }
    // An output folder that already holds something is never written into.
    QTemporaryDir out;
    ASSERT_TRUE(writeAll(out.filePath("b/keep.txt"), "mine"));
    // An empty description is valid and builds a default bundle, so the refusal here can come from
    // the occupied folder alone.
    const ProcRun r = buildBundle("{}", out.filePath("b"));
    EXPECT_EQ(r.exitCode, 1);
    // The full listing shows both that the existing file stayed and that nothing was put beside
    // it.
    EXPECT_EQ(QDir(out.filePath("b")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"keep.txt"});
}
