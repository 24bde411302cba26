#ifndef CVNTARQADAPTER_P_H
#define CVNTARQADAPTER_P_H

// Internal names shared by the files that define CCVNTARQAdapter. Included
// after every other header: the run-log lines of those files name the
// adapter's source as one.

#include <QString>

#include "global.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "cvntarqadapter.cpp"

namespace tarqoperation
{
// The operations the input file is written for (compared with case).
inline const QString Stage = QStringLiteral("Stage");
inline const QString Deploy = QStringLiteral("Deploy");
inline const QString Verify = QStringLiteral("Verify");
} // namespace tarqoperation

#endif // CVNTARQADAPTER_P_H
