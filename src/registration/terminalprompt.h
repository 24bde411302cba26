#ifndef TERMINALPROMPT_H
#define TERMINALPROMPT_H

#include <QString>

// Asks the administrator on the controlling terminal ("/dev/tty"), so that a
// prompt is answered by the person even when standard input is a pipe; falls
// back to standard input where the process has no terminal.
class CTerminalPrompt
{
public:
    // Prints the prompt on its own line and reads one line, character by
    // character, with the terminal's line editing and echo off. Typed
    // characters are shown only with echo; DEL (127) removes the last one.
    // Returns the line without its line break, untrimmed.
    static QString ask(const QString& prompt, bool echo);
};

#endif // TERMINALPROMPT_H
