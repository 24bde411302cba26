#ifndef ADDCERTIFICATECOMMANDEXECUTOR_H
#define ADDCERTIFICATECOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class CZRVAdapter;

// ADDCERTIFICATE <file>: asks for the certificate's private key and its
// password, tests a certificate login on the controller and, when it works,
// stores the paths (and the password, protected) for later runs.
class CAddCertificateCommandExecutor : public CCommandExecutor
{
public:
    CAddCertificateCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                   CZRVAdapter& adapter, QList<QSharedPointer<CHIntent>> parameters);
    ~CAddCertificateCommandExecutor() override;

    // 14 when the controller cannot take certificates; 1 when a file is
    // missing or the certificate could not be tested or stored; 0 when stored.
    int execute() override;
    // True only for a controller that supports certificate login.
    bool isCommandAllowed() override;
    // Tests the login and stores the values on success; tells the user.
    // True when the certificate was stored.
    bool addCertificateToDB();

private:
    CZRVAdapter& adapter;
    QList<QSharedPointer<CHIntent>> parameters;
    QString certificatePath;
    QString privateKeyPath;
    QString privateKeyPassword;
};

#endif // ADDCERTIFICATECOMMANDEXECUTOR_H
