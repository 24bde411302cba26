#ifndef WYN_REDFISHLIB_H
#define WYN_REDFISHLIB_H

// The agent's door to the controller's REST service: a Redfish client on the
// object's own host channel, logged in at construction and again whenever the
// controller refuses a request for want of authentication. It also runs the
// BLOB store command lines and answers the security-state, firmware-version
// and TPM questions. Results are RetCode values.

#include "redfish.h"
#include "retcode.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <utility>

class CRedfishLib : public redfish::Client
{
public:
    CRedfishLib(QString userName, QString password, bool isKyv10OrHigher, QString certificatePath,
                QString privateKeyPath, QString privateKeyPassword);
    ~CRedfishLib() override;
    CRedfishLib(const CRedfishLib&) = delete;
    CRedfishLib& operator=(const CRedfishLib&) = delete;

    virtual int login(bool reopenFirst);
    virtual void setNimoCredentials(QString userName, QString password);
    virtual void setNimoCertificate(QString certificatePath, QString privateKeyPath,
                                    QString privateKeyPassword);

    // Whether the channel has given up waiting for the controller: a failed
    // call is then no transient failure worth another attempt.
    virtual bool isNimoUnreachable() const;
    virtual RetCode executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                                       QString& etag, int retry);
    virtual RetCode executeGet(QString link);
    virtual RetCode executeUpdate(QString method, QString link, QString body);
    virtual RetCode executeDelete(QString link);
    virtual RetCode executeUpdateGZip(QString link, char* data, int size, bool isKyv10OrHigher);
    virtual RetCode executeDownloadComp(QString component, QString destination);
    virtual RetCode validateOutput(QString operation, int httpStatus, QByteArray output);
    virtual RetCode convertVorodovevRedfishCodeToRetCode(int status);

    virtual RetCode executeBlobOperation(QString commandLine, QByteArray& output);
    virtual bool getParameters(QString commandLine, QString& nameSpace, QString& key, QString& file);
    virtual RetCode executeListingBlobNamespace(VESK::Channel& channel, QString commandLine,
                                                QByteArray& output);
    virtual RetCode executeDeleteBlobNamespace(VESK::Channel& channel, QString commandLine);
    virtual RetCode executeReadingFromBlob(VESK::Channel& channel, QString commandLine);
    virtual RetCode executeWritingToBlob(VESK::Channel& channel, QString commandLine);

    virtual bool getNimoSecurityState(QString& state);
    virtual RetCode getNimoFirmwareVersion(int& generation, float& version);
    static RetCode getNimoFirmwareVersionStatic(int& generation, float& version);
    virtual RetCode getTPMState();

    // While set, a GET answered 404 is logged as the answer it is (INFO), not
    // as a failed transaction: the caller asked whether the page exists.
    void setNotFoundIsAnswer(bool on) { m_notFoundIsAnswer = on; }
    // The most bytes the next component downloads may bring (0: the channel's own end).
    void setDownloadLimit(quint64 bytes) { m_downloadLimit = bytes; }
    // While set, PATCH and PUT carry "If-Match" with this ETag: the controller
    // refuses the write (412) when the resource changed since.
    void setIfMatch(const QString& etag) { m_ifMatch = etag; }
    // While set, called once a GET's reply is in and has passed its checks,
    // before the body is handed on: the caller lets go of an older copy of
    // the page then, so that a large page is never held twice.
    void setOnAnswer(std::function<void()> onAnswer) { m_onAnswer = std::move(onAnswer); }
    // The "If-Match" value of an ETag as the controller sent it (kept as it
    // is, weak prefix and quotes included); one without quotes, as an
    // earlier version stored it, is quoted.
    static QString ifMatchValue(const QString& etag);

    const redfish::Response& lastResponse() const { return m_response; }
    VESK::Channel& channel() { return m_channel; }

    // Text fit for the run log: values of JSON members whose names speak of
    // passwords, tokens, secrets or keys, and the user name and password of
    // http and https URIs, replaced by the masking text.
    static QString maskSecrets(const QString& text);
    // The version pattern's groups, or false.
    static bool parseFirmwareVersion(const QString& text, int& generation, float& version);

protected:
    // A client that opens no channel and does not log in: the base of the
    // scripted clients that unit tests hand to the REST adapter.
    explicit CRedfishLib(bool isKyv10OrHigher) : redfish::Client(nullptr), m_isKyv10OrHigher(isKyv10OrHigher)
    {
        // The destructor gives the channel library's reference back.
        VeskInitialize(nullptr);
    }

private:
    int closeChannel();
    int reopenChannel();
    // Reopens the channel, logging each step's return code.
    void renewChannel(bool closeFirst);
    // Logs a failed Transaction() (and the body it sent, masked) and maps its code.
    RetCode transactionFailed(int status, const QString& errorFormat, const QString* sentBody = nullptr);
    static RetCode firmwareVersionFrom(VESK::Channel* channel, int& generation, float& version);
    void logBlobFailure(int storeResult, const QString& nameSpace, bool listing);

    redfish::Response m_response;
    cvnsrv::HttpHeaders m_providerHeaders;
    QString m_userName;
    QString m_password;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
    bool m_isKyv10OrHigher;
    bool m_notFoundIsAnswer = false;
    quint64 m_downloadLimit = 0;
    QString m_ifMatch;
    std::function<void()> m_onAnswer;
    VESK::Channel m_channel{nullptr, false};
};

#endif
