#ifndef REPORT_H
#define REPORT_H

#include "hintent.h"

#include <QFile>
#include <QList>
#include <QSharedPointer>
#include <QString>

class CWYNMetadataInterface;

// The status report: the agent's state as labelled lines, followed, when the
// request state calls for it, by the inventory block. Printed on the console,
// or written to a text file (the deploy result summary). It stands in the
// command framework, below both the status commands and the deploy executor.
class CCVNToolsReport
{
public:
    enum FormatType
    {
        StagingResults = 0,
        DeploymentResults = 1
    };

    CCVNToolsReport(CWYNMetadataInterface& metadata, QString fileName, bool toFile);
    ~CCVNToolsReport();
    CCVNToolsReport(const CCVNToolsReport&) = delete;
    CCVNToolsReport& operator=(const CCVNToolsReport&) = delete;

    void printResults(bool offlineEnvironment);
    void readStatusFields(bool offlineEnvironment);
    void displayStatusFields();
    void initializeReportContent();
    void printReportMessage(QString line);
    void displayOneLine(QString key, QString value, bool separator);
    void displayOneLineComponentReport(QString key);

    // The user-action and resolution texts.
    int getUserActionNeededFromModeAndState(bool offlineEnvironment, QString& text);
    QString getResolutionForMessageID(QString name, bool withMessage, bool engineRegistry);

    // The inventory block.
    bool readInventoryReport(FormatType format);
    void displayInventoryReport(FormatType format);
    void createTypeList(QList<QSharedPointer<CHIntent>> components, QList<QSharedPointer<CHIntent>>& software,
                        QList<QSharedPointer<CHIntent>>& firmware);
    void displayComponentList(QString title, QList<QSharedPointer<CHIntent>>& components, FormatType format);

    // The "%1: %2" line of the report and the status views: label filled with
    // "." and value filled with blanks, each to 40 characters, nothing cut.
    static QString formatLine(const QString& key, const QString& value);

    QSharedPointer<CHIntent> reportContent() const { return m_reportContent; }

private:
    // The parts of readStatusFields, in its order.
    QString readTaskStatus(bool offlineEnvironment);
    void readScheduleFields();
    void readModeFields(bool offlineEnvironment);
    void readControllerFields();
    void readCurrentOperationStatus();
    int failureResolution(const QList<QSharedPointer<CHIntent>>& messages, QString& text);
    static QString fillPlaceholders(QString text, const QStringList& args);

    CWYNMetadataInterface& m_metadata;
    QSharedPointer<CHIntent> m_reportContent;
    QSharedPointer<CHIntent> m_inventoryContent;
    QString m_requestState;
    QString m_fileName;
    bool m_toFile;
    QFile m_outputFile;
};

#endif // REPORT_H
