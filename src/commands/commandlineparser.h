#ifndef COMMANDLINEPARSER_H
#define COMMANDLINEPARSER_H

#include "hintent.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

class CCommand;
class CWYNMetadataInterface;

// Turns an on-demand run's command line into a checked command: the prefix, the
// command word looked up in the command table, and the command's own rule for
// the rest. Refusals are only logged; the caller tells the user.
class CCommandLineParser
{
public:
    explicit CCommandLineParser(CWYNMetadataInterface& metadata);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser&) = delete;
    CCommandLineParser& operator=(const CCommandLineParser&) = delete;

    // Fills the command table: 25 upper-case command words for 24 ids.
    void initialize();

    // The arguments without the program name, joined by single blanks.
    bool parseCommandLine(QString line);
    bool parseSingleCommand(QString line);

    // The accepted command's tree, or null when there is none.
    QSharedPointer<CHIntent> getCommandHIntent() const;

    // Why the last line was refused, naming the word at fault; empty when it
    // was accepted. The text never shows a password.
    QString fault() const;
    // Lines the user should see about an accepted line (an option repeated).
    QStringList warnings() const;

    // The program's arguments (without the program name) as the run hands them
    // to parseCommandLine: every "--silent" and every "-installer" (any case)
    // taken out, the latter setting the installer flag.
    static QStringList removeRunOptions(QStringList arguments, bool& installer);

private:
    CWYNMetadataInterface& m_metadata;
    std::unique_ptr<CCommand> m_command;
    QHash<QString, int> m_commandTable;
    QString m_fault;
};

#endif // COMMANDLINEPARSER_H
