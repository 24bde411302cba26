#include "redfishlib.h"

#include "atomicfile.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "secretmask.h"

#include "HeapUtil.h"
#include "RetCode.h"
#include "Misc.h"
#include "VeskSecurity.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetOEM.h"
#include "VeskAPI.h"
#include "ZOMI.Cmd.GetStatus.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "redfishlib.cpp"

namespace
{

const char kProviderHeader[] = "X-QDLM-ZRV-PROVIDER-ID";
const char kProviderNew[] = "WYN-PROVIDER";
const char kProviderLegacy[] = "CVNWYN-PROVIDER";
const QString kTransactionError =
    QStringLiteral("Error value from Transaction is : %1 and error name is is %2");

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        SecureZeroMemory(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// The channel library is initialised while a scope runs.
struct VeskScope
{
    VeskScope() { VeskInitialize(nullptr); }
    ~VeskScope() { VeskTerminate(); }
};

} // namespace

CRedfishLib::CRedfishLib(QString userName, QString password, bool isKyv10OrHigher, QString certificatePath,
                         QString privateKeyPath, QString privateKeyPassword)
    : redfish::Client(nullptr), m_userName(userName), m_password(password),
      m_certificatePath(certificatePath), m_privateKeyPath(privateKeyPath),
      m_privateKeyPassword(privateKeyPassword), m_isKyv10OrHigher(isKyv10OrHigher)
{
    // Our own reference on the channel library for as long as m_channel may
    // exist: a transport's VeskTerminate must never close it under us.
    VeskInitialize(nullptr);
    redfish::CreateChannelInPlace(&m_channel, 0);
    m_providerHeaders.AddHeader(kProviderHeader, isKyv10OrHigher ? kProviderNew : kProviderLegacy, true);
    int result = login(false);
    if (result != 0)
        WYN_ERROR(
            QStringLiteral("Login to Nimo failed while creating the Redfish connection, return code is %1")
                .arg(result));
}

CRedfishLib::~CRedfishLib()
{
    redfish::Client::Logout();
    // Dropped here, while our library reference still holds the channel.
    Reset();
    m_channel.Close();
    VeskTerminate();
}

void CRedfishLib::setNimoCredentials(QString userName, QString password)
{
    if (userName.isEmpty() || password.isEmpty())
        return;
    m_userName = userName;
    m_password = password;
}

void CRedfishLib::setNimoCertificate(QString certificatePath, QString privateKeyPath,
                                     QString privateKeyPassword)
{
    WYN_INFO(QStringLiteral("In setNimoCertificate of redfishlib"));
    m_certificatePath = certificatePath;
    m_privateKeyPath = privateKeyPath;
    if (!privateKeyPassword.isEmpty())
        m_privateKeyPassword = privateKeyPassword;
}

int CRedfishLib::closeChannel()
{
    if (!m_channel.GetHandle())
        return 0;
    if (!m_channel.IsOwned())
        return EOPNOTSUPP;
    return m_channel.Close();
}

int CRedfishLib::reopenChannel()
{
    int status = 0;
    if (m_channel.GetHandle())
    {
        if (!m_channel.IsOwned())
            return EOPNOTSUPP;
        status = m_channel.Close();
        if (status != 0)
            return status;
    }
    return redfish::CreateChannelInPlace(&m_channel, 0);
}

void CRedfishLib::renewChannel(bool closeFirst)
{
    if (closeFirst)
        WYN_INFO(QStringLiteral("Channel close return code is %1").arg(closeChannel()));
    int status = reopenChannel();
    WYN_INFO(QStringLiteral("Channel create return code is %1").arg(status));
    if (status != 0)
        WYN_ERROR(QStringLiteral("Failed to create channel"));
}

int CRedfishLib::login(bool reopenFirst)
{
    VeskScope scope;
    renewChannel(reopenFirst);

    int result = -1;
    bool tryPassword = false;
    if (!m_certificatePath.isEmpty())
    {
        WYN_INFO(QStringLiteral("Passing available Nimo certificate to login"));
        QByteArray certificate = m_certificatePath.toUtf8();
        QByteArray key = m_privateKeyPath.toUtf8();
        QByteArray keyPassword = m_privateKeyPassword.toLocal8Bit();
        CVNSRV_CREDENTIALS credentials;
        credentials.Type = CVNSRV_CRED_CERTIFICATE;
        credentials.CertificateFile = certificate.data();
        credentials.PrivateKeyFile = key.data();
        credentials.KeyPassword = m_privateKeyPassword.isEmpty() ? nullptr : keyPassword.data();
        UseLocalServer(&m_channel);
        result = Login(&credentials);
        SecureZeroMemory(&credentials, sizeof credentials);
        wipe(keyPassword);
        tryPassword = result != 0 && !m_userName.isEmpty() && !m_password.isEmpty();
    }
    else if (m_userName.isEmpty())
    {
        WYN_INFO(QStringLiteral("Performing login"));
        result = UseLocalServer(&m_channel);
    }
    else if (m_password.isEmpty())
    {
        result = -1;
    }
    else
    {
        tryPassword = true;
    }

    if (tryPassword)
    {
        QString state;
        getNimoSecurityState(state);
        if (state == QLatin1String("Production"))
        {
            WYN_INFO(QStringLiteral("Nimo is in production mode, not passing credentials"));
            result = UseLocalServer(&m_channel);
        }
        else
        {
            renewChannel(true);
            WYN_INFO(QStringLiteral("Passing available Nimo credentials to login"));
            UseLocalServer(&m_channel);
            QByteArray user = m_userName.toUtf8();
            QByteArray password = m_password.toUtf8();
            result = Login(user.constData(), password.constData());
            wipe(password);
        }
    }

    if (!m_isKyv10OrHigher)
        SetOmitODataVersion(true);
    WYN_INFO(QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(result));
    return result;
}

RetCode CRedfishLib::convertVorodovevRedfishCodeToRetCode(int status)
{
    if (status == CVNSRV_E_ACCESS_DENIED)
        return RC_CHANNEL_ACCESS_DENIED;
    if (status == CVNSRV_E_DRIVER_NOT_INSTALLED)
        return RC_CHANNEL_DRIVER_MISSING;
    if (status == CVNSRV_OK)
        return RC_SUCCESS;
    return RC_FAILURE;
}

RetCode CRedfishLib::validateOutput(QString operation, int httpStatus, QByteArray output)
{
    WYN_INFO(QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2")
                 .arg(operation)
                 .arg(httpStatus));
    RetCode result;
    if (operation.compare(RESTGOOEY, Qt::CaseInsensitive) == 0 ||
        operation.compare(RESTDOWNLOADCOMP, Qt::CaseInsensitive) == 0)
    {
        result = RC_SUCCESS;
    }
    else
    {
        switch (httpStatus)
        {
        case 200:
            result = (operation == RESTGET && !output.contains('{')) ? RC_REST_NOT_JSON : RC_SUCCESS;
            break;
        case 201:
            result = RC_SUCCESS;
            break;
        case 412:
            result = RC_REST_PRECONDITION_FAILED;
            break;
        case 500:
            result = RC_REST_SERVER_ERROR;
            break;
        case 204:
            result = RC_REST_NO_CONTENT;
            break;
        case 400:
            result = RC_REST_BAD_REQUEST;
            break;
        case 401:
            result = RC_REST_UNAUTHORIZED;
            break;
        case 404:
            result = RC_REST_NOT_FOUND;
            break;
        case 415:
            result = RC_REST_UNSUPPORTED_MEDIA_TYPE;
            break;
        default:
            result = RC_REST_OTHER_STATUS;
            break;
        }
    }
    WYN_INFO(QStringLiteral("Return value from validateOutput() is %1").arg(result));
    return result;
}

QString CRedfishLib::maskSecrets(const QString& text)
{
    QString out = text;
    // "<name with password/token/secret/key>" : "value"
    static const QRegularExpression member(
        QStringLiteral("(\"[^\"]*(?:password|token|secret|key)[^\"]*\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    out.replace(member, QStringLiteral("\\1\"") + REPLACINGSTRING + QStringLiteral("\""));
    // Non-text values of such members (numbers, literals).
    static const QRegularExpression bare(
        QStringLiteral(
            "(\"[^\"]*(?:password|token|secret|key)[^\"]*\"\\s*:\\s*)(-?[0-9][0-9.eE+-]*|true|false)"),
        QRegularExpression::CaseInsensitiveOption);
    out.replace(bare, QStringLiteral("\\1\"") + REPLACINGSTRING + QStringLiteral("\""));
    // scheme://user:password@host, up to the URI's last "@".
    return CSecretMask::maskUriUserInfo(out);
}

RetCode CRedfishLib::transactionFailed(int status, const QString& errorFormat, const QString* sentBody)
{
    const bool answer = m_notFoundIsAnswer && !sentBody && GetStatus() == -12 && m_response.status == 404;
    const QString failure = errorFormat.arg(status).arg(QString::fromUtf8(redfish::GetErrorMessage(status)));
    if (answer)
        WYN_INFO(failure);
    else
        WYN_ERROR(failure);
    // Bodies can carry passwords and keys; the run log goes on to the controller.
    if (sentBody)
        WYN_INFO(QStringLiteral("Content provided for the Transaction is : %1").arg(maskSecrets(*sentBody)));
    if (GetStatus() == -12)
    {
        if (answer)
            WYN_INFO(QStringLiteral("HTTP status: %1").arg(m_response.status));
        else
            WYN_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        WYN_INFO(QStringLiteral("HTTP status output is: %1")
                     .arg(maskSecrets(QString::fromUtf8(m_response.body.c_str()))));
    }
    return convertVorodovevRedfishCodeToRetCode(status);
}

QString CRedfishLib::ifMatchValue(const QString& etag)
{
    // The ETag comes back from a record file: a line break in it would end
    // the header and start another one.
    QString tag;
    for (const QChar c : etag)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            tag.append(c);
    tag = tag.trimmed();
    // An ETag stored by an earlier version lost its quotes (and any weak
    // prefix): it goes quoted, as it always went.
    if (!tag.contains(QLatin1Char('"')))
        return QLatin1Char('"') + tag + QLatin1Char('"');
    return tag;
}

RetCode CRedfishLib::executeGet(QString link)
{
    QByteArray path = link.toUtf8();
    int status = Transaction("GET", path.constData(), nullptr, nullptr, 0, &m_response);
    if (status == 0)
        return RC_SUCCESS;
    return transactionFailed(status,
                             QStringLiteral("Error value from Transaction is : %1 and error name is %2"));
}

RetCode CRedfishLib::executeUpdate(QString method, QString link, QString body)
{
    QByteArray path = link.toUtf8();
    QByteArray bytes = body.toUtf8();
    QByteArray verb = method.toUtf8();
    cvnsrv::HttpHeaders conditional = m_providerHeaders;
    const bool ifMatch = !m_ifMatch.isEmpty() && method != QLatin1String("POST");
    if (ifMatch)
    {
        const QByteArray tag = ifMatchValue(m_ifMatch).toUtf8();
        conditional.AddHeader("If-Match", tag.constData(), true);
    }
    int status = Transaction(verb.constData(), path.constData(), ifMatch ? &conditional : &m_providerHeaders,
                             bytes.constData(), static_cast<size_t>(bytes.size()), &m_response);
    if (status == 0)
        return RC_SUCCESS;
    return transactionFailed(status, kTransactionError, &body);
}

RetCode CRedfishLib::executeDelete(QString link)
{
    QByteArray path = link.toUtf8();
    int status = Transaction("DELETE", path.constData(), &m_providerHeaders, nullptr, 0, &m_response);
    if (status == 0)
        return RC_SUCCESS;
    return transactionFailed(status, kTransactionError);
}

RetCode CRedfishLib::executeUpdateGZip(QString link, char* data, int size, bool isKyv10OrHigher)
{
    cvnsrv::HttpHeaders headers;
    headers.AddHeader(kProviderHeader, isKyv10OrHigher ? kProviderNew : kProviderLegacy, true);
    headers.AddHeader("Content-Encoding", "gzip", true);
    headers.AddHeader("Content-Type", "application/json", true);
    QByteArray path = link.toUtf8();
    int status = Transaction("PUT", path.constData(), &headers, data,
                             size > 0 ? static_cast<size_t>(size) : 0, &m_response);
    if (status == 0)
        return validateOutput(RESTPUT, m_response.status, QByteArray(m_response.body.c_str()));
    return transactionFailed(status, kTransactionError);
}

RetCode CRedfishLib::executeDownloadComp(QString component, QString destination)
{
    WYN_INFO(QStringLiteral("Component to be downloaded is %1 and destLocation is %2")
                 .arg(component, destination));
    // A download killed earlier left its part beside the component; nothing
    // else would ever remove it.
    const QFileInfo target(destination);
    CAtomicFile::removeTemporaries(QFile::encodeName(target.absolutePath()).toStdString(),
                                   QFile::encodeName(target.fileName()).toStdString());
    VeskScope scope;
    VESK::Channel channel(0);
    QByteArray name = component.toUtf8();
    QByteArray path = QFile::encodeName(destination);
    bool failed = channel.GetLastStatus() != 0 ||
                  Nimo::GetFileFromRepo(&channel, name.constData(), path.constData(), m_downloadLimit);
    channel.Close();
    if (failed)
    {
        WYN_ERROR(QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

bool CRedfishLib::isNimoUnreachable() const
{
    return VeskIsControllerAway() != 0;
}

RetCode CRedfishLib::executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                                        QString& etag, int retry)
{
    WYN_INFO(
        QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2").arg(operation, link));
    RetCode result;
    bool known = true;
    const bool download = operation.compare(RESTDOWNLOADCOMP, Qt::CaseInsensitive) == 0;
    const bool blob = operation.compare(RESTGOOEY, Qt::CaseInsensitive) == 0;
    if (operation.compare(RESTGET, Qt::CaseInsensitive) == 0)
        result = executeGet(link);
    else if (operation.compare(RESTPOST, Qt::CaseInsensitive) == 0)
        result = executeUpdate(QStringLiteral("POST"), link, body);
    else if (operation.compare(RESTPATCH, Qt::CaseInsensitive) == 0)
        result = executeUpdate(QStringLiteral("PATCH"), link, body);
    else if (operation.compare(RESTPUT, Qt::CaseInsensitive) == 0)
        result = executeUpdate(QStringLiteral("PUT"), link, body);
    else if (download)
        result = executeDownloadComp(link, body);
    else if (operation.compare(RESTDELETE, Qt::CaseInsensitive) == 0)
        result = executeDelete(link);
    else if (blob)
        result = executeBlobOperation(link, output);
    else
    {
        WYN_ERROR(QStringLiteral("The provided operation does not correspond to any of the existing calls"));
        result = RC_FAILURE;
        known = false;
    }

    etag.clear();
    for (const auto& header : m_response.headers)
    {
        if (!cvnsrv::EqualsNoCase(header.first, "ETag"))
            continue;
        // Kept as the controller sent it, weak prefix and quotes included:
        // If-Match must carry exactly that, or a controller that compares the
        // text it issued refuses every conditional write.
        etag = QString::fromUtf8(header.second.c_str()).trimmed();
        break;
    }

    // An unknown word sent nothing: the last response is not its answer. A
    // transaction that failed before its exchange completed (a reply that did
    // not parse, a channel failure) stays a failure whatever status the
    // response may hold: only a success or an HTTP error status (-12) has a
    // status of the controller's to go by.
    if (known && !download && !blob && result != RC_CHANNEL_DRIVER_MISSING &&
        result != RC_CHANNEL_ACCESS_DENIED)
    {
        const bool answered = result == RC_SUCCESS || GetStatus() == -12;
        // Checked where it lies, then copied out once (up to a NUL, as ever).
        const QByteArray reply =
            answered ? QByteArray::fromRawData(m_response.body.c_str(),
                                               static_cast<int>(std::strlen(m_response.body.c_str())))
                     : QByteArray();
        result = validateOutput(operation, answered ? m_response.status : 0, reply);
        if (result == RC_SUCCESS && m_onAnswer && operation.compare(RESTGET, Qt::CaseInsensitive) == 0)
            m_onAnswer();
        output = answered ? QByteArray(reply.constData(), reply.size()) : QByteArray();
        std::string().swap(m_response.body); // the reply lives on in output only
    }

    const bool haveLogin = (!m_userName.isEmpty() && !m_password.isEmpty()) || !m_certificatePath.isEmpty();
    if (result == RC_CHANNEL_DRIVER_MISSING || result == RC_REST_UNAUTHORIZED ||
        (result == RC_CHANNEL_ACCESS_DENIED && haveLogin))
    {
        Reset();
        if (login(true) != 0)
        {
            WYN_ERROR(QStringLiteral("Unable to login to Nimo"));
            return result;
        }
        if (retry > 0)
            return result;
        output.clear();
        return executeRedfishCall(operation, link, body, output, etag, 1);
    }
    return result;
}

// ----- BLOB store command lines ----------------------------------------------

bool CRedfishLib::getParameters(QString commandLine, QString& nameSpace, QString& key, QString& file)
{
    nameSpace.clear();
    key.clear();
    file.clear();
    const QStringList words = commandLine.split(QLatin1Char(' '));
    auto is = [](const QString& word, const char* option)
    { return word.compare(QLatin1String(option), Qt::CaseInsensitive) == 0; };
    // Options are whole words: a key such as "app-files" is never taken for "-f".
    for (int i = 0; i < words.size(); ++i)
    {
        if (is(words[i], "--key") && i + 1 < words.size())
            key = words[++i];
        if (is(words[i], "--namespace") && i + 1 < words.size())
            nameSpace = words[++i];
        if (is(words[i], "-f") && i + 1 < words.size())
            file = words[++i];
    }
    if (nameSpace.isEmpty())
        return false;
    if (commandLine.contains(QLatin1String("--list --namespace "), Qt::CaseInsensitive))
        return true;
    return !key.isEmpty() &&
           (commandLine.contains(QLatin1String("--delete --key "), Qt::CaseInsensitive) || !file.isEmpty());
}

void CRedfishLib::logBlobFailure(int storeResult, const QString& nameSpace, bool listing)
{
    if (storeResult == Nimo::BLOB::RESULT_MISSING)
    {
        WYN_ERROR(QStringLiteral("Invalid namespace: %1").arg(nameSpace));
    }
    else if (storeResult == Nimo::BLOB::RESULT_TRANSPORT)
    {
        WYN_ERROR(QStringLiteral("ZOMI error during BLOB operation"));
    }
    else
    {
        if (listing)
            WYN_ERROR(QStringLiteral("Can't list namespace: %1").arg(nameSpace));
        WYN_ERROR(QStringLiteral("BLOB Store error code = %1").arg(storeResult));
    }
}

RetCode CRedfishLib::executeListingBlobNamespace(VESK::Channel& channel, QString commandLine,
                                                 QByteArray& output)
{
    QString nameSpace, key, file;
    if (!getParameters(commandLine, nameSpace, key, file))
        return RC_FAILURE;
    std::vector<std::string> names;
    QByteArray ns = nameSpace.toUtf8();
    int result = Nimo::BLOB::List(&channel, ns.constData(), names);
    if (result != 0)
    {
        logBlobFailure(result, nameSpace, true);
        return RC_FAILURE;
    }
    for (const std::string& name : names)
    {
        output.append(name.c_str());
        output.append('\n');
    }
    return RC_SUCCESS;
}

RetCode CRedfishLib::executeDeleteBlobNamespace(VESK::Channel& channel, QString commandLine)
{
    QString nameSpace, key, file;
    if (!getParameters(commandLine, nameSpace, key, file))
        return RC_FAILURE;
    QByteArray ns = nameSpace.toUtf8();
    QByteArray k = key.toUtf8();
    int result = Nimo::BLOB::Delete(&channel, ns.constData(), k.constData(), nullptr);
    if (result != 0)
    {
        logBlobFailure(result, nameSpace, false);
        return RC_FAILURE;
    }
    WYN_INFO(QStringLiteral("Name %1 deleted from %2").arg(key, nameSpace));
    return RC_SUCCESS;
}

RetCode CRedfishLib::executeReadingFromBlob(VESK::Channel& channel, QString commandLine)
{
    QString nameSpace, key, file;
    if (!getParameters(commandLine, nameSpace, key, file))
    {
        WYN_ERROR(QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return RC_FAILURE;
    }
    std::vector<uint8_t> data;
    QByteArray ns = nameSpace.toUtf8();
    QByteArray k = key.toUtf8();
    int result = Nimo::BLOB::Read(&channel, ns.constData(), k.constData(), data, nullptr, nullptr);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key).arg(result));
        return RC_FAILURE;
    }
    // Written whole or not at all: a failed write leaves an older file as it was.
    if (!CAtomicFile::replace(QFile::encodeName(file).toStdString(), data.data(), data.size(), 0644,
                              CAtomicFile::KeepExistingMode))
    {
        WYN_ERROR(QStringLiteral("Unable to write to file"));
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

RetCode CRedfishLib::executeWritingToBlob(VESK::Channel& channel, QString commandLine)
{
    QString nameSpace, key, file;
    if (!getParameters(commandLine, nameSpace, key, file))
        return RC_FAILURE;
    QByteArray ns = nameSpace.toUtf8();
    QByteArray k = key.toUtf8();
    int result = Nimo::BLOB::Create(&channel, ns.constData(), k.constData(), nullptr, nullptr);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key).arg(result));
        return RC_FAILURE;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return RC_FAILURE;
    QByteArray data = in.readAll();
    in.close();
    result = Nimo::BLOB::Write(&channel, ns.constData(), k.constData(), data.constData(),
                               static_cast<unsigned long>(data.size()), nullptr, nullptr);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key).arg(result));
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

RetCode CRedfishLib::executeBlobOperation(QString commandLine, QByteArray& output)
{
    VeskScope scope;
    VESK::Channel channel(0);
    if (channel.GetLastStatus() != 0 || !channel.GetHandle())
    {
        WYN_ERROR(QStringLiteral("Can't create channel for."));
        channel.Close();
        return RC_FAILURE;
    }
    RetCode result;
    if (VeskPing(channel.GetHandle()) != 0)
    {
        WYN_ERROR(QStringLiteral("Can't communicate with Nimo."));
        result = RC_FAILURE;
    }
    else if (commandLine.contains(QLatin1String("--list --namespace "), Qt::CaseInsensitive))
    {
        result = executeListingBlobNamespace(channel, commandLine, output);
    }
    else if (commandLine.contains(QLatin1String("--delete --key "), Qt::CaseInsensitive))
    {
        result = executeDeleteBlobNamespace(channel, commandLine);
    }
    else if (commandLine.contains(QLatin1String("--read --key "), Qt::CaseInsensitive))
    {
        result = executeReadingFromBlob(channel, commandLine);
    }
    else if (commandLine.contains(QLatin1String("--write --key "), Qt::CaseInsensitive))
    {
        result = executeWritingToBlob(channel, commandLine);
    }
    else
    {
        WYN_ERROR(QStringLiteral("%1 is not a valid Blob operation, could not perform.").arg(commandLine));
        result = RC_FAILURE;
    }
    channel.Close();
    return result;
}

// ----- controller queries ----------------------------------------------------

bool CRedfishLib::getNimoSecurityState(QString& state)
{
    // The controller's states 3 to 6, by name.
    static const char* const kStates[] = {"Production", "High Security", "FIPS", "CNSA"};
    int value = Nimo::GetSecurityState(&m_channel);
    if (value >= 3 && value <= 6)
    {
        state = QLatin1String(kStates[value - 3]);
        WYN_INFO(QStringLiteral("Nimo is in %1 mode").arg(state));
    }
    else
    {
        WYN_INFO(QStringLiteral("Security State in Nimo is unknown"));
    }
    return state.isEmpty();
}

bool CRedfishLib::parseFirmwareVersion(const QString& text, int& generation, float& version)
{
    static const QRegularExpression pattern(REGEX_REDFISH_NIMO_VERSION);
    QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    generation = match.captured(1).toInt();
    version = match.captured(2).toFloat();
    return true;
}

RetCode CRedfishLib::firmwareVersionFrom(VESK::Channel* channel, int& generation, float& version)
{
    QString text = QString::fromStdString(Nimo::GetFirmwareVersionString(channel));
    if (text.isEmpty())
        return RC_FAILURE;
    if (!parseFirmwareVersion(text, generation, version))
    {
        WYN_WARN(QStringLiteral("Unable to get firmwareversion"));
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

RetCode CRedfishLib::getNimoFirmwareVersion(int& generation, float& version)
{
    return firmwareVersionFrom(&m_channel, generation, version);
}

RetCode CRedfishLib::getNimoFirmwareVersionStatic(int& generation, float& version)
{
    return firmwareVersionFrom(nullptr, generation, version);
}

RetCode CRedfishLib::getTPMState()
{
    return cvnsrv::System::IsTPMEnabled() ? RC_SUCCESS : RC_FAILURE;
}
