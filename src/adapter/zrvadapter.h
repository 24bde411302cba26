#ifndef ZRVADAPTER_H
#define ZRVADAPTER_H

#include "retcode.h"

#include <QString>

// Thin stand-in for the controller REST adapter, holding only what the local
// record store and the login record need of it until the real adapter lands:
//  - copying, and getNimoTime, which here cannot reach the controller and so
//    always gives an empty text (the caller then treats the time as unknown);
//  - the writers of the login file "CWYNNimoDetails.json", complete, each one
//    read-modify-write under the record's file lock and an atomic replace;
//  - readNimoCredentials only as far as it goes without the key interface: it
//    reads the stored login but decrypts nothing and hands nothing on.
// The pass phrase that wraps the session key goes through protectPassphrase and
// recoverPassphrase, the single place the key interface later takes over; until
// then they keep the stored layout (the 64 hexadecimal characters) unchanged.
class CZRVAdapter
{
public:
    CZRVAdapter();
    CZRVAdapter(const CZRVAdapter& other);
    CZRVAdapter& operator=(const CZRVAdapter& other);
    ~CZRVAdapter();

    QString getNimoTime(QString& argument);

    RetCode updateNimoCredentialsToDB(QString passphrase, QString username, QString password,
                                      int providertype);
    RetCode updateNimoCertificateInDB(QString passphrase, QString certificatepath, QString privatekeypath,
                                      QString privatekeypassword, int providertype);
    RetCode removeNimoCredentials();
    RetCode removeNimoCertificate();
    // 0 when a user name or a certificate is stored, 1 otherwise.
    RetCode readNimoCredentials();

    static QString protectPassphrase(const QString& passphrase);
    static QString recoverPassphrase(const QString& stored);
};

#endif // ZRVADAPTER_H
