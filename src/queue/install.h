#ifndef INSTALL_H
#define INSTALL_H

#include "global.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class CEsxcliOutputParser;

// The file a repository entry's "Configuration" asks for beside a component's files. It is not
// signed: it is written only once the program to run has been chosen, inside the component's own
// unpack folder, never over a file the archive brought, and never executable.
struct CComponentConfiguration
{
    QString fileName; // as the entry names it, relative to the download folder; null: none asked for
    QByteArray content;
    bool given() const { return !fileName.isNull(); }
};

// Installs one downloaded component file on a VMware ESXi host: unpacks it,
// finds and checks the installable bundle, installs it by the road its kind
// needs (software bundle, firmware bundle, firmware executable), tries once
// more after a retryable result or a refused downgrade, and hands back a
// result code, an update message name and a log text.
class CInstall
{
public:
    // The common outcome of one installation.
    enum commonExitStatus
    {
        StatusFailure = -1,
        StatusSuccess = 0,
        StatusRebootRequired = 1,
        StatusUpToDate = 2
    };

    // hostCommandLimitMs: the longest one host command may run.
    explicit CInstall(int hostCommandLimitMs = CGlobal::kHostCommandTimeLimitMs);
    virtual ~CInstall();
    CInstall(const CInstall&) = delete;
    CInstall& operator=(const CInstall&) = delete;

    // 95 when no bundle was found (logText and messageId then untouched) or
    // the last attempt had no usable outcome; else the road's result.
    // allowNoSigCheck: the component was verified by the agent, so its
    // "--no-sig-check" may reach esxcli; otherwise the option is dropped, as it is for a bundle
    // that carries the agent's own package. Any parameter word the bundle's installer does not
    // take refuses the component: nothing is installed, messageId is "UpdateBadParameter", 95.
    // configuration: written after the bundle is chosen and before it is installed (writeConfiguration).
    int deployVMwareComponent(QString downloadFolder, QString fileName, QStringList parameters,
                              QString& logText, QString& messageId, bool allowNoSigCheck = false,
                              const CComponentConfiguration& configuration = CComponentConfiguration());

    // What getOfflineBundleZip unpacked: the component's own folder, made new in the download folder
    // (the file name without ".zip"), and every entry its archives wrote there, relative to it.
    struct Unpacked
    {
        QString folder;
        QString name;
        QStringList entries;
    };
    bool getOfflineBundleZip(QString& fileName, QString& folder, Unpacked* unpacked = nullptr);
    // Writes the entry's configuration file: its name must lie inside the component's own folder
    // ("<name>/..."), name no entry the archives wrote and no file already there; made 0600 through
    // the folder's descriptors, no link followed. False, with the reason logged, otherwise.
    static bool writeConfiguration(const Unpacked& unpacked, const CComponentConfiguration& configuration);
    // After an installation that was interrupted: whether the host shows every package of the
    // downloaded software bundle installed at the version the bundle carries. detail names the
    // packages and versions found, or why the answer is no. The downloaded file and its extraction
    // folders are removed afterwards, as after an installation.
    bool isInstalledOnHost(QString downloadFolder, QString fileName, QString& detail);
    int deploySoftwareComponent(QString bundleFolder, QString bundleName, QStringList parameters,
                                int& exitCode, QString& messageId, QString& consoleText);
    int deployVmwComponent(QString bundleFolder, QString bundleName, QStringList parameters, int& exitCode,
                           QString& messageId);
    int deployVmexeComponent(QString bundleFolder, QString bundleName, QStringList parameters, int& exitCode,
                             QString& messageId);
    void uninstallComponent(QString name, QString logFile, int esxiMajor);

    static void mapESXiReturnCode(int exitCode, commonExitStatus& status);
    static int configureComponentLog(QString name);
    static QString getCompUpdateLog();
    static int generateComponentLogFile(QString fileName, QString text);
    static int esxiMajorVersion();

    // Runs one host program with its arguments (no shell) in a working folder
    // (empty: unchanged), its standard output and error replacing or appended
    // to outputFile; its exit status, the signal number when a signal ended
    // it, 127 when it could not be started.
    static int runHostCommand(const QString& program, const QStringList& args, const QString& workDir,
                              const QString& outputFile, bool append, int timeoutMs);

private:
    // Logs the refused words of an item (escaped), sets "UpdateBadParameter" and returns 95.
    static int refuseOptions(const QString& bundleName, const QStringList& refused, QString& messageId);
    // Whether the road of this bundle kind takes every word of the item's parameters.
    static bool optionsAllowed(bool firmwareBundle, bool executable, const QStringList& parameters,
                               QStringList& refused);
    // Whether the checked bundle lists the agent's own package (or its list cannot be read).
    static bool bundleCarriesAgentPackage(const QString& bundleName);
    static void removeDownload(const QString& downloadFolder, const QString& fileName);
    // The name and version columns of an esxcli package table ("software vib list" and
    // "software sources vib list"); false when the output cannot be read.
    static bool readPackageTable(const QString& outputFile, QList<QPair<QString, QString>>& packages);
    int run(const QString& program, const QStringList& args, const QString& workDir,
            const QString& outputFile, bool append);

    CEsxcliOutputParser* parser;
    int hostCommandLimitMs;
};

#endif // INSTALL_H
