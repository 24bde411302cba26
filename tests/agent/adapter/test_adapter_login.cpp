// The stored controller login: keys, the key file and the login record with
// their modes, saving, loading, reloading and removing.

#include "test_adapter_util.h"

#include "cryptointerfacelinux.h"
#include "hintent.h"
#include "recordfile.h"
#include "testhost.h"
#include "wynnimodetails.h"

#include <QRegularExpression>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString KeyFile = QStringLiteral("/etc/config/wyn/wyn_aes");
const QString LoginFile = QStringLiteral("/etc/config/wyn/CWYNNimoDetails.json");
const QString Page = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings/");

void emptyRecordFolder()
{
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    for (const QString& name : QDir(QStringLiteral("/etc/config/wyn")).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(QStringLiteral("/etc/config/wyn/") + name);
}

QString stored(const QString& member)
{
    const QSharedPointer<CHIntent> record = CRecordFile::read(QStringLiteral("CWYNNimoDetails"));
    if (record.isNull())
        return QStringLiteral("<no record>");
    bool ok = false;
    return record->gs(member, ok);
}

bool storedFlag(const QString& member)
{
    const QSharedPointer<CHIntent> record = CRecordFile::read(QStringLiteral("CWYNNimoDetails"));
    bool ok = false;
    return record && record->gb(member, ok);
}

QString fileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

unsigned modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(path.toUtf8().constData(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

bool isHex64(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

// What a freshly started process loads from the files.
QPair<QString, QString> loadedLogin(CAdapterEnv& env)
{
    auto fresh = env.makeAdapter();
    if (fresh->readNimoCredentials() != 0)
        return {QStringLiteral("<failed>"), QString()};
    QString user, password;
    fresh->getNimoCredentials(user, password);
    return {user, password};
}

// The login the client is made with: the first request makes it.
FakeLogin clientLogin(CAdapterEnv& env, CZRVAdapter& adapter)
{
    env.script->page(Page, "{\"A\":1}");
    QSharedPointer<CHIntent> object;
    QString etag;
    adapter.funcZRVGet(Page, object, etag);
    return env.script->logins().isEmpty() ? FakeLogin() : env.script->logins().last();
}

} // namespace

TEST(AdapterLogin, FirstSaveMakesKeysAndKeepsEverythingOwnerOnly)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env(true);
    auto adapter = env.makeAdapter();
    ASSERT_EQ(adapter->saveNimoCredentials("admin", "s3cret!"), 0) << env.log().text().toStdString();

    const QString wrapped = fileText(KeyFile);
    EXPECT_TRUE(isHex64(wrapped)) << wrapped.toStdString(); // no line end either
    // The pass phrase is stored wrapped with the host key, which is not in the record folder.
    const QString passphrase = stored("passphrase");
    EXPECT_TRUE(CCryptoInterfaceLinux::isWrappedPassPhrase(passphrase)) << passphrase.toStdString();
    EXPECT_TRUE(isHex64(passphrase.mid(CCryptoInterfaceLinux::WrappedPassPhrasePrefix.size())));
    EXPECT_FALSE(CCryptoInterfaceLinux::HostKeyFile.startsWith("/etc/config/wyn"));
    EXPECT_EQ(modeOf(CCryptoInterfaceLinux::HostKeyFile), 0600u);
    EXPECT_EQ(stored("username"), "admin");
    const QString cipher = stored("password");
    EXPECT_NE(cipher, "s3cret!");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(cipher).hasMatch());
    EXPECT_FALSE(storedFlag("isread"));
    EXPECT_EQ(modeOf(KeyFile), 0600u);
    EXPECT_EQ(modeOf(LoginFile), 0600u);
    EXPECT_EQ(modeOf("/etc/config/wyn"), 0700u);

    // Debug logging on, and still no key, pass phrase or password in the log.
    EXPECT_TRUE(env.log().has("Store AES key in file"));
    EXPECT_FALSE(env.log().has(wrapped));
    EXPECT_FALSE(env.log().has(passphrase));
    EXPECT_FALSE(env.log().has("s3cret!"));
    EXPECT_FALSE(env.log().has(cipher));

    // The stored login is the one held for the rest of the run, and the one
    // a later process loads.
    QString user, password;
    adapter->getNimoCredentials(user, password);
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "s3cret!");
    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("s3cret!")));
    EXPECT_EQ(clientLogin(env, *adapter).password, "s3cret!");
}

// A save encrypts under the session key whose wrap the key file holds, also
// when this process holds other keys, so the other stored secret stays
// readable.
// A login record of an older version holds its pass phrase plain: it is still
// read, and its next write stores the pass phrase wrapped with the host key.
TEST(AdapterLogin, APlainPassPhraseOfAnOlderRecordIsReadAndProtectedAtTheNextWrite)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    QFile::remove(CCryptoInterfaceLinux::HostKeyFile);
    CAdapterEnv env(true);
    // The older version's files: the key file and the record with the plain pass phrase.
    CCryptoInterfaceLinux old;
    ASSERT_EQ(old.generateKey(CCryptoInterface::PassPhrase), 0);
    ASSERT_EQ(old.generateKey(CCryptoInterface::SessionKey), 0);
    QString phrase, wrappedSession, cipher;
    ASSERT_EQ(old.exportKey(CCryptoInterface::PassPhrase, phrase, false), 0);
    ASSERT_EQ(old.exportKey(CCryptoInterface::SessionKey, wrappedSession, true), 0);
    ASSERT_EQ(old.encrypt("olderPw", cipher), 0);
    ASSERT_TRUE(QDir().mkpath("/etc/config/wyn"));
    QFile key(KeyFile);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly) && key.write(wrappedSession.toLatin1()) == 64);
    key.close();
    ASSERT_TRUE(key.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    CWYNNimoDetails record;
    record.amm("passphrase", phrase);
    record.amm("username", "admin");
    record.amm("password", cipher);
    {
        CRecordFileLock lock("CWYNNimoDetails");
        ASSERT_TRUE(lock.write(record, 0600));
    }

    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("olderPw")));
    EXPECT_EQ(stored("passphrase"), phrase) << "reading writes nothing";

    // The next write of the record wraps it; the login still loads.
    ASSERT_EQ(env.makeAdapter()->saveNimoCertificate("/c.pem", "/k.pem", "kp"), 0);
    const QString now = stored("passphrase");
    EXPECT_TRUE(CCryptoInterfaceLinux::isWrappedPassPhrase(now)) << now.toStdString();
    EXPECT_FALSE(fileText(LoginFile).contains(phrase));
    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("olderPw")));

    // A copy of the record folder alone no longer opens the login.
    ASSERT_TRUE(QFile::rename(CCryptoInterfaceLinux::HostKeyFile, "/tmp/hostkey-away"));
    EXPECT_EQ(loadedLogin(env).first, "<failed>");
    EXPECT_TRUE(env.log().has("Failed to import passphrase key"));
}

TEST(AdapterLogin, SavesKeepTheOtherSecretDecryptable)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    auto service = env.makeAdapter();
    ASSERT_EQ(service->saveNimoCredentials("admin", "first"), 0);

    // Another process drops the credentials (and so the key file) and stores
    // a certificate under new keys.
    auto command = env.makeAdapter();
    ASSERT_EQ(command->removeNimoCredentials(), 0);
    EXPECT_FALSE(QFile::exists(KeyFile));
    ASSERT_EQ(command->saveNimoCertificate("/c.pem", "/k.pem", "keypass"), 0);
    const QString keyFile = fileText(KeyFile);

    // The first adapter still holds its old key object.
    ASSERT_EQ(service->saveNimoCredentials("admin", "second"), 0);
    EXPECT_EQ(fileText(KeyFile), keyFile); // no new keys were made

    auto fresh = env.makeAdapter();
    env.script->clearCalls();
    ASSERT_EQ(fresh->readNimoCredentials(), 0);
    QString user, password;
    fresh->getNimoCredentials(user, password);
    EXPECT_EQ(password, "second");
    // The client is made with the certificate and the credentials both.
    const FakeLogin login = clientLogin(env, *fresh);
    EXPECT_EQ(login.certificatePath, "/c.pem");
    EXPECT_EQ(login.privateKeyPath, "/k.pem");
    EXPECT_EQ(login.privateKeyPassword, "keypass");
    EXPECT_EQ(login.userName, "admin");
    EXPECT_EQ(login.password, "second");
    EXPECT_FALSE(env.log().has("Unable to decrypt"));
}

TEST(AdapterLogin, EmptyOrUnusableKeyFiles)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    {
        // An empty key file: new keys.
        QFile f(KeyFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        ::chmod(KeyFile.toUtf8().constData(), 0600);
        auto adapter = env.makeAdapter();
        ASSERT_EQ(adapter->saveNimoCredentials("admin", "pw"), 0);
        EXPECT_TRUE(env.log().has("File content is empty"));
        EXPECT_TRUE(isHex64(fileText(KeyFile)));
    }
    {
        // Readable by others: tightened with a warning, and still used.
        ::chmod(KeyFile.toUtf8().constData(), 0644);
        ::chmod(LoginFile.toUtf8().constData(), 0644);
        EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("pw")));
        EXPECT_EQ(modeOf(KeyFile), 0600u);
        EXPECT_EQ(modeOf(LoginFile), 0600u);
        EXPECT_TRUE(env.log().has("could be read by other accounts"));
    }
    {
        // Writable by others: refused, and a save stores nothing under it.
        const QString before = fileText(KeyFile);
        ::chmod(KeyFile.toUtf8().constData(), 0666);
        auto adapter = env.makeAdapter();
        EXPECT_EQ(adapter->readNimoCredentials(), 1);
        EXPECT_TRUE(env.log().has("can be written by other accounts"));
        EXPECT_EQ(adapter->saveNimoCredentials("other", "pw2"), 1);
        EXPECT_EQ(stored("username"), "admin");
        EXPECT_EQ(fileText(KeyFile), before);
        QString user, password;
        adapter->getNimoCredentials(user, password);
        EXPECT_TRUE(user.isEmpty());
    }
    {
        // Owned by another account: refused.
        ::chmod(KeyFile.toUtf8().constData(), 0600);
        ASSERT_EQ(::chown(KeyFile.toUtf8().constData(), 1234, 1234), 0);
        EXPECT_EQ(env.makeAdapter()->readNimoCredentials(), 1);
        EXPECT_TRUE(env.log().has("belongs to another account"));
    }
    {
        // A link in place of the key file: refused.
        QFile::remove(KeyFile);
        ASSERT_EQ(::symlink("/etc/hostname", KeyFile.toUtf8().constData()), 0);
        auto adapter = env.makeAdapter();
        EXPECT_EQ(adapter->saveNimoCredentials("other", "pw2"), 1);
        EXPECT_TRUE(env.log().has("is not a regular file"));
        EXPECT_EQ(stored("username"), "admin");
    }
}

TEST(AdapterLogin, AStoredPasswordThatDoesNotDecrypt)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    ASSERT_EQ(env.makeAdapter()->saveNimoCredentials("admin", "pw"), 0);
    ASSERT_EQ(env.makeAdapter()->updateNimoCredentialsToDB("", "", "00ff", 0), 0);
    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString()));
    EXPECT_TRUE(env.log().has("Unable to decrypt nimo credentials"));
}

TEST(AdapterLogin, KeysAloneAndAnEmptyUserName)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    ASSERT_EQ(env.makeAdapter()->saveNimoCredentials("admin", "pw"), 0);
    auto adapter = env.makeAdapter();
    EXPECT_EQ(adapter->loadKeysAndCredentials(false), 0);
    QString user, password;
    adapter->getNimoCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
    EXPECT_FALSE(env.log().has("[ERROR]"));
    // An empty user name keeps the stored one; the new password is stored.
    const QString before = stored("password");
    EXPECT_EQ(adapter->saveNimoCredentials("", "pw2"), 0);
    EXPECT_EQ(stored("username"), "admin");
    EXPECT_NE(stored("password"), before);
    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("pw2")));
}

// The service keeps one adapter; a command stores a new login meanwhile.
TEST(AdapterLogin, ReadingAgainTakesUpANewStoredLogin)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    auto service = env.makeAdapter();
    EXPECT_EQ(service->readNimoCredentials(), 0); // nothing stored, nothing held
    ASSERT_EQ(env.makeAdapter()->saveNimoCredentials("admin", "old"), 0);
    ASSERT_EQ(service->readNimoCredentials(), 0);
    ASSERT_EQ(env.makeAdapter()->saveNimoCredentials("admin", "new"), 0);
    EXPECT_EQ(service->readNimoCredentials(), 0);
    QString user, password;
    service->getNimoCredentials(user, password);
    EXPECT_EQ(password, "new");
    EXPECT_EQ(clientLogin(env, *service).password, "new");

    // The login removed elsewhere: the held one goes too, with its client.
    ASSERT_EQ(env.makeAdapter()->removeNimoCredentials(), 0);
    const int destroyed = env.script->destroyedClients();
    EXPECT_EQ(service->readNimoCredentials(), 0);
    service->getNimoCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
    EXPECT_EQ(env.script->destroyedClients(), destroyed + 1);
    EXPECT_TRUE(CCryptoInterfaceLinux::isWrappedPassPhrase(stored("passphrase"))); // removal leaves it
}

TEST(AdapterLogin, Removal)
{
    WYN_RUN_IN_TEST_HOST();
    emptyRecordFolder();
    CAdapterEnv env;
    auto adapter = env.makeAdapter();
    EXPECT_EQ(adapter->removeNimoCertificate(), 1);
    EXPECT_TRUE(env.log().has("DB does not contain Nimo certificate, doing nothing"));
    EXPECT_EQ(adapter->removeNimoCredentials(), 1);
    EXPECT_FALSE(QFile::exists(LoginFile));

    ASSERT_EQ(adapter->saveNimoCredentials("admin", "pw"), 0);
    ASSERT_EQ(adapter->saveNimoCertificate("/c.pem", "/k.pem", "kp"), 0);
    ASSERT_EQ(adapter->updateNimoCredentialsToDB("", "", "", 0), 0);
    const QString passphrase = stored("passphrase");
    ASSERT_TRUE(storedFlag("isread") == false);

    EXPECT_EQ(adapter->removeNimoCredentials(), 0);
    EXPECT_TRUE(QFile::exists(KeyFile)); // the certificate still needs it
    EXPECT_EQ(stored("username"), "");
    EXPECT_EQ(stored("password"), "");
    EXPECT_EQ(stored("certificatepath"), "/c.pem");
    EXPECT_EQ(adapter->removeNimoCredentials(), 1) << "removed already: nothing stored";
    EXPECT_EQ(adapter->removeNimoCertificate(), 0);
    EXPECT_FALSE(QFile::exists(KeyFile));
    EXPECT_EQ(stored("privatekeypassword"), "");
    EXPECT_EQ(adapter->removeNimoCertificate(), 1) << "removed already: nothing stored";
    EXPECT_EQ(stored("passphrase"), passphrase);
    EXPECT_EQ(modeOf(LoginFile), 0600u);
    // The next save makes new keys.
    ASSERT_EQ(adapter->saveNimoCredentials("admin", "pw"), 0);
    EXPECT_NE(stored("passphrase"), passphrase);
    EXPECT_EQ(loadedLogin(env), qMakePair(QString("admin"), QString("pw")));
}

// Holding a login for the run: no files involved.
using AdapterHeldLogin = AdapterTest;

TEST_F(AdapterHeldLogin, SetOperationsMakeOrFeedTheClient)
{
    auto adapter = makeAdapter();
    adapter->setNimoCertificate("/c.pem", "/k.pem", "kp");
    adapter->setNimoCredentials("admin", "pw");
    EXPECT_TRUE(script->logins().isEmpty()); // no client before a request needs one
    script->page(Page, "{\"A\":1}");
    QSharedPointer<CHIntent> object;
    QString etag;
    ASSERT_EQ(adapter->funcZRVGet(Page, object, etag), 0);
    ASSERT_EQ(script->logins().size(), 1); // made with the login held then
    EXPECT_EQ(script->logins().first().certificatePath, "/c.pem");
    EXPECT_EQ(script->logins().first().userName, "admin");
    EXPECT_EQ(script->logins().first().password, "pw");
    adapter->setNimoCredentials("root", "pw2");
    EXPECT_EQ(script->logins().size(), 1); // handed over, no second client
    EXPECT_EQ(script->credentialsHanded().last(), qMakePair(QString("root"), QString("pw2")));

    auto other = makeAdapter();
    other->setNimoCredentials("", "");
    QString user = "x", password = "y";
    other->getNimoCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
    other->setNimoCredentials("admin", "pw");
    other->getNimoCredentials(user, password);
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "pw");
}

TEST_F(AdapterHeldLogin, TheClientIsMadeUnderTheRestLock)
{
    auto holder = makeAdapter();
    auto adapter = makeAdapter();
    adapter->setNimoCredentials("admin", "pw");
    script->page(Page, "{\"A\":1}");
    ASSERT_EQ(holder->lockCVNREST(), 0);
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            QSharedPointer<CHIntent> object;
            QString etag;
            adapter->funcZRVGet(Page, object, etag);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done);
    EXPECT_TRUE(script->logins().isEmpty());
    holder->unlockCVNREST();
    reader.join();
    EXPECT_EQ(script->logins().size(), 1);
}
