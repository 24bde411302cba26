#ifndef INSTALLERARGS_H
#define INSTALLERARGS_H

#include <QString>
#include <QStringList>

// The argument vector of one installer program. The options the agent always passes are fixed;
// words that come from outside (a queue item, a repository entry, an install set) may only add an
// option of the installer's allow-list. A word the fixed options already hold adds nothing; a word
// another step of the same installation takes (passed over) is left out here. Every other word is
// refused, so outside text never adds an option or a second operand. Operands the agent chooses
// itself (a verified bundle's path) are appended by the caller after the built vector.
class CInstallerArgs
{
public:
    CInstallerArgs(QStringList fixedOptions, QStringList allowed = QStringList(),
                   QStringList passedOver = QStringList());

    // The words of an outside parameter text, split at blanks; empty pieces are dropped.
    static QStringList words(const QString& text);

    // args: the fixed options, then each allowed word once, in the order asked. refused: the words
    // that are not taken, each once, in the order given. True when nothing was refused.
    bool build(const QStringList& requested, QStringList& args, QStringList& refused) const;

    // The refused words for a log entry: each escaped (CLogger::escapeControls) and quoted, so a
    // line break or a blank inside a word stays visible and the entry stays one entry.
    static QString describe(const QStringList& refused);

private:
    QStringList fixedOptions;
    QStringList allowed;
    QStringList passedOver;
};

#endif // INSTALLERARGS_H
