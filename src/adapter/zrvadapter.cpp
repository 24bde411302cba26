#include "zrvadapter.h"

#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "recordfile.h"
#include "wynnimodetails.h"

namespace
{

const QString LoginRecord = QStringLiteral("CWYNNimoDetails");

void logInfo(int line, const QString& message)
{
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::INFO, __FILE__, line, message, 0, 3);
}

// The stored login, or the default record when there is none yet. A login
// file that exists but does not read is moved aside first, so the defaults
// never replace the stored login; null when it could not be moved.
QSharedPointer<CHIntent> loadOrDefault(const CRecordFileLock& lock)
{
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(lock);
    if (!record.isNull())
        return record;
    QString aside;
    if (!lock.keepDamagedAside(aside))
    {
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::ERROR, __FILE__, __LINE__,
                                        QStringLiteral("The login file %1 cannot be read and could not be "
                                                       "moved aside")
                                            .arg(CRecordFile::path(LoginRecord)),
                                        0, 3);
        return QSharedPointer<CHIntent>();
    }
    if (!aside.isEmpty() && CGlobal::gp_logger)
        CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::ERROR, __FILE__, __LINE__,
                                    QStringLiteral("The login file %1 cannot be read; it was kept as %2")
                                        .arg(CRecordFile::path(LoginRecord), aside),
                                    0, 3);
    return QSharedPointer<CHIntent>(new CWYNNimoDetails());
}

// Stores the given login members (an empty text is left as it was) and marks
// the login unread.
RetCode updateMembers(const QString& passphrase, const QList<QPair<QString, QString>>& members,
                      int providertype)
{
    CRecordFileLock lock(LoginRecord);
    if (!lock.isLocked())
        return RC_FAILURE;
    QSharedPointer<CHIntent> record = loadOrDefault(lock);
    if (record.isNull())
        return RC_FAILURE;
    if (!passphrase.isEmpty())
        record->amm(QStringLiteral("passphrase"), CZRVAdapter::protectPassphrase(passphrase));
    for (const auto& member : members)
    {
        if (!member.second.isEmpty())
            record->amm(member.first, member.second);
    }
    if (providertype != 0)
        record->amm(QStringLiteral("providertype"), providertype);
    record->amm(QStringLiteral("isread"), false);
    return CJSONInterface::writeRecordFile(lock, *record) ? RC_SUCCESS : RC_FAILURE;
}

// Clears the given members of an existing login file; creates none.
RetCode clearMembers(const QStringList& members)
{
    CRecordFileLock lock(LoginRecord);
    if (!lock.isLocked())
        return RC_FAILURE;
    // A writer killed before its rename may have left a copy of the login
    // (with what is being cleared) beside it.
    CRecordFile::removeTemporaries();
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(lock);
    if (record.isNull())
        return RC_SUCCESS;
    bool changed = false;
    for (const QString& member : members)
    {
        if (record->hasMember(member))
        {
            record->amm(member, QString());
            changed = true;
        }
    }
    if (!changed)
        return RC_SUCCESS;
    return CJSONInterface::writeRecordFile(lock, *record) ? RC_SUCCESS : RC_FAILURE;
}

} // namespace

CZRVAdapter::CZRVAdapter() = default;
CZRVAdapter::CZRVAdapter(const CZRVAdapter&) = default;
CZRVAdapter& CZRVAdapter::operator=(const CZRVAdapter&) = default;
CZRVAdapter::~CZRVAdapter() = default;

QString CZRVAdapter::getNimoTime(QString& argument)
{
    Q_UNUSED(argument);
    logInfo(__LINE__, QStringLiteral("Unable to get NIMO Time at this moment."));
    return QString();
}

QString CZRVAdapter::protectPassphrase(const QString& passphrase)
{
    return passphrase;
}

QString CZRVAdapter::recoverPassphrase(const QString& stored)
{
    return stored;
}

RetCode CZRVAdapter::updateNimoCredentialsToDB(QString passphrase, QString username, QString password,
                                               int providertype)
{
    return updateMembers(passphrase,
                         {{QStringLiteral("username"), username}, {QStringLiteral("password"), password}},
                         providertype);
}

RetCode CZRVAdapter::updateNimoCertificateInDB(QString passphrase, QString certificatepath,
                                               QString privatekeypath, QString privatekeypassword,
                                               int providertype)
{
    return updateMembers(passphrase,
                         {{QStringLiteral("certificatepath"), certificatepath},
                          {QStringLiteral("privatekeypath"), privatekeypath},
                          {QStringLiteral("privatekeypassword"), privatekeypassword}},
                         providertype);
}

RetCode CZRVAdapter::removeNimoCredentials()
{
    return clearMembers({QStringLiteral("username"), QStringLiteral("password")});
}

RetCode CZRVAdapter::removeNimoCertificate()
{
    return clearMembers({QStringLiteral("certificatepath"), QStringLiteral("privatekeypath"),
                         QStringLiteral("privatekeypassword")});
}

RetCode CZRVAdapter::readNimoCredentials()
{
    const QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(LoginRecord);
    if (record.isNull())
        return RC_FAILURE;
    bool ok = false;
    const QString user = record->gs(QStringLiteral("username"), ok);
    const QString certificate = record->gs(QStringLiteral("certificatepath"), ok);
    return (user.isEmpty() && certificate.isEmpty()) ? RC_FAILURE : RC_SUCCESS;
}
