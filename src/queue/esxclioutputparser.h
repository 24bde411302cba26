#ifndef ESXCLIOUTPUTPARSER_H
#define ESXCLIOUTPUTPARSER_H

#include <QHash>
#include <QString>

// Turns the console output of an esxcli installation into a result code and
// an update message name, and recognises refused downgrades.
class CEsxcliOutputParser
{
public:
    enum componentType
    {
        EsxcliInstallation = 0
    };
    // Result codes of a processed output.
    enum
    {
        Installed = 0,
        RebootRequired = 1,
        HostNotChanged = 2,
        DowngradeRefused = 3,
        DependencyError = 6,
        NotRecognised = 7,
        UntrustedSigner = 100
    };

    CEsxcliOutputParser();
    ~CEsxcliOutputParser();

    void clearResults();
    // Always leaves a result; returns 0.
    int process(QString output, componentType type);
    // 1, with both untouched, when no output was processed since the last clearResults().
    int getDeployResults(int& code, QString& messageId);
    bool isComponentDowngradeRequired(QString& impacted);
    // The message name of a firmware program's exit status.
    void calculateMessageId(int code, QString& messageId);

private:
    QString outputText;
    QString headerLine;
    QHash<QString, int> headerTable;
    QHash<QString, QString> attributes;
    QString errorText;
    int resultCode;
    QString messageId;
    bool resultsAvailable;
};

#endif // ESXCLIOUTPUTPARSER_H
