#include "baselineuricipher.h"

#include "baselineuricredentials.h"
#include "baseconstants.h"
#include "constants.h"
#include "retcode.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFileInfo>

namespace
{

bool keyFileExists()
{
    return QFileInfo::exists(QDir::cleanPath(WYN_RECORD_FOLDER + AESKEY_FILE));
}

} // namespace

void CBaselineUriCipher::install()
{
    if (!CBaselineUriCredentials::hasCipher())
        CBaselineUriCredentials::setCipher(&CBaselineUriCipher::protect, &CBaselineUriCipher::reveal);
}

bool CBaselineUriCipher::protect(const QString& plain, QString& cipher)
{
    // A key of its own per call: the key file may have been made or replaced
    // by another process since this one started.
    CZRVAdapter adapter;
    if (adapter.loadKeysAndCredentials(false) != RC_SUCCESS)
    {
        // A key file that is there but does not load (refused, or of another
        // login) is not replaced here: that would lose the stored login.
        if (keyFileExists() || adapter.initializeKeys() != RC_SUCCESS)
            return false;
    }
    return adapter.protectPassphrase(plain, cipher) == 0;
}

bool CBaselineUriCipher::reveal(const QString& cipher, QString& plain)
{
    CZRVAdapter adapter;
    if (adapter.loadKeysAndCredentials(false) != RC_SUCCESS)
        return false;
    return adapter.recoverPassphrase(cipher, plain) == 0;
}
