// The deployment engine's files: the signed aggregate hash, the signed overall hash and the built-in
// manifests, each against a real engine folder, real sha512sum and signatures made with openssl.

#include "securityutilitylinux.h"
#include "test_sec_util.h"

namespace
{

// The order counts. Tests pick files by position, such as 4 for the drop table program and 6 for
// the migration program, and the overall hash is taken over digest lines in this sequence.
const QStringList kNewer = {
    "gatherlogs.sh",           "x64/cvnoncfg",         "x64/tarq_bin_x64",      "x64/tarq_service_x64",
    "x64/tarq_drop_table_x64", "x64/libcvnoncfg64.so", "x64/tarq_migration_x64"};
// Holds the older names at the same positions as kNewer, so one index picks the matching file in
// either layout.
const QStringList kOlder = {"gatherlogs.sh",
                            "x64/cvnoncfg",
                            "x64/cvntarq_bin_x64",
                            "x64/cvntarq_service_x64",
                            "x64/cvntarq_drop_table_x64",
                            "x64/libcvnoncfg64.so",
                            "x64/cvntarq_migration_x64"};

// Path of a signing key in the test resource set. Tests that sign begin with
// SEC_REQUIRE_TEST_RESOURCES, which skips them where these keys do not exist.
QString privateKey(const char* name)
{
    return secResources() + "/private/" + name;
}

// A staging folder holding an engine.
class CEngineFolder
{
public:
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }
    void writeEngine(const QStringList& files)
    {
        // Every file's text contains its own name, so no two files share a digest and a mixed-up
        // lookup shows.
        for (const QString& f : files)
            ASSERT_TRUE(secWrite(file(f), "engine file " + f.toUtf8() + "\n"));
    }
    QByteArray digestLines(const QStringList& files) const
    {
        // Runs inside the engine folder with relative names, so a line reads as the digest, two
        // blanks and a path like x64/cvnoncfg, without the temporary folder's name. All the files
        // must exist by now, or sha512sum returns an error and the check below reports it.
        const CSecRun r = secRun("sha512sum", files, QByteArray(), path());
        EXPECT_EQ(r.exitCode, 0);
        return r.out;
    }
    // Newer layout with the signed aggregate hash.
    void makeAggregate()
    {
        // The steps build on each other: the digests need the files, and the signature is made
        // over the finished hash file. A later change to the hash file calls for signing again.
        writeEngine(kNewer);
        secWrite(file("tarq810_b12.txt"), "");
        secWrite(file("tarq_aggr_linux64.hash"), digestLines(kNewer));
        secSignEngineFile(file("tarq_aggr_linux64.hash"), file("tarq_aggr_linux64.compsig"),
                          privateKey("NEWNIMO5.key"));
    }
    // The signed overall hash, in the newer layout (build file of version 810) or the older one.
    void makeOverall(bool newer)
    {
        writeEngine(newer ? kNewer : kOlder);
        if (newer)
            secWrite(file("tarq810_b12.txt"), "");
        // A hash of hashes: with no file names sha512sum reads the digest lines from its standard
        // input, and the result is one line. Any change to a file alters its digest line and with
        // it this value.
        const QByteArray overall = secRun("sha512sum", {}, digestLines(newer ? kNewer : kOlder)).out;
        secWrite(file("tarq_linux64.hash"), overall);
        // The layout decides the key: the newer one is signed with NEWNIMO5, the older one with
        // NIMO5.
        secSignEngineFile(file("tarq_linux64.hash"), file("tarq_linux64.compsig"),
                          privateKey(newer ? "NEWNIMO5.key" : "NIMO5.key"));
    }
    // The older engine that the built-in manifests describe.
    void makeManifestEngine(const QString& buildFile)
    {
        // Copied from the resource set rather than written like the other engines, because the
        // digests in the built-in manifests are fixed and fit only these bytes.
        for (const QString& f : kOlder)
            ASSERT_TRUE(QFile::copy(secResources() + "/engine-older/" + f, file(f))) << f.toStdString();
        // Only the name of the build file matters, not its content: the digits between "tarq" and
        // the underscore select the manifest, so cvntarq753_b5.txt leads to tarq753.sha512.
        secWrite(file(buildFile), "");
    }

private:
    QTemporaryDir m_dir;
};

// The ways an engine can be proved. A test never passes one of these to the verifier, which gets
// the folder alone and goes by the files that make() put there.
enum Method
{
    Aggregate,
    OverallNewer,
    OverallOlder,
    Manifest
};

void make(CEngineFolder& e, Method m)
{
    // Has to come first: QFile::copy in makeManifestEngine creates no missing folders.
    QDir().mkpath(e.file("x64"));
    switch (m)
    {
    case Aggregate:
        e.makeAggregate();
        break;
    case OverallNewer:
        e.makeOverall(true);
        break;
    case OverallOlder:
        e.makeOverall(false);
        break;
    case Manifest:
        e.makeManifestEngine("cvntarq753_b5.txt");
        break;
    }
}

} // namespace

TEST(SecEngine, EveryMethodPassesAGoodEngineAndFailsAChangedByteAMissingFileAndABadSignature)
{
    SEC_REQUIRE_TEST_RESOURCES();
    secEnsureCrypto();
    struct Case
    {
        Method method;
        const char* name;
        const char* success;
        QStringList files;
    } cases[] = {
        {Aggregate, "aggregate", "Verification of x64/tarq_migration_x64 has succeeded", kNewer},
        {OverallNewer, "overall newer", "Verification of tarq hash has succeeded", kNewer},
        {OverallOlder, "overall older", "Verification of tarq hash has succeeded", kOlder},
        {Manifest, "manifest", "The verification of TARQ Files for version=[753] has succeeded.", kOlder}};
    // Verification must leave the process's current folder as it found it, on success and on
    // failure; both are compared with this value.
    const QString cwd = QDir::currentPath();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            CSecLog log;
            CEngineFolder e;
            make(e, c.method);
            CSecurityUtilityLinux v;
            EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 0) << log.text().toStdString();
            EXPECT_TRUE(log.has("INFO", c.success));
            EXPECT_EQ(QDir::currentPath(), cwd);
        }
        // Each fault starts from a good engine with a new log: 0 changes a byte, 1 removes a file,
        // and 2 attacks the proof itself, the signature or, for the manifest method, the manifest.
        for (int fault = 0; fault < 3; ++fault)
        {
            CSecLog log;
            CEngineFolder e;
            make(e, c.method);
            if (fault == 0) // one changed byte
            {
                QByteArray bytes = secRead(e.file(c.files.at(4)));
                // Flips the lowest bit, which always gives a different byte and keeps the file's
                // length. In a written engine file the fourth byte, the "i" of "engine", becomes
                // "h".
                bytes[3] = bytes[3] ^ 0x01;
                secWrite(e.file(c.files.at(4)), bytes);
            }
            else if (fault == 1)
            {
                QFile::remove(e.file(c.files.at(6)));
            }
            else if (c.method == Manifest) // the bundle's own manifest never counts
            {
                secWrite(e.file("tarq753.sha512"), e.digestLines(kOlder));
                QFile::remove(e.file(kOlder.at(2)));
                secWrite(e.file(kOlder.at(2)), "replaced\n");
                // Taken again after the swap, so the bundle's manifest agrees with the replaced
                // file. Verification passes only if it believes that manifest instead of the
                // built-in one.
                secWrite(e.file("tarq753.sha512"), e.digestLines(kOlder));
            }
            else // a signature by a key of the bundle's own, with that key put beside it
            {
                const QString hash = c.method == Aggregate ? "tarq_aggr_linux64.hash" : "tarq_linux64.hash";
                const QString sig =
                    c.method == Aggregate ? "tarq_aggr_linux64.compsig" : "tarq_linux64.compsig";
                // The signature made below is valid for this new key. Its public half is stored
                // under both names that the built-in keys use in the engine folder, so the check
                // fails only if the verifier puts its own copy in place before reading.
                secOpenssl({"genrsa", "-out", e.file("own.key"), "2048"});
                secOpenssl({"rsa", "-in", e.file("own.key"), "-pubout", "-out", e.file("NEWNIMO5.pem")});
                secOpenssl(
                    {"rsa", "-in", e.file("own.key"), "-RSAPublicKey_out", "-out", e.file("NIMO5.rsa")});
                secSignEngineFile(e.file(hash), e.file(sig), e.file("own.key"));
            }
            CSecurityUtilityLinux v;
            EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 1) << "fault " << fault;
            // The manifest check's report file must not stay behind in the engine folder, not even
            // after a failure.
            EXPECT_FALSE(QFileInfo::exists(e.file("outfile.txt")));
            EXPECT_EQ(QDir::currentPath(), cwd);
            // The manifest method has no signature to verify, so this message is expected from the
            // signed methods only.
            if (fault == 2 && c.method != Manifest)
            {
                EXPECT_TRUE(log.has("ERROR", "EVP_DigestVerifyFinal failure"));
            }
            if (fault == 1 && c.method == Aggregate) // a file that cannot be read has no digest
            {
                EXPECT_TRUE(log.has("ERROR", "Unable to generate sha512sum hash for " + c.files.at(6)));
            }
        }
    }
}

TEST(SecEngine, AggregateMethodReadsItsLinesAsWritten)
{
    SEC_REQUIRE_TEST_RESOURCES();
    secEnsureCrypto();
    CSecurityUtilityLinux v;
    const QString text = "AAAA  x64/TARQ_BIN_X64\nbbbb  x64/tarq_bin_x64\ncccc\n";
    // getChecksum gives the text before the first blank of the first matching line. The upper-case
    // path in line one matches, so the result is AAAA and not the bbbb of the exact match below
    // it.
    EXPECT_EQ(v.getChecksum(text, "x64/tarq_bin_x64"), "AAAA") << "first line that holds the path, any case";
    EXPECT_EQ(v.getChecksum(text, "x64/none"), "");
    // An empty path would be found in every line, so it needs its own answer: no digest.
    EXPECT_EQ(v.getChecksum(text, ""), "");
    EXPECT_EQ(v.getChecksum("", "x64/tarq_bin_x64"), "");
    EXPECT_EQ(v.getChecksum("cccc\n", "cccc"), "cccc") << "a line without a blank is the digest";

    // Upper-case digests pass; the first failing file ends the check.
    CSecLog log;
    CEngineFolder e;
    QDir().mkpath(e.file("x64"));
    e.writeEngine(kNewer);
    QByteArray lines = e.digestLines(kNewer);
    // The text ends in a newline, so the split leaves an empty last element, and the join further
    // down restores that newline.
    QList<QByteArray> rows = lines.split('\n');
    // A SHA-512 digest is 512 bits, 4 to a hex digit, so the first 128 characters are the digest.
    // Only these change; the blanks and the path stay.
    rows[0] = rows[0].left(128).toUpper() + rows[0].mid(128);
    // Row 2 is x64/tarq_bin_x64. Its digest no longer fits, while rows 0 and 1 still pass.
    rows[2] = QByteArray(128, '0') + rows[2].mid(128);
    secWrite(e.file("tarq_aggr_linux64.hash"), rows.join('\n'));
    // Signed after the edits, so the signature holds and the failure can come only from comparing
    // digests.
    secSignEngineFile(e.file("tarq_aggr_linux64.hash"), e.file("tarq_aggr_linux64.compsig"),
                      privateKey("NEWNIMO5.key"));
    // A bundle that also brings the overall hash is still judged by the aggregate one.
    secWrite(e.file("tarq_linux64.hash"), "garbage");
    EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 1);
    EXPECT_TRUE(log.has("INFO", "Verification of gatherlogs.sh has succeeded"));
    EXPECT_TRUE(log.has("ERROR", "Verification failed for x64/tarq_bin_x64"));
    EXPECT_TRUE(log.has("INFO", "Checksum available in agg hash=" + QString(128, '0')));
    // The service program is the next name after the failing one, so any mention of it would mean
    // that the check had gone on.
    EXPECT_FALSE(log.contains("x64/tarq_service_x64")) << "later files are not checked";
    EXPECT_EQ(secRead(e.file("NEWNIMO5.pem")), secRead(":/NEWNIMO5.pem")) << "the built-in key was used";
}

TEST(SecEngine, OverallMethodComparesTheTrimmedTextsExactly)
{
    SEC_REQUIRE_TEST_RESOURCES();
    secEnsureCrypto();
    for (bool upper : {false, true})
    {
        CSecLog log;
        CEngineFolder e;
        QDir().mkpath(e.file("x64"));
        e.makeOverall(false);
        QByteArray hash = secRead(e.file("tarq_linux64.hash"));
        // Extra line ends must not matter, since both texts are trimmed before the comparison.
        // Letter case does matter here, unlike in the aggregate method, where upper-case digests
        // pass.
        hash = (upper ? hash.trimmed().toUpper() : hash.trimmed()) + "\n\n\n";
        secWrite(e.file("tarq_linux64.hash"), hash);
        // makeOverall signed the earlier bytes. Without a new signature both rounds would fail at
        // the signature and never reach the comparison.
        secSignEngineFile(e.file("tarq_linux64.hash"), e.file("tarq_linux64.compsig"),
                          privateKey("NIMO5.key"));
        CSecurityUtilityLinux v;
        EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), upper ? 1 : 0) << upper;
        EXPECT_EQ(secRead(e.file("NIMO5.rsa")), secRead(":/NIMO5.rsa")) << "older layout: the PKCS #1 key";
        EXPECT_TRUE(QFileInfo(e.file("wyn-tarq.hash")).isFile());
        if (upper)
        {
            EXPECT_TRUE(log.has(
                "ERROR",
                "Hash strings of TARQ files in XPK did not match with the hash strings carried by WYN"));
        }
    }
}

TEST(SecEngine, OverallHashWorkFileReplacesALinkInsteadOfWritingThroughIt)
{
    SEC_REQUIRE_TEST_RESOURCES();
    secEnsureCrypto();
    CSecLog log;
    CEngineFolder e;
    QDir().mkpath(e.file("x64"));
    e.makeOverall(true);
    QTemporaryDir outside;
    const QString victim = outside.filePath("victim");
    secWrite(victim, "keep me");
    // The link carries the name of the verifier's work file. Opening that name for writing would
    // follow the link and overwrite the file outside the engine folder.
    ASSERT_TRUE(QFile::link(victim, e.file("wyn-tarq.hash")));
    CSecurityUtilityLinux v;
    EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 0);
    EXPECT_EQ(secRead(victim), "keep me");
    EXPECT_FALSE(QFileInfo(e.file("wyn-tarq.hash")).isSymLink());
}

TEST(SecEngine, ManifestMethodTriesEachVersionInNameOrder)
{
    SEC_REQUIRE_TEST_RESOURCES();
    CSecLog log;
    CEngineFolder e;
    QDir().mkpath(e.file("x64"));
    // Three build files give three tries. As "7" sorts before "_", the order is 760, the empty
    // version, then 753, and only the last has a usable manifest.
    e.makeManifestEngine("cvntarq760_b1.txt");
    secWrite(e.file("cvntarq_b2.txt"), "");                    // "tarq" right before "_": an empty version
    secWrite(e.file("tarq753_b5.txt"), "");                    // last in name order
    secWrite(e.file("tarq760.sha512"), e.digestLines(kOlder)); // the bundle's own, never used
    CSecurityUtilityLinux v;
    // One version that verifies is enough; the two failed tries before it are logged but do not
    // decide the result.
    EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 0) << log.text().toStdString();
    EXPECT_EQ(v.stagingDirectory, e.path());
    // The bundle brings a tarq760.sha512 with matching digests, yet the try fails because the
    // agent has no built-in manifest of that name.
    const int noManifest = log.indexOf("ERROR", "The SHA512 file=[tarq760.sha512] could not be copied");
    EXPECT_GE(noManifest, 0);
    EXPECT_TRUE(log.has("ERROR", QString("The SHA512 file=[tarq760.sha512] could not be located in "
                                         "stagingDirectory=[%1]. verification will fail.")
                                     .arg(e.file("tarq760.sha512"))));
    EXPECT_GT(log.indexOf("ERROR", "The version string is empty. verification will fail."), noManifest);
    EXPECT_TRUE(
        log.has("INFO", "The SHA512 verification of version=[753] has succeeded. Running verified TARQ."));
    EXPECT_FALSE(QFileInfo::exists(e.file("outfile.txt")));
    // The manifest in the folder is a copy of the built-in one, put there by the verifier.
    EXPECT_EQ(secRead(e.file("tarq753.sha512")), secRead(":/tarq753.sha512"));

    // The version is what stands between "tarq" and the underscore. A name lacking either part
    // adds no entry, so four names give two versions, in the order given.
    EXPECT_EQ(
        v.determineCvntarqVersion({"cvntarq740_b1.txt", "nounderscore.txt", "tarq753_b2.txt", "x_b.txt"}),
        QStringList({"740", "753"}));
    // The path in the message comes from stagingDirectory, which the verification above has set.
    EXPECT_TRUE(log.has("ERROR", QString("The CVNTARQ build filename is not correctly formatted at "
                                         "stagingDirectory=[%1]. Staging will fail.")
                                     .arg(e.path())));
    // An empty list of versions counts as a failure: with nothing tried, nothing is proved.
    EXPECT_EQ(v.checkCVNTARQSignature({}), 1);
}

TEST(SecEngine, ManifestCheckFailureIsReportedWithTheReport)
{
    SEC_REQUIRE_TEST_RESOURCES();
    CSecLog log;
    CEngineFolder e;
    QDir().mkpath(e.file("x64"));
    e.makeManifestEngine("cvntarq740_b1.txt");
    secWrite(e.file("x64/cvnoncfg"), "changed\n");
    CSecurityUtilityLinux v;
    EXPECT_EQ(v.verifyCVNTARQFiles(e.path()), 1);
    EXPECT_TRUE(log.has("ERROR", "The SHA512 verification of version=[740] has failed. TARQ not verified."));
    // The line that sha512sum writes for the failing file has to reach the run log, since the
    // report file itself is removed.
    EXPECT_TRUE(log.contains("x64/cvnoncfg: FAILED"));
    EXPECT_FALSE(QFileInfo::exists(e.file("outfile.txt")));

    // Takes over the run log while the first one still exists. It is destroyed before the first,
    // so each puts back the logger it found.
    CSecLog none;
    CEngineFolder bare;
    secWrite(bare.file("nobuildfile.txt"), "");
    // No hash file and no name with a version leave no method to apply, and that ends in failure.
    // The message names the new folder although the object has already verified another one.
    EXPECT_EQ(v.verifyCVNTARQFiles(bare.path()), 1);
    EXPECT_TRUE(
        none.has("ERROR", QString("The CVNTARQ version cannot be determined at stagingDirectory=[%1]. "
                                  "Staging will fail.")
                              .arg(bare.path())));
}
