#ifndef IMPORTCONFIGCOMMANDEXECUTOR_H
#define IMPORTCONFIGCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>

class CWYNMetadataInterface;

// IMPORTCONFIG, and the import of the agent's own settings backups: reads a
// configuration file into set parameters and applies them through the inner
// set executor; during a self-update (or when everything is asked for) it also
// restores the system inventory from the staging folder.
class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                 QList<QSharedPointer<CHIntent>> parameterList,
                                 QSharedPointer<CCommandExecutor> setExecutor, bool importEverything,
                                 bool offlineEnvironment, bool restoreInternal = false);
    ~CImportConfigCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    bool readConfigFileContents(QString fileName, QList<QSharedPointer<CHIntent>>& parameters);
    bool isConfigParameterNameValid(QString name, int& index);
    bool isConfigParameterValueValid(int index, QString value);
    int importSystemInventoryNS(CHIntent& inventory);

    // The reading rules of the configuration file, shared by both imports:
    // true when the whole text was read without fault. quiet keeps the value
    // rules' own messages off the console. fault, when given, names the entry
    // of a value written over more than one line.
    static bool parseConfigText(const QString& text, const QHash<QString, int>& publicTable,
                                const QHash<QString, int>& internalTable, bool quiet,
                                QList<QSharedPointer<CHIntent>>& parameters, QString* fault = nullptr);
    // A file that holds a NUL byte is refused whole (fault, when given, says
    // which line): read as text it would end there, silently.
    static bool readConfigFile(const QString& fileName, const QHash<QString, int>& publicTable,
                               const QHash<QString, int>& internalTable, bool quiet,
                               QList<QSharedPointer<CHIntent>>& parameters, QString* fault = nullptr);
    // Drops the entries of the agent's internal state from a parsed list, each
    // with a warning: an administrator's file sets only what -set may set.
    static void dropInternalEntries(QList<QSharedPointer<CHIntent>>& parameters);

private:
    CWYNMetadataInterface& m_metadata;
    QList<QSharedPointer<CHIntent>> m_parameterList;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    bool m_importEverything;
    bool m_offlineEnvironment;
    // One of the agent's own backups: its internal entries are restored.
    bool m_restoreInternal;
    QHash<QString, int> m_publicParameterHash;
    QHash<QString, int> m_internalParameterHash;
};

#endif // IMPORTCONFIGCOMMANDEXECUTOR_H
