#ifndef FAKEREDFISHLIB_H
#define FAKEREDFISHLIB_H

// A scripted stand-in for the agent's Redfish client, for unit tests of the
// REST adapter and of what sits on it. It never opens a channel.
//
// The script (CFakeRedfishScript) outlives the clients the adapter makes and
// deletes, so a test keeps it and reads back what happened:
//  - replies per operation word and URI: queued one-shot replies first (in
//    the order given), then a standing reply, then the page store (below),
//    then the default reply (71, as a controller answers an unknown page);
//  - a journal of every call (operation word, URI, payload, gzip bytes);
//  - the logins the clients were made with, the credentials and
//    certificates handed to them, and how many clients were destroyed.
//
// Replies are scripted as the client's results (RetCode: 0, 19, 20, 71, ...),
// with the reply body and the ETag as the client hands them on (already cut
// to the text between the quotes). Operation words compare without regard
// to case; URIs compare exactly, and "*" stands for any URI (a rule for the
// URI itself wins over a "*" rule).
//
// The page store, when enabled, answers unscripted calls as a small
// controller: "rawput" and "rawpost" keep the payload (as JSON) under the URI,
// "rawpatch" merges its top-level members into the kept page, "rawget" gives
// the kept page back with an ETag that changes on every write ("etag-<n>"),
// "rawdelete" drops it. A URI without a kept page gets the default reply.

#include "redfishlib.h"
#include "zrvadapter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

struct FakeReply
{
    RetCode result = 0;
    QByteArray body;
    QString etag;
};

struct FakeCall
{
    QString op;
    QString uri;
    QString payload;
    QByteArray gzip; // the bytes of a gzip upload (op "gzipput")
    int depth = 0;
};

struct FakeLogin
{
    QString userName;
    QString password;
    bool isKyv10 = false;
    QString certificatePath;
    QString privateKeyPath;
    QString privateKeyPassword;
};

// Made with std::make_shared, so that the clients can share it.
class CFakeRedfishScript : public std::enable_shared_from_this<CFakeRedfishScript>
{
public:
    // The operation word under which gzip uploads are scripted and journaled.
    static const QString GZipPut;

    // One-shot reply, consumed by the next matching call.
    void replyOnce(const QString& op, const QString& uri, RetCode result,
                   const QByteArray& body = QByteArray(), const QString& etag = QString());
    // The same one-shot reply for the next n matching calls.
    void replyTimes(int n, const QString& op, const QString& uri, RetCode result,
                    const QByteArray& body = QByteArray(), const QString& etag = QString());
    // Standing reply for every matching call.
    void reply(const QString& op, const QString& uri, RetCode result, const QByteArray& body = QByteArray(),
               const QString& etag = QString());
    // A 200 GET reply holding the JSON text.
    void page(const QString& uri, const QByteArray& json, const QString& etag = QString());
    void setDefaultReply(RetCode result, const QByteArray& body = QByteArray());
    void enablePageStore(bool on = true) { m_storeOn = on; }
    // What the clients say of the channel: it has given up waiting for the controller.
    bool nimoUnreachable = false;
    // A page for the store, as if written before.
    void storePage(const QString& uri, const QByteArray& json);
    // The kept page, or an empty text.
    QByteArray storedPage(const QString& uri) const;
    bool hasStoredPage(const QString& uri) const { return m_store.contains(uri); }

    void setFirmwareVersion(int generation, float version, RetCode result = 0);
    // The state the client reports; an empty text reports an unknown state.
    void setSecurityState(const QString& state) { m_securityState = state; }
    void setTpmState(RetCode state) { m_tpmState = state; }

    // The journal.
    const QList<FakeCall>& calls() const { return m_calls; }
    QList<FakeCall> callsOf(const QString& op) const;
    // "OP uri" per call, for comparing a whole sequence.
    QStringList trace() const;
    int count(const QString& op, const QString& uri) const;
    void clearCalls() { m_calls.clear(); }

    const QList<FakeLogin>& logins() const { return m_logins; }
    const QList<QPair<QString, QString>>& credentialsHanded() const { return m_credentials; }
    const QList<QStringList>& certificatesHanded() const { return m_certificates; }
    int destroyedClients() const { return m_destroyed; }
    int versionQueries() const { return m_versionQueries; }
    int securityQueries() const { return m_securityQueries; }
    int tpmQueries() const { return m_tpmQueries; }

    // A factory for CZRVAdapter that makes clients of this script.
    CZRVAdapter::RedfishLibFactory factory();

    // Used by the clients.
    FakeReply answer(const QString& op, const QString& uri, const QString& payload, const QByteArray& gzip,
                     int depth);
    void noteLogin(const FakeLogin& login) { m_logins.append(login); }
    void noteCredentials(const QString& user, const QString& password)
    {
        m_credentials.append({user, password});
    }
    void noteCertificate(const QStringList& certificate) { m_certificates.append(certificate); }
    void noteDestroyed() { ++m_destroyed; }
    RetCode firmwareVersion(int& generation, float& version);
    bool securityState(QString& state);
    RetCode tpmState()
    {
        ++m_tpmQueries;
        return m_tpmState;
    }

private:
    struct Rule
    {
        QString op;
        QString uri;
        FakeReply reply;
    };
    static bool matches(const Rule& rule, const QString& op, const QString& uri);
    bool storeAnswer(const QString& op, const QString& uri, const QString& payload, FakeReply& reply);

    QList<Rule> m_once;
    QList<Rule> m_standing;
    FakeReply m_default{71, QByteArray(), QString()};
    bool m_storeOn = false;
    QMap<QString, QJsonObject> m_store;
    int m_etagCounter = 0;

    QList<FakeCall> m_calls;
    QList<FakeLogin> m_logins;
    QList<QPair<QString, QString>> m_credentials;
    QList<QStringList> m_certificates;
    int m_destroyed = 0;

    int m_generation = 5;
    float m_version = 2.72f;
    RetCode m_versionResult = 0;
    QString m_securityState = QStringLiteral("Production");
    RetCode m_tpmState = 0;
    int m_versionQueries = 0;
    int m_securityQueries = 0;
    int m_tpmQueries = 0;
};

class CFakeRedfishLib : public CRedfishLib
{
public:
    CFakeRedfishLib(std::shared_ptr<CFakeRedfishScript> script, const FakeLogin& login);
    ~CFakeRedfishLib() override;

    void setNimoCredentials(QString userName, QString password) override;
    void setNimoCertificate(QString certificatePath, QString privateKeyPath,
                            QString privateKeyPassword) override;
    RetCode executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                               QString& etag, int retry) override;
    RetCode executeUpdateGZip(QString link, char* data, int size, bool isKyv10OrHigher) override;
    bool getNimoSecurityState(QString& state) override;
    RetCode getNimoFirmwareVersion(int& generation, float& version) override;
    RetCode getTPMState() override;
    bool isNimoUnreachable() const override { return m_script->nimoUnreachable; }

private:
    std::shared_ptr<CFakeRedfishScript> m_script;
};

#endif // FAKEREDFISHLIB_H
