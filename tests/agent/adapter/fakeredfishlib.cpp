/*
 * Plays the controller's side of Redfish calls from memory, so that code above the client can be
 * tested without hardware. The factory makes clients that share one script, and each client passes
 * its calls on to that script and keeps no reply of its own. A Redfish call or gzip upload is
 * journaled first and then answered by the first source that fits: queued replies, standing
 * replies, the page store, the default. Replies must be scripted before the call that should
 * receive them. Nothing here locks the shared state.
 */
#include "fakeredfishlib.h"

#include <functional>

#include "constants.h"

#include <QFile>
#include <QJsonDocument>

const QString CFakeRedfishScript::GZipPut = QStringLiteral("gzipput");

bool CFakeRedfishScript::matches(const Rule& rule, const QString& op, const QString& uri)
{
    // Only the rule's URI can be a wildcard; a "*" passed in as the call's URI gets no special
    // treatment.
    return rule.op.compare(op, Qt::CaseInsensitive) == 0 &&
           (rule.uri == QLatin1String("*") || rule.uri == uri);
}

void CFakeRedfishScript::replyOnce(const QString& op, const QString& uri, RetCode result,
                                   const QByteArray& body, const QString& etag)
{
    // Equal entries are kept side by side, so the same call can be given a series of different
    // results.
    m_once.append({op, uri, {result, body, etag}});
}

void CFakeRedfishScript::replyTimes(int n, const QString& op, const QString& uri, RetCode result,
                                    const QByteArray& body, const QString& etag)
{
    // A count of zero or less queues nothing.
    for (int i = 0; i < n; ++i)
        replyOnce(op, uri, result, body, etag);
}

void CFakeRedfishScript::reply(const QString& op, const QString& uri, RetCode result, const QByteArray& body,
                               const QString& etag)
{
    // A later standing reply for the same call replaces the earlier one.
    for (int i = 0; i < m_standing.size(); ++i)
    {
        // The URI is compared as text here, so a "*" rule replaces only an earlier "*" rule and
        // leaves the rules for single URIs alone.
        if (m_standing[i].op.compare(op, Qt::CaseInsensitive) == 0 && m_standing[i].uri == uri)
        {
            m_standing[i].reply = {result, body, etag};
            return;
        }
    }
    m_standing.append({op, uri, {result, body, etag}});
}

void CFakeRedfishScript::page(const QString& uri, const QByteArray& json, const QString& etag)
{
    reply(REST_GET, uri, 0, json, etag);
}

void CFakeRedfishScript::setDefaultReply(RetCode result, const QByteArray& body)
{
    m_default = {result, body, QString()};
}

void CFakeRedfishScript::storePage(const QString& uri, const QByteArray& json)
{
    // Text that is not a JSON object is kept as an empty page, which still counts as stored. The
    // ETag counter stays as it is, so a page put here before any write is served with "etag-0".
    m_store[uri] = QJsonDocument::fromJson(json).object();
}

QByteArray CFakeRedfishScript::storedPage(const QString& uri) const
{
    if (!m_store.contains(uri))
        return QByteArray();
    // The text is made anew from the parsed object, so spacing and member order can differ from
    // what was written.
    return QJsonDocument(m_store.value(uri)).toJson(QJsonDocument::Compact);
}

void CFakeRedfishScript::setFirmwareVersion(int generation, float version, RetCode result)
{
    m_generation = generation;
    m_version = version;
    m_versionResult = result;
}

QList<FakeCall> CFakeRedfishScript::callsOf(const QString& op) const
{
    QList<FakeCall> found;
    for (const FakeCall& call : m_calls)
    {
        if (call.op.compare(op, Qt::CaseInsensitive) == 0)
            found.append(call);
    }
    return found;
}

QStringList CFakeRedfishScript::trace() const
{
    QStringList lines;
    // The operation is lowered because callers may use either case; expected sequences must
    // therefore be written in lower case, with the URI unchanged.
    for (const FakeCall& call : m_calls)
        lines.append(call.op.toLower() + QLatin1Char(' ') + call.uri);
    return lines;
}

int CFakeRedfishScript::count(const QString& op, const QString& uri) const
{
    int n = 0;
    for (const FakeCall& call : m_calls)
    {
        if (call.op.compare(op, Qt::CaseInsensitive) == 0 && call.uri == uri)
            ++n;
    }
    return n;
}

CZRVAdapter::RedfishLibFactory CFakeRedfishScript::factory()
{
    // Needs a script already owned by a shared_ptr. The lambda holds a strong reference, so the
    // script lives as long as any copy of the factory does.
    std::shared_ptr<CFakeRedfishScript> self = shared_from_this();
    return
        [self](const QString& userName, const QString& password, bool isKyv10, const QString& certificatePath,
               const QString& privateKeyPath, const QString& privateKeyPassword) -> CRedfishLib*
    {
        return new CFakeRedfishLib(
            self, {userName, password, isKyv10, certificatePath, privateKeyPath, privateKeyPassword});
    };
}

bool CFakeRedfishScript::storeAnswer(const QString& op, const QString& uri, const QString& payload,
                                     FakeReply& reply)
{
    if (!m_storeOn)
        return false;
    // A POST is treated just like a PUT: it replaces the page at the URI itself and makes no new
    // member below it.
    if (op.compare(REST_PUT, Qt::CaseInsensitive) == 0 || op.compare(REST_POST, Qt::CaseInsensitive) == 0)
    {
        m_store[uri] = QJsonDocument::fromJson(payload.toUtf8()).object();
        ++m_etagCounter;
        reply = {0, QByteArray("{}"), QString()};
        return true;
    }
    if (op.compare(REST_PATCH, Qt::CaseInsensitive) == 0)
    {
        if (!m_store.contains(uri))
            return false;
        // A merge patch, as a controller takes one: nested objects merge member by member.
        const std::function<void(QJsonObject&, const QJsonObject&)> merge =
            [&merge](QJsonObject& kept, const QJsonObject& patch)
        {
            // With {"A":{"x":1,"y":2}} kept, the patch {"A":{"x":5}} gives {"A":{"x":5,"y":2}}. If
            // either side is not an object, the patch's value replaces the kept one whole.
            for (auto it = patch.begin(); it != patch.end(); ++it)
            {
                if (it.value().isObject() && kept.value(it.key()).isObject())
                {
                    // toObject() returns a copy, so the merged child has to be inserted again to
                    // reach the kept page.
                    QJsonObject child = kept.value(it.key()).toObject();
                    merge(child, it.value().toObject());
                    kept.insert(it.key(), child);
                }
                else
                    kept.insert(it.key(), it.value());
            }
        };
        merge(m_store[uri], QJsonDocument::fromJson(payload.toUtf8()).object());
        ++m_etagCounter;
        reply = {0, QByteArray("{}"), QString()};
        return true;
    }
    if (op.compare(REST_GET, Qt::CaseInsensitive) == 0)
    {
        if (!m_store.contains(uri))
            return false;
        // One counter serves the whole store: after two writes to any pages, every page reads back
        // with "etag-2".
        reply = {0, storedPage(uri), QStringLiteral("etag-%1").arg(m_etagCounter)};
        return true;
    }
    if (op.compare(REST_DELETE, Qt::CaseInsensitive) == 0)
    {
        if (m_store.remove(uri) == 0)
            return false;
        reply = {0, QByteArray(), QString()};
        return true;
    }
    return false;
}

FakeReply CFakeRedfishScript::answer(const QString& op, const QString& uri, const QString& payload,
                                     const QByteArray& gzip, int depth)
{
    // Journaled before a reply is looked for, so calls that end in the default reply are counted
    // too.
    m_calls.append({op, uri, payload, gzip, depth});
    // A rule for the URI itself wins over one for any URI.
    for (bool exact : {true, false})
    {
        // With "*" queued first and "/a" second, a call to "/a" takes the "/a" reply and the next
        // one takes the "*" reply. Both passes run before the standing rules, so a queued "*" also
        // beats a standing rule for the exact URI.
        for (int i = 0; i < m_once.size(); ++i)
        {
            if ((m_once[i].uri == uri) == exact && matches(m_once[i], op, uri))
                return m_once.takeAt(i).reply;
        }
    }
    for (bool exact : {true, false})
    {
        for (const Rule& rule : m_standing)
        {
            if ((rule.uri == uri) == exact && matches(rule, op, uri))
                return rule.reply;
        }
    }
    FakeReply stored;
    if (storeAnswer(op, uri, payload, stored))
        return stored;
    return m_default;
}

RetCode CFakeRedfishScript::firmwareVersion(int& generation, float& version)
{
    ++m_versionQueries;
    if (m_versionResult == 0)
    {
        // The caller's values are filled in only on success; a scripted failure leaves them
        // untouched.
        generation = m_generation;
        version = m_version;
    }
    return m_versionResult;
}

bool CFakeRedfishScript::securityState(QString& state)
{
    ++m_securityQueries;
    if (!m_securityState.isEmpty())
        state = m_securityState;
    // True means that no state is known. With no scripted state the caller's text is left alone,
    // so the result then depends on what was passed in.
    return state.isEmpty();
}

CFakeRedfishLib::CFakeRedfishLib(std::shared_ptr<CFakeRedfishScript> script, const FakeLogin& login)
    : CRedfishLib(login.isKyv10), m_script(std::move(script))
{
    // The parameter has been moved from by now, so the member must be used.
    m_script->noteLogin(login);
}

CFakeRedfishLib::~CFakeRedfishLib()
{
    m_script->noteDestroyed();
}

void CFakeRedfishLib::setNimoCredentials(QString userName, QString password)
{
    m_script->noteCredentials(userName, password);
}

void CFakeRedfishLib::setNimoCertificate(QString certificatePath, QString privateKeyPath,
                                         QString privateKeyPassword)
{
    m_script->noteCertificate({certificatePath, privateKeyPath, privateKeyPassword});
}

RetCode CFakeRedfishLib::executeRedfishCall(QString operation, QString link, QString body, QByteArray& output,
                                            QString& etag, int retry)
{
    const FakeReply reply = m_script->answer(operation, link, body, QByteArray(), retry);
    // A channel failure leaves the body as it was, as the real client does.
    if (reply.result != 123 && reply.result != 124)
        output = reply.body;
    // Set on every call, channel failures included, so a reply without an ETag clears the caller's
    // old one.
    etag = reply.etag;
    if (operation.compare(REST_DOWNLOADCOMP, Qt::CaseInsensitive) == 0 && reply.result == 0)
    {
        // For a download the body argument is the path of the target file; the scripted reply body
        // becomes its content, replacing what was there.
        QFile file(body);
        if (file.open(QIODevice::WriteOnly))
            file.write(reply.body);
    }
    return reply.result;
}

RetCode CFakeRedfishLib::executeUpdateGZip(QString link, char* data, int size, bool)
{
    // The bytes are copied, so the journal stays valid after the caller frees its buffer. A null
    // pointer or a size of zero or less is journaled as empty.
    const QByteArray bytes = (data && size > 0) ? QByteArray(data, size) : QByteArray();
    return m_script->answer(CFakeRedfishScript::GZipPut, link, QString(), bytes, 0).result;
}

bool CFakeRedfishLib::getNimoSecurityState(QString& state)
{
    return m_script->securityState(state);
}

RetCode CFakeRedfishLib::getNimoFirmwareVersion(int& generation, float& version)
{
    return m_script->firmwareVersion(generation, version);
}

RetCode CFakeRedfishLib::getTPMState()
{
    return m_script->tpmState();
}
