#ifndef COMMAND_H
#define COMMAND_H

#include <QString>

// Thin stand-in for the command object of the command framework. It holds only
// what the namespace checks call: the value rules of the set command for the
// parameters 2 (mode), 3 (staging directory), 8 (reboot message) and
// 10 (baseline URI), and the message helper they print through. Every other
// index is accepted unchanged. The framework's own CCommand replaces this file.
class CCommand
{
public:
    // Longest reboot message the set command accepts.
    static const int MaxRebootMessageLength = 256;

    static bool validateValuesSetCommandParam(int index, QString& value, bool quiet);
    static void printAndLogMessage(QString message, bool quiet);
};

#endif // COMMAND_H
