// CZRVAdapter: the request road: one request to the controller, its retries and its answer.

#include "zrvadapter.h"
#include "zrvadapter_p.h"

#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "redfishlib.h"

#include <QThread>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

using namespace zrvadapter;

namespace
{

const QString ConnectionsBusyText = QStringLiteral("Maximum number of connections are already established");

// The object a reply body carries from its first brace; null when it has none
// or it does not parse.
QSharedPointer<CHIntent> replyObject(QByteArray body)
{
    const int brace = body.indexOf('{');
    if (brace < 0)
        return QSharedPointer<CHIntent>();
    return CHIntent::toHIntentFromUtf8Json(std::move(body), brace);
}

// The page without its members, keeping its class, record name and parent.
void emptyPage(CHIntent& page)
{
    const QString name = page.getName();
    CHIntent* const parent = page.getParent();
    page.clearHIntent();
    page.setName(name);
    page.setParent(parent);
}

bool isWrite(const QString& op)
{
    return op.compare(REST_PATCH, Qt::CaseInsensitive) == 0 ||
           op.compare(REST_PUT, Qt::CaseInsensitive) == 0 || op.compare(REST_POST, Qt::CaseInsensitive) == 0;
}

} // namespace

QString CZRVAdapter::Nimomsgid;

void CZRVAdapter::clearNimomsgid()
{
    Nimomsgid.clear();
}

void CZRVAdapter::makeRedfishLib(const QString& userName, const QString& password)
{
    delete m_redfishlib;
    m_redfishlib = m_redfishLibFactory ? m_redfishLibFactory(userName, password, m_iskyv10, m_certificatepath,
                                                             m_privatekeypath, m_privatekeypassword)
                                       : new CRedfishLib(userName, password, m_iskyv10, m_certificatepath,
                                                         m_privatekeypath, m_privatekeypassword);
    m_redfishlibready = m_redfishlib != nullptr;
}

void CZRVAdapter::ensureRedfishLib()
{
    if (m_redfishlibready && m_redfishlib)
        return;
    QString user, password;
    getNimoCredentials(user, password);
    makeRedfishLib(user, password);
}

bool CZRVAdapter::isFinalAnswer(FinalAnswer final, int result, const QByteArray& body)
{
    switch (final)
    {
    case FinalAnswer::NotFound:
        return result == RC_REST_NOT_FOUND;
    case FinalAnswer::MediaBusy:
        return result == RC_REST_BAD_REQUEST &&
               QString::fromUtf8(body).contains(ConnectionsBusyText, Qt::CaseInsensitive);
    case FinalAnswer::None:
        break;
    }
    return false;
}

int CZRVAdapter::runRedfishLib(QString op, QString uri, QByteArray& body, QString payload, QString& etag,
                               FinalAnswer final, quint64 downloadLimit)
{
    // No reply, no ETag: a null text tells the local store that none was given.
    etag = QString();
    if (!lockOrLog(__LINE__))
        return RC_FAILURE;
    ensureRedfishLib();
    if (!m_redfishlib)
    {
        unlockCVNREST();
        return RC_FAILURE;
    }
    int result = RC_FAILURE;
    bool completed = false;
    // Said for this call only, whichever way the loop ends.
    struct NotFoundIsAnswer
    {
        CRedfishLib* lib;
        ~NotFoundIsAnswer() { lib->setNotFoundIsAnswer(false); }
    } const notFoundScope{m_redfishlib};
    m_redfishlib->setNotFoundIsAnswer(final == FinalAnswer::NotFound);
    struct DownloadLimit
    {
        CRedfishLib* lib;
        ~DownloadLimit() { lib->setDownloadLimit(0); }
    } const downloadScope{m_redfishlib};
    m_redfishlib->setDownloadLimit(downloadLimit);
    // A conditional write carries the ETag it was based on; the GET after it does not.
    m_redfishlib->setIfMatch(isWrite(op) ? m_ifMatch : QString());
    struct OnAnswer
    {
        CRedfishLib* lib;
        ~OnAnswer() { lib->setOnAnswer(nullptr); }
    } const answerScope{m_redfishlib};
    if (CHIntent* const replaced = m_replacedPage)
        m_redfishlib->setOnAnswer([replaced] { emptyPage(*replaced); });
    for (int attempt = 1; attempt <= REST_ATTEMPTS; ++attempt)
    {
        result = m_redfishlib->executeRedfishCall(op, uri, payload, body, etag, 0);
        if (result == 0 || result == 19)
        {
            completed = true;
            break;
        }
        // A conditional write refused (412) is refused again until the page is read afresh.
        if (result == 124 || result == 21 || result == 123 || result == RC_REST_PRECONDITION_FAILED)
        {
            unlockCVNREST();
            // A 412 is an answer its caller acts on, not a failure to explain.
            if (result != RC_REST_PRECONDITION_FAILED)
                noteCallFailure(result);
            return result;
        }
        if (isFinalAnswer(final, result, body))
        {
            if (final == FinalAnswer::NotFound)
                WYN_INFO(QStringLiteral("%1 does not exist on the controller (404)").arg(uri));
            else
                WYN_ERROR(QStringLiteral("REST call failed, the virtual media is busy; the call is not "
                                         "retried\n"));
            unlockCVNREST();
            return result;
        }
        // The channel has already waited for the controller in vain; more
        // attempts would only stretch the outage over every call.
        if (m_redfishlib->isNimoUnreachable())
        {
            WYN_ERROR(QStringLiteral("REST call failed, Nimo is not answering; the call is not retried\n"));
            unlockCVNREST();
            noteCallFailure(result);
            return result;
        }
        WYN_ERROR(QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
        QThread::msleep(static_cast<unsigned long>(m_retryWaitMs));
    }
    unlockCVNREST();
    if (!completed)
    {
        noteCallFailure(result);
        return result;
    }
    // A delete answered "no content" is a completed delete.
    if (result == 19 && op.compare(REST_DELETE, Qt::CaseInsensitive) == 0)
        return RC_SUCCESS;
    // The caller gets the resource as it now stands, with its fresh ETag.
    if (isWrite(op))
        return runRedfishLib(REST_GET, uri, body, payload, etag);
    return result;
}

void CZRVAdapter::recordErrorMessageId(const QByteArray& body)
{
    const QSharedPointer<CHIntent> reply = replyObject(body);
    if (reply.isNull())
        return;
    bool ok = false;
    const QSharedPointer<CHIntent> error = reply->gh(QStringLiteral("error"), ok);
    if (!ok || error.isNull())
        return;
    const QList<QSharedPointer<CHIntent>> details = error->ghl(QStringLiteral("@Message.ExtendedInfo"), ok);
    if (!ok || details.isEmpty() || details.first().isNull())
    {
        WYN_INFO(QStringLiteral("No error details in response"));
        return;
    }
    const QString id = details.first()->gs(QStringLiteral("MessageId"), ok);
    if (ok)
        Nimomsgid = id;
    WYN_INFO(QStringLiteral("Nimo Error Msg ID is %1").arg(ok ? id : QString()));
}

int CZRVAdapter::performZRVcalls(QString op, QString uri, QByteArray& body, QString& etag,
                                 const CHIntent& object, FinalAnswer final)
{
    WYN_INFO(QStringLiteral("Performing %1 onto %2").arg(op, uri));
    const int result = runRedfishLib(op, uri, body, object.toJsonFromHIntent(), etag, final);
    if (result == 0)
        return result;
    // The manager's request page is often absent; its 404 is no error.
    if (op.compare(REST_GET, Qt::CaseInsensitive) == 0 && uri.contains(OS_SETTINGS_NS, Qt::CaseInsensitive))
        return result;
    recordErrorMessageId(body);
    return result;
}

int CZRVAdapter::performZRVcallsForGZip(QString op, QString uri, QByteArray& body, char* data, int length)
{
    Q_UNUSED(body);
    WYN_INFO(QStringLiteral("Performing %1 onto %2").arg(op, uri));
    const int result = onChannel(__LINE__, [&](CRedfishLib& lib)
                                 { return lib.executeUpdateGZip(uri, data, length, m_iskyv10); });
    // An upload answered "no content" is a completed upload.
    return result == 19 ? RC_SUCCESS : result;
}

QString CZRVAdapter::pageUri(const QString& pageName, const QString& subPageName, bool forGet) const
{
    auto join = [](const QString& base, const QString& name)
    {
        if (base.endsWith(OS_SETTINGS_URI_END_REDFISH, Qt::CaseInsensitive) ||
            base.endsWith(CVNTOOLS_URI_END_REDFISH, Qt::CaseInsensitive))
            return base + name + QLatin1Char('/');
        return base + QLatin1Char('/') + name;
    };
    if (pageName == ManagerPage)
    {
        if (subPageName.isEmpty())
            return m_ossettingsuri;
        if (subPageName.compare(OS_PNVTASKSETTINGS_NS, Qt::CaseInsensitive) == 0)
            return join(m_ossettingsuri, CVNTOOLS_TASKSETTINGS_NS);
        return join(m_ossettingsuri, subPageName);
    }
    if (forGet && pageName == TaskQueuePage)
        return UPDATETASKQUEUE_URI;
    if (pageName.isEmpty())
        return m_cvnwynuri;
    return join(m_cvnwynuri, pageName);
}

int CZRVAdapter::sendObject(const QString& op, const QString& uri, const CHIntent* object, QString& etag)
{
    if (!object)
        return RC_FAILURE;
    QByteArray body;
    return performZRVcalls(op, uri, body, etag, *object);
}

int CZRVAdapter::putPatch(CHIntent* object, QString pageName, QString op, QString& etag, QString subPageName)
{
    return sendObject(op, pageUri(pageName, subPageName, false), object, etag);
}

int CZRVAdapter::get(QString pageName, CHIntent& object, QString& etag, QString subPageName,
                     FinalAnswer final, CHIntent* replaced)
{
    QSharedPointer<CHIntent> page;
    const int result = funcZRVGet(pageUri(pageName, subPageName, true), page, etag, false, final, replaced);
    if (result != 0)
        return result;
    // The object keeps its own class and record name.
    const QString name = object.getName();
    object = *page;
    object.setName(name);
    return 0;
}

int CZRVAdapter::funcZRVGet(QString uri, QSharedPointer<CHIntent>& object, QString& etag, bool,
                            FinalAnswer final, CHIntent* replaced)
{
    QByteArray body;
    // The client lets go of the older copy as soon as the reply is in, before
    // it copies the body out; a client that cannot, here at the latest.
    m_replacedPage = replaced;
    const int result = performZRVcalls(REST_GET, uri, body, etag, CHIntent(), final);
    m_replacedPage = nullptr;
    if (result != 0)
        return result;
    if (replaced)
        emptyPage(*replaced);
    // A reply that does not parse leaves the caller's object as it was.
    QSharedPointer<CHIntent> parsed = replyObject(std::move(body));
    if (parsed.isNull())
        return RC_FAILURE;
    object = parsed;
    return RC_SUCCESS;
}

int CZRVAdapter::executeRawGetCommand(QString uri, QSharedPointer<CHIntent>& object, QString& etag)
{
    return funcZRVGet(uri, object, etag, false);
}

int CZRVAdapter::executeRawPatchCommand(QSharedPointer<CHIntent> object, QString uri, bool, QString& etag)
{
    return sendObject(REST_PATCH, uri, object.data(), etag);
}

int CZRVAdapter::executeRawPutCommand(QSharedPointer<CHIntent> object, QString uri, QString& etag, bool)
{
    return sendObject(REST_PUT, uri, object.data(), etag);
}

int CZRVAdapter::deleteSession(QString& etag)
{
    Q_UNUSED(etag);
    if (!m_redfishlib)
        return RC_FAILURE;
    if (!lockOrLog(__LINE__))
        return RC_FAILURE;
    // The client's logout ends its session on the controller.
    delete m_redfishlib;
    m_redfishlib = nullptr;
    m_redfishlibready = false;
    unlockCVNREST();
    return RC_SUCCESS;
}

bool CZRVAdapter::copySingleMemberFromHIntent(CHIntent& source, CHIntent& target, QString member,
                                              MemberType type)
{
    bool found = false;
    switch (type)
    {
    case MT_BOOL:
        target.amm(member, source.gb(member, found));
        break;
    case MT_INT:
        target.amm(member, source.gi(member, found));
        break;
    case MT_DOUBLE:
        target.amm(member, source.gd(member, found));
        break;
    case MT_STRING:
        target.amm(member, source.gs(member, found));
        break;
    case MT_LONGLONG:
        target.amm(member, static_cast<long long>(source.gll(member, found)));
        break;
    case MT_HINTENT:
        target.amm(member, source.gh(member, found), true);
        break;
    case MT_HINTENTLIST:
        target.amm(member, source.ghl(member, found), true);
        break;
    default:
        return false;
    }
    return found;
}

bool CZRVAdapter::getHIntentFromJSONFile(QString path, CHIntent& object)
{
    WYN_INFO(QStringLiteral("inside getHIntentFromJSONFile"));
    QString text;
    if (!CGlobal::readFromFile(text, path))
        return true;
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull())
        return true;
    object = *parsed;
    return false;
}
