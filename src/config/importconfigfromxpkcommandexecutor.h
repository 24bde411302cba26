#ifndef IMPORTCONFIGFROMXPKCOMMANDEXECUTOR_H
#define IMPORTCONFIGFROMXPKCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"
#include "wynmetadatainterface.h"

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>

class CZRVAdapter;
class CZRVInterface;

// IMPORTCONFIGFROMXPK: during a self-update, mounts the baseline bundle as the
// controller's virtual DVD, finds the agent's configuration file among its
// packages and applies it through the inner set executor: all of it where the
// bundle's signed hash list covers it, else all but the installer options and
// IgnoreWarnings.
class CImportConfigFromXPKCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigFromXPKCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                        CZRVAdapter& zrvAdapter, CZRVInterface& zrvInterface,
                                        QList<QSharedPointer<CHIntent>> parameterList,
                                        QSharedPointer<CCommandExecutor> setExecutor);
    ~CImportConfigFromXPKCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    bool readConfigFileContents(QString fileName, QList<QSharedPointer<CHIntent>>& parameters);
    bool isConfigParameterNameValid(QString name, int& index);
    bool isConfigParameterValueValid(int index, QString value);

    // The configuration file inside the mounted bundle, empty when none is
    // found: the first mount path holding "packages" (else "cvn/swpackages"),
    // its first configuration folder, "wyn_cfg.dat".
    static QString findConfigFile(const QStringList& mountPaths);

private:
    static bool readOnce(const QString& path, QByteArray& bytes);
    bool parseImageSettings(const QByteArray& bytes, QList<QSharedPointer<CHIntent>>& parameters);
    // Where no signed hash list of the bundle covers the file, its installer option (Force) and
    // IgnoreWarnings are dropped; the run log names the members taken from the image.
    static void keepWhatTheImageMaySet(const QString& path, const QByteArray& bytes,
                                       QList<QSharedPointer<CHIntent>>& parameters);

    CWYNMetadataInterface m_metadataCopy;
    CZRVInterface& m_zrvInterface;
    CZRVAdapter& m_zrvAdapter;
    QList<QSharedPointer<CHIntent>> m_parameterList;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    QHash<QString, int> m_publicParameterHash;
    QHash<QString, int> m_internalParameterHash;
};

#endif // IMPORTCONFIGFROMXPKCOMMANDEXECUTOR_H
