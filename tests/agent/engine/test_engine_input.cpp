// The engine's input file for the three operations, the TPM rule, the
// argument lists, the encryption under a per-run key, and the refusal of
// values that would break the file's lines. In a test host, which holds the
// local settings records.

#include "test_engine_util.h"

#include "testhost.h"

#include <QProcess>

#include <sys/stat.h>

using engtest::writeAll;

class EngineInput : public EngineTest
{
protected:
    // The adapter's engine version, as the version check records it.
    void checkVersion(CCVNTARQAdapter& engine, const char* version)
    {
        writeProgram(false, QByteArray("echo 'Brennic Manager ") + version + "'");
        // The flag is process-wide, so it is cleared for the check alone and then put back. The
        // check uses EXPECT_EQ because an ASSERT_EQ would return on failure and leave the flag
        // changed for whatever runs next.
        const bool kyv10 = CGlobal::g_isKyv10orHigher;
        CGlobal::g_isKyv10orHigher = false;
        EXPECT_EQ(engine.checkCVNTARQVersion(), 0);
        CGlobal::g_isKyv10orHigher = kyv10;
    }
};

TEST_F(EngineInput, TextsOfTheThreeOperations)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* settings;
        const char* operation;
        bool debranded;
        QString expected;
    };
    const QString e = engineFolder();
    // The four lines that turn a run into a report without installing; Stage and Verify carry
    // them, Deploy never does in these cases.
    const QString dry = "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=" + e;
    const QString base = "SILENT=YES\nSOURCEPATH=/src";
    const char* both =
        "{\"InstallationOptions\":{\"FirmwareOnly\":true,\"SoftwareOnly\":true,\"Rewrite\":true,"
        "\"Downgrade\":true}}";
    const char* firmware =
        "{\"InstallationOptions\":{\"FirmwareOnly\":true,\"SoftwareOnly\":false,\"Rewrite\":true,"
        "\"Downgrade\":true}}";
    // Both "only" options together become FORCEALL, a single one becomes ROMONLY or SOFTWAREONLY.
    // Verify drops FORCEALL, REWRITE and DOWNGRADE but keeps a single restriction: the firmware
    // settings give it ROMONLY alone. DirectDeploy adds the dependency line to Deploy only, since
    // Stage already has it among the dry-run lines and must not get it twice.
    const Case cases[] = {
        {"{}", "Deploy", false, base},
        {"{}", "Stage", false, base + dry},
        {"{}", "Verify", false, base + dry},
        {"{\"DirectDeploy\":true}", "Deploy", false, base + "\nONFAILEDDEPENDENCY=OMITCOMPONENT"},
        {"{\"DirectDeploy\":true}", "Stage", false, base + dry},
        {both, "Stage", false, base + dry + "\nFORCEALL=YES\nREWRITE=YES\nDOWNGRADE=YES"},
        {both, "Deploy", false, base + "\nFORCEALL=YES\nREWRITE=YES\nDOWNGRADE=YES"},
        {both, "Verify", false, base + dry},
        {firmware, "Deploy", false, base + "\nROMONLY=YES\nREWRITE=YES\nDOWNGRADE=YES"},
        {firmware, "Verify", false, base + dry + "\nROMONLY=YES"},
        {"{\"InstallationOptions\":{\"SoftwareOnly\":true}}", "Verify", false,
         base + dry + "\nSOFTWAREONLY=YES"},
        {"{}", "Deploy", true, "DEBUGLOGDIR=" + QDir(path("work")).canonicalPath() + "\n" + base},
    };
    for (const Case& c : cases)
    {
        useSettings(c.settings);
        auto engine = makeAdapter(false, c.debranded, QStringLiteral("/src"));
        EXPECT_EQ(engine->prepareInputFileContents(QLatin1String(c.operation)).toStdString(),
                  c.expected.toStdString())
            << c.settings << " " << c.operation;
    }
    // Without the work folder the engine folder stands in for it.
    CGlobal::g_tmpDir = QDir(path("missing"));
    // The settings of the last case still stand, so only the DEBUGLOGDIR line may differ from that
    // case's text.
    EXPECT_EQ(makeAdapter(false, true, "/src")->prepareInputFileContents("Deploy"),
              "DEBUGLOGDIR=" + e + "\n" + base);
}

TEST_F(EngineInput, CredentialSectionOnlyForNewEnginesWithALogin)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    const QString base = "SILENT=YES\nSOURCEPATH=/src";
    // The first line break ends the SOURCEPATH line, which has none of its own, and the second
    // leaves a blank line before the section header.
    const QString section = "\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\nNIMO_USERNAME=admin\n"
                            "NIMO_PASSWORD=s3cret\n[END]";
    struct Case
    {
        const char* version;
        const char* user;
        const char* password;
        bool section;
    };
    // The section needs a recent engine and both halves of the login. The first two version parts
    // behave like a decimal number: 8.10 passes as 8.1 does, while 8.09 stays below it although 9
    // is more than 1. With 8.2.0 an empty user or an empty password is enough to leave the section
    // out.
    const Case cases[] = {{"8.1.0.4", "admin", "s3cret", true}, {"8.10", "admin", "s3cret", true},
                          {"8.09", "admin", "s3cret", false},   {"7.5.0", "admin", "s3cret", false},
                          {"8.2.0", "admin", "", false},        {"8.2.0", "", "s3cret", false}};
    for (const Case& c : cases)
    {
        adapter->setNimoCredentials(QLatin1String(c.user), QLatin1String(c.password));
        auto engine = makeAdapter(false, false, "/src");
        checkVersion(*engine, c.version);
        EXPECT_EQ(engine->prepareInputFileContents("Deploy"), c.section ? base + section : base) << c.version;
    }
    // The logged text never holds the login.
    EXPECT_FALSE(log().text().contains("s3cret"));
    EXPECT_TRUE(log().has("TARQ input file content is " + base));
}

TEST_F(EngineInput, TpmRuleAndArgumentLists)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings("{\"IgnoreWarnings\":true}");
    struct Case
    {
        const char* version; // "" for no version check
        RetCode tpm;
        QStringList arguments;
        QString text;
    };
    // State 0 means a TPM was found. The engine version then decides how the bypass travels: as an
    // argument, whose name changes between 7.4.0 and 7.5.1, or from 8.1.0 as a line of the input
    // file. An engine whose version was not checked is treated like the newest. In states 1 and -1
    // neither output gets anything.
    const Case cases[] = {{"7.4.0", 0, {"-tpmbypass"}, ""},
                          {"7.5.1", 0, {"-ignore_tpm"}, ""},
                          {"8.1.0", 0, {}, "TPMBYPASS=YES\n"},
                          {"", 0, {}, "TPMBYPASS=YES\n"},
                          {"7.4.0", 1, {}, ""},
                          // A query that failed (the REST lock not taken) is no TPM either.
                          {"7.4.0", -1, {}, ""}};
    for (const Case& c : cases)
    {
        script->setTpmState(c.tpm);
        auto engine = makeAdapter();
        // Skipping the check leaves this adapter without a recorded version, which is what the
        // empty entry stands for.
        if (*c.version)
            checkVersion(*engine, c.version);
        QStringList arguments;
        QString text;
        engine->updateTPMFlag(arguments, text);
        EXPECT_EQ(arguments, c.arguments) << c.version;
        EXPECT_EQ(text, c.text) << c.version;
    }
    auto engine = makeAdapter();
    QStringList stage, deploy, verify;
    engine->getCommandArgList(stage, "/e/stageinputfile.txt", "Stage");
    engine->getCommandArgList(deploy, "/e/deployinputfile.txt", "Deploy");
    engine->getCommandArgList(verify, "/e/verifyinputfile.txt", "Verify");
    // IgnoreWarnings is still true here, yet only Deploy passes it on, and only Stage overrides
    // the database. The file path has to follow -inputfileenc directly, as it is that switch's
    // value.
    EXPECT_EQ(stage, QStringList({"-overridedb", "-inputfileenc", "/e/stageinputfile.txt"}));
    EXPECT_EQ(deploy, QStringList({"-ignore_warnings", "-inputfileenc", "/e/deployinputfile.txt"}));
    EXPECT_EQ(verify, QStringList({"-inputfileenc", "/e/verifyinputfile.txt"}));
    useSettings("{\"IgnoreWarnings\":false}");
    QStringList plain;
    makeAdapter()->getCommandArgList(plain, "/e/deployinputfile.txt", "Deploy");
    EXPECT_EQ(plain, QStringList({"-inputfileenc", "/e/deployinputfile.txt"}));
}

// The file holds only the hexadecimal cipher text: decrypted with the key
// handed back (AES-128-CBC, as the engine reads it), it gives the text.
TEST_F(EngineInput, EncryptedUnderAFreshKeyPerRun)
{
    WYN_RUN_IN_TEST_HOST();
    // The encryption goes through library functions that this call sets up, so it must succeed
    // before an input file is created.
    ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    auto engine = makeAdapter();
    const QString file = QDir(engineFolder()).filePath("stageinputfile.txt");
    QDir().mkpath(engineFolder());
    const QString text = "SILENT=YES\nSOURCEPATH=/src\nREPORTDIR=/e";
    QString first;
    QString second;
    // Mind the names: this earlier call fills "second" and the next one fills "first". The later
    // call overwrites the file, so "first" is the key that fits what is on disk and the one used
    // for decrypting below.
    ASSERT_EQ(engine->createEncryptedInputFile(text, file, second), 0);
    ASSERT_EQ(engine->createEncryptedInputFile(text, file, first), 0);
    EXPECT_NE(first, second);
    // 32 hexadecimal digits are the 16 bytes of an AES-128 key.
    ASSERT_EQ(first.size(), 32);
    const QByteArray hex = engtest::readAll(file);
    ASSERT_FALSE(hex.isEmpty());
    // fromHex skips characters that are not hexadecimal, so a line break or other stray byte in
    // the file would be lost on the way back and make the two sides differ.
    EXPECT_EQ(QByteArray::fromHex(hex).toHex(), hex.toLower()) << "only hexadecimal text";
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QProcess openssl;
    // With -nopad openssl hands back the padding too, so that the test can check the whole layout
    // of the plain text itself.
    openssl.start("openssl", {"enc", "-d", "-aes-128-cbc", "-K", first, "-iv", QString(32, '0'), "-nopad"});
    ASSERT_TRUE(openssl.waitForStarted());
    openssl.write(QByteArray::fromHex(hex));
    // openssl reads until its input ends; with the channel left open it would not finish and the
    // wait below would run out.
    openssl.closeWriteChannel();
    ASSERT_TRUE(openssl.waitForFinished());
    const QByteArray plain = openssl.readAllStandardOutput();
    ASSERT_GE(plain.size(), 16);
    // A leading block of the pad length, the text, then the padding.
    const int pad = static_cast<unsigned char>(plain.at(0));
    // The text has 39 characters. With the leading block of 16 and a pad of 9 the plain text is 64
    // bytes, and 64 - 16 - 9 gives the 39 back.
    EXPECT_EQ(plain.mid(16, plain.size() - 16 - pad), text.toLatin1());
}

// A value holding a line break would add lines of its own (another option,
// a second source path): the file is not written and the engine not started.
TEST_F(EngineInput, LineBreaksInValuesAreRefused)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    script->setTpmState(1);
    // The program leaves a file beside itself when it runs, so the absence of that file shows the
    // engine was not started.
    writeProgram(false, "touch \"$(dirname \"$0\")/started\"; exit 0");
    const QString started = QDir(engineFolder()).filePath("x64/started");
    // A carriage return is refused just like a line feed.
    for (const char* source : {"/src\nDOWNGRADE=YES", "/src\rDOWNGRADE=YES"})
    {
        auto engine = makeAdapter(false, false, QLatin1String(source));
        QList<QSharedPointer<CHIntent>> components;
        bool selfUpdate = false;
        QString file;
        EXPECT_EQ(engine->stage(components, selfUpdate, file, 60000), 1);
        EXPECT_EQ(engine->install(), 1);
        EXPECT_EQ(engine->verify(components), 1);
        EXPECT_FALSE(QFileInfo::exists(started));
        EXPECT_FALSE(QFileInfo::exists(QDir(engineFolder()).filePath("stageinputfile.txt")));
    }
    adapter->setNimoCredentials("admin", "pass\nSOURCEPATH=/elsewhere");
    auto engine = makeAdapter(false, false, "/src");
    // The login reaches the text only for a recent engine, so without this version and its check
    // the broken password would not be looked at and the refusal would go untested.
    writeProgram(false, "echo 'Brennic Manager 8.2.0'");
    EXPECT_EQ(engine->checkCVNTARQVersion(), 0);
    // An empty text is how prepareInputFileContents reports the refusal; callers must not write it
    // out as a valid input file.
    EXPECT_EQ(engine->prepareInputFileContents("Deploy"), QString());
    EXPECT_TRUE(
        log().has("A value of the TARQ input file holds a line break; the input file is not written"));
    // The log may say that a value was refused but must not repeat it, since it can be a password.
    EXPECT_FALSE(log().text().contains("elsewhere"));
}
