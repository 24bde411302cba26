#ifndef WYN_BASECONSTANTS_H
#define WYN_BASECONSTANTS_H

// The base block of the agent's fixed vocabulary, the only part that the run
// log and the object model need. Inline variables are initialised before any
// later definition of every file that includes this header, so static objects
// of other modules may use them.

#include <QString>

inline const QString AESKEY_FILE = QStringLiteral("//wyn_aes");
inline const QString HIGHSECURITYMODE_CREDENTIALS = QStringLiteral("highsecurity_mode_credentials");
inline const QString HIGHSECURITYMODE_SESSIONID = QStringLiteral("highsecurity_mode_sessionid");
inline const QString WYN_INSTALL_PATH = QStringLiteral("/opt/wyn/");
inline const QString REPLACINGSTRING = QStringLiteral("<********>");
inline const QString STAGING_DIRECTORY_NAME = QStringLiteral("stagingdirectory");
inline const QString REGEX_SYSTEM_GENERATION = QStringLiteral("(Kyv\\s*\\d+)");
inline const QString REGEX_PRODUCT_NAME = QStringLiteral("Product Name: *(.+)");

#endif
