#ifndef CRYPTOINTERFACELINUX_H
#define CRYPTOINTERFACELINUX_H

#include "cryptointerface.h"

#include <QString>

// The key interface on Linux and ESXi hosts. Keys are hexadecimal texts of key-size random bytes;
// key size 16 selects the engine's AES-128 layout, 32 (the default) the AES-256 one.
//
// The wrapped session key (AES-256-CBC, zero IV, no padding, no integrity) is what the stored login
// keeps beside its pass phrase: it hides the stored passwords from a casual read, and the owner-only
// file modes are what actually protect them.
class CCryptoInterfaceLinux : public CCryptoInterface
{
public:
    CCryptoInterfaceLinux();
    explicit CCryptoInterfaceLinux(int keySize);
    ~CCryptoInterfaceLinux() override;
    CCryptoInterfaceLinux(const CCryptoInterfaceLinux&) = delete;
    CCryptoInterfaceLinux& operator=(const CCryptoInterfaceLinux&) = delete;

    int generateKey(cryptokeytypes type) override;
    int destroyKey() override;
    int exportKey(cryptokeytypes type, QString& out, bool wrap) override;
    int importKey(cryptokeytypes type, QString text, bool wrapped) override;
    int encrypt(QString text, QString& out) override;
    int decrypt(QString text, QString& out) override;

    // The pass phrase at rest: exportKey(PassPhrase, out, true) wraps it with the host key, a key
    // of the same kind kept in its own file apart from the login record, so that a copy of the
    // records alone decrypts nothing; importKey(PassPhrase, text, true) unwraps it. The wrapped
    // form starts with this prefix, which tells it from the plain 64 digits of older records.
    static const QString WrappedPassPhrasePrefix;
    static const QString HostKeyFile;
    static bool isWrappedPassPhrase(const QString& text);
    // What the last read of the host key file found wrong with it (a line
    // naming the file, what is wrong and what to do), empty once a read
    // found it usable. A damaged file is never used; a new login stored
    // sets it aside (renamed beside it, kept) and makes a new key.
    static QString hostKeyProblem();

protected:
    // Fills `buffer` with `size` random bytes: getrandom(2), or "/dev/urandom" where the kernel lacks
    // it. Returns how many bytes it got, or -1 when "/dev/urandom" could not be opened.
    virtual int readRandomBytes(char* buffer, int size);

private:
    // The host key's 32 bytes; made (from the random source) when asked and there is none yet, or
    // when the file is unusable (set aside first).
    bool hostKey(QByteArray& key, bool create);
    bool wrapSessionKey(QString& out) const;
    bool unwrapSessionKey(const QString& wrapped, QString& out) const;

    QString m_passPhrase;
    QString m_sessionKey;
    int m_keySize;
};

#endif // CRYPTOINTERFACELINUX_H
