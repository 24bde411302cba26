#ifndef PRODUCTINFO_H
#define PRODUCTINFO_H

#include "global.h"

#include <QString>

// What the help and version commands print about the product.
inline const QString PRODUCT_NAME = QStringLiteral("Integrated Brennic Tools");
// The four-part version, a blank and the build number in double quotes.
inline const QString PRODUCT_VERSION_TEXT = QStringLiteral(WYN_VERSION_FOUR_PART " \"13\"");
inline const QString PRODUCT_NOTICE = QStringLiteral("(C) Copyright Brennic. All rights reserved.");
// The help text, relative to the folder of the program's own file.
inline const QString HELP_FILE_NAME = QStringLiteral("../doc/OnDemandHelp.txt");

#endif // PRODUCTINFO_H
