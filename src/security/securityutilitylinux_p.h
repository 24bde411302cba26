#ifndef SECURITYUTILITYLINUX_P_H
#define SECURITYUTILITYLINUX_P_H

// What the two halves of CSecurityUtilityLinux share: the programs they run
// and their options, the engine's file names, and the helpers that run a
// program and handle files. The engine-file checks are in
// securityutilitylinux_engine.cpp, the component and key checks in
// securityutilitylinux.cpp.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace securityutil
{

// Programs and their options.
inline const QString SHA512SUM = QStringLiteral("sha512sum -c");
inline const QString SHA512SUM_PROGRAM = QStringLiteral("sha512sum");
inline const QString SHA512SUM_CHECK = QStringLiteral("-c");
inline const QString SHA_EXT = QStringLiteral(".sha512");
inline const QString XPK = QStringLiteral("xpk");
inline const QString TARQ = QStringLiteral("tarq");
inline const QString RPM_COMMAND = QStringLiteral("rpm");
inline const QString CHECKSIG = QStringLiteral("--checksig");
inline const QString QPI = QStringLiteral("-qpi");
inline const QString QA = QStringLiteral("-qa");
inline const QString Q = QStringLiteral("-q");
inline const QString IMPORT_OPTION = QStringLiteral("--import");
inline const QString TAR_COMMAND = QStringLiteral("tar");
inline const QString TAR_OPTIONS = QStringLiteral("-xvf");
inline const QString TOUCH_OPTIONS = QStringLiteral("--touch");
inline const QString GPG_KEY_FILE = QStringLiteral(".GPGimportkeys");
inline const QString GPG_GPGKEY = QStringLiteral("gpg-pubkey");
inline const QString RPM_CHECKSIG_REGEX = QStringLiteral("^(.*\\.rpm):((?!NOT OK)[\\s\\S])*OK$");

inline const QString UNSIGNED_MANIFEST = XPK + QStringLiteral("UnsignedComponents") + SHA_EXT;
inline const QString RESOURCE_ROOT = QStringLiteral(":/");

// Engine files.
inline const QString AGGR_HASH = QStringLiteral("tarq_aggr_linux64.hash");
inline const QString AGGR_SIG = QStringLiteral("tarq_aggr_linux64.compsig");
inline const QString OVERALL_HASH = QStringLiteral("tarq_linux64.hash");
inline const QString OVERALL_SIG = QStringLiteral("tarq_linux64.compsig");
inline const QString NEW_KEY = QStringLiteral("NEWNIMO5.pem");
inline const QString OLD_KEY = QStringLiteral("NIMO5.rsa");
inline const QString COMPUTED_HASH = QStringLiteral("wyn-tarq.hash");
inline const QString CHECK_REPORT = QStringLiteral("outfile.txt");
inline const QString BUILD_FILE_PATTERN = QStringLiteral("*tarq*_b*.txt");
inline const QString NEWER_ENGINE_FILES =
    QStringLiteral("gatherlogs.sh x64/cvnoncfg x64/tarq_bin_x64 x64/tarq_service_x64 "
                   "x64/tarq_drop_table_x64 x64/libcvnoncfg64.so x64/tarq_migration_x64");
inline const QString OLDER_ENGINE_FILES =
    QStringLiteral("gatherlogs.sh x64/cvnoncfg x64/cvntarq_bin_x64 x64/cvntarq_service_x64 "
                   "x64/cvntarq_drop_table_x64 x64/libcvnoncfg64.so x64/cvntarq_migration_x64");
inline const int NEWER_LAYOUT = 76;

// Time limits of the runs.
inline const int kStartTimeoutMs = 30000;
inline const int kQueryTimeoutMs = 300000;

// The result of one program run.
struct CRun
{
    bool started = false;
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
};

QString commandText(const QString& program, const QStringList& args);
// Runs a program (no shell) in workDir and waits up to finishMs (-1: no limit) for its end.
CRun runProgram(const QString& workDir, const QString& program, const QStringList& args, bool mergeErrors,
                int finishMs, const QByteArray& input = QByteArray(), bool withInput = false);
// A query: errors merged into the output, limited in time, output as simplified text.
bool runQuery(const QString& program, const QStringList& args, QString& output, int* exitCode = nullptr);
// Files of a folder whose names match one of the patterns (letter case ignored), sorted by name
// with letter case ignored. Folders and hidden files are left out.
QStringList listFiles(const QString& folder, const QStringList& patterns);
bool matchesAny(const QString& name, const QStringList& patterns);
QString joinPath(const QString& folder, const QString& name);
// Replaces whatever the folder holds under `name` (a file or link put there by the bundle) by the
// built-in resource of that name.
bool copyBuiltIn(const QString& name, const QString& destination);
bool readWhole(const QString& path, QString& text);

} // namespace securityutil

#endif // SECURITYUTILITYLINUX_P_H
