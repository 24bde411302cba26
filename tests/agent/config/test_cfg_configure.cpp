// The configure command over the real settings facade and data interface:
// programs read in numbered pieces from the controller's blob store, joined,
// checked with the real gpg against the maker's built-in keys and run by the
// real Python interpreter, with each task's outcome written to the task page.

#include "test_cfg_util.h"

#include "configurecommandexecutor.h"

#include <QFileInfo>

using cfg::plainParameter;

namespace
{
// The tests append bare file names to this text, so the constant has to end in a slash.
const QString SignatureFolder = QString::fromLatin1(CConfigureCommandExecutor::SignatureFolder);

// The controller's blob store with listing and reading, keyed by namespace.
class CConfigBlobLib : public CFakeRedfishLib
{
public:
    // The map is shared, not copied: blobs that program() stores after prepare() has built the
    // adapter are still seen by the next call.
    CConfigBlobLib(std::shared_ptr<CFakeRedfishScript> script,
                   std::shared_ptr<QMap<QString, QByteArray>> blobs, const FakeLogin& login)
        : CFakeRedfishLib(script, login), m_blobs(blobs)
    {
    }
    // The result is 0 for success and 1 for failure. The arguments are found by their position in
    // the link after a split at single spaces, so a name with a space in it would shift the words
    // behind it.
    RetCode executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                               QString& etag, int retry) override
    {
        // The blob store is reached through this one operation, matched without regard to case;
        // page reads and writes fall through to the base fake.
        if (operation.compare(REST_CVNGOOEY, Qt::CaseInsensitive) != 0)
            return CFakeRedfishLib::executeRedfishCall(operation, link, body, output, etag, retry);
        const QStringList words = link.split(' ');
        if (words.value(0) == "--list")
        {
            // Word 2 is the namespace. The slash added to it keeps "tmp" from matching a key such
            // as "tmpx/a", and section() strips it again, so "tmp/biosActuatorZIP12" is listed as
            // "biosActuatorZIP12". QMap walks its keys in text order, so 10, 11 and 12 are listed
            // before 2 and the caller has to sort the pieces by number.
            output.clear();
            for (auto it = m_blobs->cbegin(); it != m_blobs->cend(); ++it)
                if (it.key().startsWith(words.value(2) + "/"))
                    output += it.key().section('/', 1).toUtf8() + '\n';
            return 0;
        }
        if (words.value(0) == "--read")
        {
            // Word 2 is the blob's name, word 4 its namespace and word 6 the local file that
            // receives the bytes. The content goes to that file and output is left untouched.
            const QString key = words.value(4) + "/" + words.value(2);
            if (!m_blobs->contains(key))
                return 1;
            // The condition covers both the open and the write. An empty blob writes 0 bytes and
            // still counts as success, because the test is for >= 0.
            QFile file(words.value(6));
            return file.open(QIODevice::WriteOnly) && file.write(m_blobs->value(key)) >= 0 ? 0 : 1;
        }
        return 1;
    }

private:
    std::shared_ptr<QMap<QString, QByteArray>> m_blobs;
};

// Builds one entry of the task page. The texts are inserted without JSON escaping, so they must
// hold no quote or backslash. Program and state go in through a single arg() call, which keeps a
// percent sign in the program name from being taken for the state's placeholder.
QString task(const QString& type, int order, const QString& program, const QString& state = "Pending")
{
    return QStringLiteral(
               "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"%1\",\"Order\":%2,\"ProgramName\":\"%3\","
               "\"SourceUri\":\"http://h/"
               "f.img\"},\"TaskResults\":{\"TaskState\":\"%4\",\"MessageID\":\"\"}}}")
        .arg(type)
        .arg(order)
        .arg(program, state);
}
} // namespace

class CfgConfigure : public ConfigTest
{
protected:
    // The data interface over the blob store above, the agent's pages, the
    // maker's signing home copied in and "python" on the path.
    void prepare(const QStringList& tasks)
    {
        // The interface was built on the adapter, so it is released before the adapter is
        // replaced, and the new one is made after the new adapter.
        dataInterface.reset();
        // Local copies let the factory below capture the shared pointers by value, so it holds its
        // own share of the script and the blobs and does not reach through the fixture.
        auto script = this->script;
        auto blobs = this->blobs;
        adapter.reset(new CZRVAdapter(path(QStringLiteral("bin")), true, true, 1,
                                      [script, blobs](const QString& user, const QString& password,
                                                      bool isKyv10, const QString& cert, const QString& key,
                                                      const QString& keyPassword) -> CRedfishLib*
                                      {
                                          FakeLogin login{user, password, isKyv10, cert, key, keyPassword};
                                          return new CConfigBlobLib(script, blobs, login);
                                      }));
        dataInterface.reset(new CZRVInterface(*adapter, true, 1));
        start(QStringLiteral("ondemand"));
        // A second prepare() in the same test replaces both pages, so outcomes written by the run
        // before it are gone and the tasks start from the state given here.
        script->storePage(di::TasksUri, ("{\"TaskSettings\":[" + tasks.join(',') + "]}").toUtf8());
        script->storePage(di::ManagerTasksUri, "{\"TaskSettings\":[]}");
        ASSERT_TRUE(QDir().mkpath(SignatureFolder));
        // The link is made just once per machine. This writes under /usr/bin, which is why the
        // tests call WYN_RUN_IN_TEST_HOST before prepare().
        if (!QFileInfo::exists("/usr/bin/python"))
        {
            ASSERT_TRUE(QFile::link("/usr/bin/python3", "/usr/bin/python"));
        }
        // The folder's existence stands for both steps, the copied signing home and the public
        // keys. Removing the .pub files alone would not bring them back; remove this folder too.
        // Mode 700 is what gpg expects of a home folder.
        if (!QFileInfo::exists("/var/tmp/makerkeys"))
        {
            ASSERT_EQ(std::system("cp -r " WYN_BINARY_DIR "/resources/private/gnupg /var/tmp/makerkeys && "
                                  "chmod 700 /var/tmp/makerkeys"),
                      0);
            ASSERT_EQ(std::system("cp " WYN_BINARY_DIR "/resources/set/*.pub /opt/wyn/signature_files/"), 0);
        }
    }
    // The program cut into pieces stored under the keys, and its signature by
    // the signing home given.
    void program(const QString& nameSpace, const QStringList& keys, const QStringList& pieces,
                 const QString& signedText = QString(), const QString& home = "/var/tmp/makerkeys")
    {
        // Clearing first means a call leaves exactly the pieces it was given, with none from an
        // earlier program.
        blobs->clear();
        QByteArray whole;
        for (int i = 0; i < keys.size(); ++i)
        {
            (*blobs)[nameSpace + "/" + keys[i]] = pieces[i].toUtf8();
            // The pieces are joined in the order of the lists, so callers must pass them in the
            // order in which the agent is expected to join them.
            whole += pieces[i].toUtf8();
        }
        QFile text("/var/tmp/program.py");
        ASSERT_TRUE(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A null signedText signs the joined pieces. An empty but non-null string would count as
        // given and sign an empty text.
        text.write(signedText.isNull() ? whole : signedText.toUtf8());
        text.close();
        // In batch mode gpg does not overwrite an existing output file, so a signature left by an
        // earlier call would make the signing fail.
        QFile::remove(SignatureFolder + "biosActuatorZIP.sig");
        const std::string sign = "gpg --batch --quiet --homedir " + home.toStdString() +
                                 " --detach-sign --output " + SignatureFolder.toStdString() +
                                 "biosActuatorZIP.sig /var/tmp/program.py";
        ASSERT_EQ(std::system(sign.c_str()), 0);
    }
    int configure(const QString& options = "BIOS")
    {
        // The true after the adapter marks the run as offline; TaskWalk passes false there and
        // gets the refusal for online mode.
        CConfigureCommandExecutor executor(false, true, {plainParameter("options", options)}, *facade,
                                           *dataInterface, *adapter, true, false, 0, 0);
        return executor.execute();
    }
    QJsonObject results(int index) const
    {
        // Reads the page back from the store, so it shows what the run wrote. An index past the
        // end gives an empty object, and its members then compare as empty strings.
        return stored(di::TasksUri)
            .value("TaskSettings")
            .toArray()
            .at(index)
            .toObject()
            .value("Properties")
            .toObject()
            .value("TaskResults")
            .toObject();
    }
    std::shared_ptr<QMap<QString, QByteArray>> blobs = std::make_shared<QMap<QString, QByteArray>>();
};

TEST_F(CfgConfigure, TwelvePiecesJoinedInNumericOrderAndRun)
{
    WYN_RUN_IN_TEST_HOST();
    prepare({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    QStringList keys;
    QStringList pieces;
    for (int i = 1; i <= 11; ++i)
    {
        // Pieces 1 to 11 each set one variable and piece 12 checks two of them. Joined in text
        // order, piece 12 would come before piece 2, so the text would differ from the signed one
        // and step2 would not exist yet when it is read.
        keys << QStringLiteral("biosActuatorZIP%1").arg(i);
        pieces << QStringLiteral("step%1 = %1\n").arg(i);
    }
    keys << "biosActuatorZIP12";
    pieces << "import sys\nsys.exit(0 if step2 == 2 and step11 == 11 else 9)\n";
    program("tmp", keys, pieces);
    EXPECT_EQ(configure(), 0);
    EXPECT_EQ(results(0).value("TaskState").toString(), "Activated");
    EXPECT_EQ(results(0).value("MessageID").toString(), "Success");
    EXPECT_TRUE(log().has("Aggregation of files done. File created in staging directory"));
    // The agent's keyring, its own and closed to others.
    struct stat info;
    ASSERT_EQ(::stat("/etc/config/wyn/configurekeys/keyring.kbx", &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The infrastructure manager's page gets the agent's list.
    EXPECT_EQ(stored(di::ManagerTasksUri).value("TaskSettings").toArray().size(), 1);
}

TEST_F(CfgConfigure, OnePieceOtherNamespaceAndExitCodes)
{
    WYN_RUN_IN_TEST_HOST();
    // A single numbered piece in a namespace of its own runs under the program's name.
    prepare({task("BIOS", 1, "/cfgstore/biosActuatorZIP")});
    program("cfgstore", {"biosActuatorZIP1"}, {"import sys\nsys.exit(3)\n"});
    // The script's own code, 3, is not passed on: the command returns 1 and the reason is found in
    // the task's MessageID.
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(results(0).value("TaskState").toString(), "Failed");
    EXPECT_EQ(results(0).value("MessageID").toString(), "BiosSettingFailApplySettings");

    const struct
    {
        // The mapping depends on the code and the type together and is called directly, without
        // running a program. Codes 16 for BIOS and 12 for STORAGE both end in the general id for
        // an unexpected exit code.
        int code;
        const char* type;
        const char* id;
    } table[] = {{16, "BIOS", "IncorrectExitCodeForConfigure"},
                 {170, "STORAGE", "LssNoLogicalDriveResent"},
                 {12, "STORAGE", "IncorrectExitCodeForConfigure"},
                 {201, "BIOS", "BiosWriteResultToBlobFailed"}};
    for (const auto& row : table)
        EXPECT_EQ(CConfigureCommandExecutor::mapExitCodeForConfigure(row.code, row.type), row.id) << row.code;
}

TEST_F(CfgConfigure, UntrustedOrWrongSignaturesAreRefused)
{
    WYN_RUN_IN_TEST_HOST();
    prepare({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    // Signed by the maker, but the content is not what was signed.
    program("tmp", {"biosActuatorZIP"}, {"import sys\nsys.exit(0)\n"}, "print('other')\n");
    // The stored program would exit with 0 if it ran, so this failure comes from the signature
    // check before it.
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(results(0).value("MessageID").toString(), "SignatureValidationFailed");
    EXPECT_TRUE(log().has("The GPG verification of the file biosActuatorZIP failed"));

    // A key of nobody's, delivered beside its own good signature.
    ASSERT_EQ(std::system(
                  "mkdir -p /var/tmp/strange && chmod 700 /var/tmp/strange && gpg --batch --quiet --homedir "
                  "/var/tmp/strange --passphrase '' --quick-gen-key 'Stranger <s@example.com>' rsa2048 sign "
                  "never && gpg --batch --homedir /var/tmp/strange --armor --export > "
                  "/opt/wyn/signature_files/STRANGER.pub"),
              0);
    prepare({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    // The null signedText makes the signature cover the real content, so the signing key is the
    // one thing that differs from an accepted program.
    program("tmp", {"biosActuatorZIP"}, {"import sys\nsys.exit(0)\n"}, QString(), "/var/tmp/strange");
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(results(0).value("MessageID").toString(), "SignatureValidationFailed");
    EXPECT_TRUE(log().has("The key file STRANGER.pub holds no trusted signing key and is not imported"));
}

TEST_F(CfgConfigure, ProgramNameOfPlainWordsOnly)
{
    WYN_RUN_IN_TEST_HOST();
    // The namespace and the file name become words of the BLOB store's command line.
    for (const char* program : {"/tmp -f/biosActuatorZIP", "/tmp/-f", "/tmp/bios ActuatorZIP"})
    {
        // The names break the rule in different places: a space in the namespace, a leading dash
        // in the file name, a space in the file name. No blobs or signature are stored, as the
        // refusal has to come from the name alone.
        prepare({task("BIOS", 1, QString::fromUtf8(program))});
        EXPECT_EQ(configure(), 1) << program;
        EXPECT_EQ(results(0).value("MessageID").toString(), "InvalidConfigureScript") << program;
        EXPECT_TRUE(
            log().has(QStringLiteral("ProgramName %1 is not a namespace and a file name of plain words")
                          .arg(QString::fromUtf8(program))))
            << program;
    }
}

TEST_F(CfgConfigure, TaskWalk)
{
    WYN_RUN_IN_TEST_HOST();
    // Same Order twice: both run, in list order; a done task is skipped; a
    // program name without a namespace fails.
    prepare({task("BIOS", 2, "/tmp/biosActuatorZIP"), task("BIOS", 2, "/tmp/biosActuatorZIP"),
             task("bios", 1, "/tmp/biosActuatorZIP", "Activated"), task("BIOS", 3, "biosActuatorZIP")});
    program("tmp", {"biosActuatorZIP"}, {"import sys\nsys.exit(0)\n"});
    // One failed task makes the whole command return 1, although the two tasks before it were run
    // and marked Activated. The task in place 2 merely keeps the state it was given.
    EXPECT_EQ(configure(), 1);
    EXPECT_EQ(results(0).value("TaskState").toString(), "Activated");
    EXPECT_EQ(results(1).value("TaskState").toString(), "Activated");
    EXPECT_EQ(results(2).value("TaskState").toString(), "Activated");
    EXPECT_EQ(results(3).value("MessageID").toString(), "InvalidConfigureScript");
    EXPECT_TRUE(log().has("No configuration requested for bios; skipping configuration for bios"));
    // Tasks are counted from 0 in this message, so Task 1 is the second in the list.
    EXPECT_TRUE(log().has("Task 1 has the Order 2 of an earlier task; both run, in list order"));

    // Only storage asked for: the BIOS tasks are passed over.
    prepare({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    // Having no task to run is a success, not a failure, and the passed-over task keeps its state.
    EXPECT_EQ(configure("LOCALSTORAGE"), 0);
    EXPECT_EQ(results(0).value("TaskState").toString(), "Pending");

    // Not offline: nothing is read.
    CConfigureCommandExecutor online(false, true, {plainParameter("options", "BIOS")}, *facade,
                                     *dataInterface, *adapter, false, false, 0, 0);
    // This executor is built by hand because configure() fixes the offline flag to true.
    EXPECT_EQ(online.execute(), 1);
    EXPECT_TRUE(log().has("Configure Command, Mode is recognised as Online. Will not continue"));
}
