#ifndef WYN_MIGRATIONSEQUENCE_H
#define WYN_MIGRATIONSEQUENCE_H

// CMigrationSequence: carries a previous installation's controller login over
// at start-up (migrateDBESXi) and on an upgrade run (migrateDB), and can read
// and rewrite an old active-record database (the restructuring path).
//
// It lives in the common library and so reaches the login record only by its
// class name through the class registry.

#include "hintent.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CDBConnection;
class CDBStatement;
class CRecordFileLock;

class CMigrationSequence : public QObject
{
    Q_OBJECT
public:
    CMigrationSequence();
    ~CMigrationSequence() override;

    // ---- start-up and upgrade ------------------------------------------
    int migrateDBESXi();
    int migrateDB();
    // The upgrade step over a given search folder; migrateDB() passes the
    // parent of the program's folder.
    int migrateDBFrom(const QString& searchFolder);

    QStringList getDirectoryList(QDir folder, QString fileName);
    QString getCorrectVersionDBFile(QStringList folders);
    QString getHighestVersionDBFile(QStringList entries);
    bool migrationAllowed(QString currentVersion, QString oldVersion);
    bool isFromVersionLessThan270(QString version);

    // ---- legacy database reading -----------------------------------------
    bool getDataFromDB(QList<QSharedPointer<CHIntent>>& objects);
    void populateDataFromDB(QString table, QSharedPointer<CHIntent> structure,
                            QSharedPointer<CDBConnection>& connection,
                            QList<QSharedPointer<CHIntent>>& objects);
    QList<long long> getallIds(QString table, QSharedPointer<CDBConnection> connection);
    QSharedPointer<CHIntent> createTableStructure(QString table, QSharedPointer<CDBConnection> connection);
    QSharedPointer<CHIntent> getStructure(QString className);
    bool populateData(QString table, QSharedPointer<CHIntent> object,
                      QSharedPointer<CDBConnection> connection, int id);
    bool populatePolyMorphicInfo(QString table, QSharedPointer<CHIntent> object,
                                 QSharedPointer<CDBConnection> connection);

    // ---- legacy database restructuring -----------------------------------
    bool transferData();
    QSharedPointer<CHIntent> copyToNewStructure(QSharedPointer<CHIntent> object,
                                                QSharedPointer<CDBConnection> connection);
    int save(QSharedPointer<CHIntent> object, QSharedPointer<CDBConnection>& connection, int attachableId,
             QString attachableType);
    bool addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, QSharedPointer<CHIntent>& child,
                               QString parentTable, int parentId, QString memberName);
    bool bindValue(QString member, int index, CDBStatement* statement, QSharedPointer<CHIntent> object);
    QString makeColumnName(QSharedPointer<CHIntent> object, QString member);
    bool executeStatement(QSharedPointer<CDBConnection>& connection, QString sql, bool rollBackOnFailure);
    bool sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin);
    bool rollBack(QSharedPointer<CDBConnection>& connection);

    // The objects transferData writes, in order.
    QList<QSharedPointer<CHIntent>>& recordList() { return m_recordList; }

private:
    QSharedPointer<CHIntent> findLoginRecord();
    QStringList trustedVersionFolders();
    bool loginFileSettled();
    QSharedPointer<CHIntent> localDatabaseLogin();
    void migrateFromLocalDatabase();
    void migrateFromVersionFolders(const QStringList& folders);
    bool carryKeyFile(const QString& folderPath);
    bool carryLoginKey(const QString& folderPath);
    bool writeDefaultLogin(const CRecordFileLock& lock, int line);
    bool migrationAllowedFrom(const QString& folder, QString& oldVersion);
    bool writeLoginFile(QSharedPointer<CHIntent> record);
    bool trustedFolder(const QString& path, const QString& what);
    void retireFolders(const QStringList& folders);

    QString m_currentVersion;
    QDir m_searchFolder;
    QList<QSharedPointer<CHIntent>> m_recordList;
    QHash<QString, QSharedPointer<CHIntent>> m_recordTable;
    int m_hsharedptrId;
    int m_hintentlistId;
    int m_intlistId;
    int m_doublelistId;
    int m_boollistId;
};

#endif
