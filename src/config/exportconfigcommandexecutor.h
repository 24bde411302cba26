#ifndef EXPORTCONFIGCOMMANDEXECUTOR_H
#define EXPORTCONFIGCOMMANDEXECUTOR_H

#include <sys/types.h>

#include "commandexecutor.h"
#include "hintent.h"
#include "settingsmembers.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;

// Writes the agent's settings as a configuration file: the EXPORTCONFIG
// command, and the settings backups the agent makes for itself (the set
// command's "/etc/config/wyn/backup_cfg.dat", and the backups with the internal
// state and the inventory made before a self-update or an installation).
class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    // internalUse: a backup the agent makes for itself; includeInternalState:
    // the file carries the internal entries and the inventory JSON is written.
    CExportConfigCommandExecutor(bool consoleOff, bool silent, bool internalUse, CWYNMetadataInterface& md,
                                 QList<QSharedPointer<CHIntent>> params, bool includeInternalState);
    ~CExportConfigCommandExecutor() override;

    // 0 when the configuration file was written, 1 when it cannot be created.
    int execute() override;
    bool isCommandAllowed() override;

    QString formConfigFileName();
    QString formForceOptions();
    QString formOptionalComponents();
    // The entries of one section of the file, from the members' rows.
    void appendSection(CSettingsMember::Export section, QString& fileText, QString* summary);
    bool exportsNow(const CSettingsMember& member);
    int exportSystemInventoryNS();
    // Writes an export file whole: its folder is reached from "/" through
    // root's folders alone (another account's folder or link on the way is
    // refused), the file written through that handle with ExportFileMode.
    // Empty when written, else why not.
    static QString writeExport(const QString& path, const QByteArray& bytes);
    static const mode_t ExportFileMode = 0644;

    // The first part of the default file name; the inventory file written
    // into the staging folder; the settings backup of the set command.
    static const char* const DefaultFileName;
    static const char* const InventoryFileName;
    static const char* const BackupFilePath;

private:
    QString valueOf(const QString& ns, const QString& member);
    QString formFlagWords(const QString& childName, const QStringList& members, const QStringList& words);
    void appendEntry(QString& fileText, QString* summary, const QString& key, const QString& value,
                     const QString& label);

    bool m_internalUse;
    bool m_includeInternalState;
    CWYNMetadataInterface& m_metadata;
    QList<QSharedPointer<CHIntent>> m_parameters;
    QString m_path; // the file being written
    // An entry left out: named on the console even by a silent export (the
    // backup a set writes), unless no one is at the console.
    void reportLeftOut(const QString& text);
};

#endif // EXPORTCONFIGCOMMANDEXECUTOR_H
