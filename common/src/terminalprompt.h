#ifndef TERMINALPROMPT_H
#define TERMINALPROMPT_H

#include <QString>

// Every question the program asks the administrator. It asks on the
// controlling terminal ("/dev/tty"), so that a prompt is answered by the
// person even when standard input is a pipe or a file; where the process has
// no terminal it reads standard input.
class CTerminalPrompt
{
public:
    // Prints the prompt on its own line and reads one line, character by
    // character, with the terminal's line editing and echo off from before
    // the prompt is shown to the end of the answer, so that nothing typed
    // ahead is shown by the terminal. Typed characters are shown only with
    // echo; DEL (127) removes the last one. Returns the line without its line
    // break, untrimmed.
    static QString ask(const QString& prompt, bool echo);
};

#endif // TERMINALPROMPT_H
