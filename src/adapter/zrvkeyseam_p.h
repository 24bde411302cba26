/*
 * Holds the adapter's session key and pass phrase as hexadecimal text in memory and does AES-256
 * work with them through CGlobal. Callers first fill the keys with generateKey or importKey;
 * encrypt and decrypt then work with the session key, while the pass phrase wraps that key for
 * export and unwraps it on import. Methods return 0 on success and 1 on failure.
 */
#ifndef ZRVKEYSEAM_P_H
#define ZRVKEYSEAM_P_H

// Minimal key object used by the adapter only while the key interface of the
// security folder is not part of the build: the same operations and stored
// forms (64-digit keys, the session key wrapped with the pass phrase,
// AES-256 cipher text in hexadecimal). Removed once the key interface lands.

#include "global.h"

#include <QFile>
#include <QString>

#include <sys/random.h>

class CCryptoInterface
{
public:
    enum cryptokeytypes
    {
        SESSION_KEY = 0,
        PASS_PHRASE = 1
    };
    virtual ~CCryptoInterface() = default;
    virtual int generateKey(cryptokeytypes type) = 0;
    virtual int destroyKey() = 0;
    virtual int exportKey(cryptokeytypes type, QString& out, bool wrap) = 0;
    virtual int importKey(cryptokeytypes type, QString text, bool wrapped) = 0;
    virtual int encrypt(QString text, QString& out) = 0;
    virtual int decrypt(QString text, QString& out) = 0;
};

class CCryptoInterfaceLinux : public CCryptoInterface
{
public:
    int generateKey(cryptokeytypes type) override
    {
        if (type != SESSION_KEY && type != PASS_PHRASE)
            return 1;
        // 32 random bytes become 64 hexadecimal digits. A short or failed getrandom returns before
        // the assignment, so the previous key stays in place.
        QByteArray bytes(32, '\0');
        if (::getrandom(bytes.data(), size_t(bytes.size()), 0) != bytes.size())
            return 1;
        (type == SESSION_KEY ? m_sessionKey : m_passPhrase) = QString::fromLatin1(bytes.toHex());
        bytes.fill('\0');
        return 0;
    }
    int destroyKey() override { return 0; }
    int exportKey(cryptokeytypes type, QString& out, bool wrap) override
    {
        if (type == PASS_PHRASE)
        {
            out = m_passPhrase;
            return 0;
        }
        if (type != SESSION_KEY)
            return 1;
        if (!wrap)
        {
            out = m_sessionKey;
            return 0;
        }
        // The last argument is true for wrapping here and for unwrapping in importKey, but false
        // for text in encrypt and decrypt; change each pair together.
        return CGlobal::encryptAES256(m_sessionKey, m_passPhrase, out, true) ? 0 : 1;
    }
    int importKey(cryptokeytypes type, QString text, bool wrapped) override
    {
        if (type == PASS_PHRASE)
        {
            m_passPhrase = text;
            return 0;
        }
        if (type != SESSION_KEY)
            return 1;
        if (!wrapped)
        {
            m_sessionKey = text;
            return 0;
        }
        QString plain;
        // The pass phrase has to be set before a wrapped key is imported. A text of 192 digits
        // passes the length test, one of 100 is refused (100 % 64 = 36).
        if (m_passPhrase.isEmpty() || text.size() % 64 != 0 ||
            !CGlobal::decryptAES256(text, m_passPhrase, plain, true))
            return 1;
        // Lower case matches what toHex yields in generateKey.
        m_sessionKey = plain.toLower();
        return 0;
    }
    int encrypt(QString text, QString& out) override
    {
        if (m_sessionKey.isEmpty())
            return 1;
        return CGlobal::encryptAES256(text, m_sessionKey, out, false) ? 0 : 1;
    }
    int decrypt(QString text, QString& out) override
    {
        if (m_sessionKey.isEmpty())
            return 1;
        return CGlobal::decryptAES256(text, m_sessionKey, out, false) ? 0 : 1;
    }

private:
    QString m_passPhrase;
    QString m_sessionKey;
};

#endif // ZRVKEYSEAM_P_H
