#ifndef WYN_MIGRATIONSEQUENCE_P_H
#define WYN_MIGRATIONSEQUENCE_P_H

// What both halves of the migration know.

#include "recordfile.h"

#include <QString>

namespace migrationsequence
{

inline const QString LoginRecord = QString::fromLatin1(CRecordFile::LoginRecordName);
// Between the entries of a list kept in one database column.
inline const QString ListSeparator = QStringLiteral("|$|");

} // namespace migrationsequence

#endif // WYN_MIGRATIONSEQUENCE_P_H
