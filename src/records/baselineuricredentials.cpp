/*
 * Replaces the user part of a baseline URI with an encrypted token before the record is kept, and
 * restores it for use in memory. protect and reveal handle one URI, and protectRecord and
 * revealRecord apply them to the UriBaseline member. The two ciphers are shared by the whole
 * process under one mutex, so setCipher has to run first: before that, protect keeps clear URIs as
 * they are and reveal returns tokens unread.
 */
#include "baselineuricredentials.h"

#include "baseconstants.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "secretmask.h"

#include <mutex>

namespace
{

// Marks the user part of a stored URI as a token of the credential key.
const QString TokenPrefix = QStringLiteral("wynkey:");
const QString BaselineMember = QStringLiteral("UriBaseline");

// Built on first use, as are the two ciphers below, so a call made during static initialization
// still finds them ready.
std::mutex& cipherMutex()
{
    static std::mutex mutex;
    return mutex;
}

CBaselineUriCredentials::Transform& protectCipher()
{
    static CBaselineUriCredentials::Transform cipher;
    return cipher;
}

CBaselineUriCredentials::Transform& revealCipher()
{
    static CBaselineUriCredentials::Transform cipher;
    return cipher;
}

// A URI split around its user part: head + userInfo + "@" + tail. False when
// the URI carries no user part.
struct UriParts
{
    QString head;
    QString userInfo;
    QString tail;
};

bool splitUserInfo(const QString& uri, UriParts& parts)
{
    // The user part as the masker of shown texts takes it: a password may hold "/" and "@".
    int userStart = 0;
    int at = 0;
    if (!CSecretMask::findUserInfo(uri, userStart, at))
        return false;
    parts.head = uri.left(userStart);
    parts.userInfo = uri.mid(userStart, at - userStart);
    parts.tail = uri.mid(at + 1);
    return true;
}

// Runs one of the ciphers on a copy, so that a concurrent setCipher does not
// pull it away mid-call.
bool run(bool protecting, const QString& in, QString& out)
{
    CBaselineUriCredentials::Transform cipher;
    {
        std::lock_guard<std::mutex> guard(cipherMutex());
        cipher = protecting ? protectCipher() : revealCipher();
    }
    // Called with the mutex released, so a slow cipher does not hold up other threads. An unset
    // cipher gives false; calling an empty std::function would throw.
    return cipher && cipher(in, out);
}

bool isHex(const QString& text)
{
    // Without this, the bare prefix with nothing after it would pass as a token.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
    {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

} // namespace

void CBaselineUriCredentials::setCipher(Transform protect, Transform reveal)
{
    std::lock_guard<std::mutex> guard(cipherMutex());
    protectCipher() = std::move(protect);
    revealCipher() = std::move(reveal);
}

bool CBaselineUriCredentials::hasCipher()
{
    std::lock_guard<std::mutex> guard(cipherMutex());
    return static_cast<bool>(protectCipher()) && static_cast<bool>(revealCipher());
}

bool CBaselineUriCredentials::isProtected(const QString& uri)
{
    UriParts parts;
    return splitUserInfo(uri, parts) && parts.userInfo.startsWith(TokenPrefix) &&
           isHex(parts.userInfo.mid(TokenPrefix.length()));
}

bool CBaselineUriCredentials::protect(const QString& uri, QString& stored)
{
    stored = uri;
    UriParts parts;
    // Encrypting a token again would take two reveals to undo, so a protected URI is left alone.
    if (!splitUserInfo(uri, parts) || isProtected(uri) || parts.userInfo == REPLACINGSTRING || !hasCipher())
        return true;
    QString token;
    // Output that is not hex is refused, because isProtected would not recognize it later and
    // reveal would hand it back still encrypted. On this path stored holds the clear URI, so
    // callers must heed the result.
    if (!run(true, parts.userInfo, token) || !isHex(token))
    {
        WYN_ERROR(
            QStringLiteral("Unable to protect the credentials of the baseline URI with the credential key"));
        return false;
    }
    stored = parts.head + TokenPrefix + token + QLatin1Char('@') + parts.tail;
    return true;
}

QString CBaselineUriCredentials::reveal(const QString& stored)
{
    if (!isProtected(stored))
        return stored;
    UriParts parts;
    splitUserInfo(stored, parts);
    QString userInfo;
    // An empty result counts as a failure too, since it would drop the credentials from the URI.
    if (!run(false, parts.userInfo.mid(TokenPrefix.length()), userInfo) || userInfo.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Unable to read the protected credentials of the baseline URI"));
        return stored;
    }
    return parts.head + userInfo + QLatin1Char('@') + parts.tail;
}

bool CBaselineUriCredentials::protectRecord(CHIntent& record)
{
    bool ok = false;
    const QString uri = record.gs(BaselineMember, ok);
    if (!ok)
        return true;
    QString kept;
    if (!protect(uri, kept))
        return false;
    // Writes only when the text changed. If protect fails, the record is left as it was.
    return kept == uri || record.amm(BaselineMember, kept);
}

void CBaselineUriCredentials::revealRecord(CHIntent& record)
{
    bool ok = false;
    const QString stored = record.gs(BaselineMember, ok);
    if (!ok)
        return;
    const QString uri = reveal(stored);
    // A failed reveal returns its input, so the token stays in the record.
    if (uri != stored)
        record.amm(BaselineMember, uri);
}
