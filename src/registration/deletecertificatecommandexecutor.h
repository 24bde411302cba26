#ifndef DELETECERTIFICATECOMMANDEXECUTOR_H
#define DELETECERTIFICATECOMMANDEXECUTOR_H

#include "commandexecutor.h"

class CZRVAdapter;

// CLEARCERTIFICATE: forgets the stored client certificate, private key path
// and key password; a stored user name and password stay.
class CDeleteCertificateCommandExecutor : public CCommandExecutor
{
public:
    CDeleteCertificateCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                      CZRVAdapter& adapter);
    ~CDeleteCertificateCommandExecutor() override;

    // 0 when the details were removed, 1 otherwise. Runs in every request state.
    int execute() override;
    // Refuses while a deployment step is under way; execute() does not ask it.
    bool isCommandAllowed() override;

private:
    CZRVAdapter& adapter;
};

#endif // DELETECERTIFICATECOMMANDEXECUTOR_H
