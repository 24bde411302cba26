#ifndef CRYPTOINTERFACE_H
#define CRYPTOINTERFACE_H

#include <QString>

// The agent's symmetric keys: a session key that encrypts and decrypts texts, and a pass phrase
// that wraps the session key for storage. Every operation returns 0 on success and 1 on failure.
//
// Users call, in this order:
//   engine input file:      generateKey(SessionKey), encrypt, exportKey(SessionKey, key, false)
//   stored login, first:    generateKey(PassPhrase), generateKey(SessionKey),
//                           exportKey(SessionKey, wrapped, true), exportKey(PassPhrase, phrase, false),
//                           then encrypt per credential
//   stored login, later:    importKey(PassPhrase, phrase, false), importKey(SessionKey, wrapped, true),
//                           then decrypt per credential
class CCryptoInterface
{
public:
    enum cryptokeytypes
    {
        SessionKey = 0, // the key that encrypt and decrypt use
        PassPhrase = 1  // the key that wraps and unwraps the session key
    };

    virtual ~CCryptoInterface() {}

    // A new key of that type from the random source, replacing the old one (kept on failure).
    virtual int generateKey(cryptokeytypes type) = 0;
    // Does nothing; the keys go with the object.
    virtual int destroyKey() = 0;
    // The session key in plain or wrapped under the pass phrase, or the pass phrase in plain.
    virtual int exportKey(cryptokeytypes type, QString& out, bool wrap) = 0;
    // Takes a key; a wrapped session key is unwrapped with the current pass phrase.
    virtual int importKey(cryptokeytypes type, QString text, bool wrapped) = 0;
    // Hexadecimal cipher text of `text` under the session key.
    virtual int encrypt(QString text, QString& out) = 0;
    // The plain text of hexadecimal cipher text under the session key.
    virtual int decrypt(QString text, QString& out) = 0;
};

#endif // CRYPTOINTERFACE_H
