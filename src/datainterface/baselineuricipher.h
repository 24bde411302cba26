#ifndef BASELINEURICIPHER_H
#define BASELINEURICIPHER_H

#include <QString>

// CBaselineUriCipher: gives the settings record the credential key of the
// stored controller login, so that the baseline URI's user name and password
// are kept encrypted as the controller password is.
class CBaselineUriCipher
{
public:
    // Hands the cipher to the record layer; repeating it changes nothing.
    static void install();
    // Encrypts or decrypts one text under the credential key; false on failure.
    // The first protection makes the key when none is stored yet.
    static bool protect(const QString& plain, QString& cipher);
    static bool reveal(const QString& cipher, QString& plain);
};

#endif // BASELINEURICIPHER_H
