#ifndef SECURITYUTILITYLINUX_H
#define SECURITYUTILITYLINUX_H

#include "securityutility.h"

#include <QHash>
#include <QString>
#include <QStringList>

// Verification on Linux and ESXi hosts with the host's sha512sum, rpm and tar, each run as a program
// with an argument list (never through a shell) and given full paths, so a file name from a bundle or
// a key folder is never read as an option. The process's working folder is never changed: the
// programs get the folder they work in as their own working folder.
//
// The built-in keys and manifests come from the resource set the agent was built with (":/").
class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    CSecurityUtilityLinux();
    ~CSecurityUtilityLinux() override;

    int verifyComponents(QString stagingFolder) override;
    int verifyComponent(QString packagePath) override;
    int verifyCVNTARQFiles(QString stagingFolder) override;
    int importKnownComponentKeys() override;
    int checkComponentForKnownKey(QString packagePath) override;

    // Deployment engine files.
    int verifyTARQUsingAggrHash(QString folder);
    int verifyTARQUsingHash(QString folder);
    QStringList determineCvntarqVersion(QStringList names);
    int checkCVNTARQSignature(QStringList versions);
    int performSHA512SUMValidation(QString version);
    QString getChecksum(QString const& hashText, QString const& path);

    // Components.
    int verifyUnsignedComponents(QStringList components);
    int verifySignedRPMComponents();
    // `package` is a full path, or a file name in stagingDirectory.
    int checkSigner(QString package);

    // Trusted signing keys.
    QStringList readGPGKeyFile();
    [[nodiscard]] bool writeToGPGKeyFile(QString entry);
    int importPublicKeys(QString keyFolder, bool restoreWorkingFolder);
    int performImportKeysOperation(QString keyFolder);
    // The key files of the last import that did not reach the trusted-key list.
    QStringList keysNotTrusted() const { return m_keysNotTrusted; }

    QString stagingDirectory;

private:
    QStringList m_keysNotTrusted;
    QString installedKeyName(const QString& keyId, const QString& startFailure, bool& started);
    // rpm's list of installed packages ("-qa"); false when rpm could not be started.
    bool installedPackages(QByteArray& list);

    // While one folder's packages have their signers checked, rpm's package list is the same for
    // every package (nothing is imported between them) and their header signatures are read in one
    // rpm run: both are kept until the folder is done.
    bool inFolderCheck = false;
    QHash<QString, QString> folderSignatures;
    bool haveInstalledPackages = false;
    QByteArray installedPackageList;
};

#endif // SECURITYUTILITYLINUX_H
