/*
 * Builds an installer's arguments from fixed options plus allow-listed outside words. words()
 * splits the outside text, build() sorts the words into args and refused, and describe() renders
 * the refused ones for a log entry.
 */
#include "installerargs.h"

#include "logger.h"

CInstallerArgs::CInstallerArgs(QStringList fixedOptions, QStringList allowed, QStringList passedOver)
    : fixedOptions(std::move(fixedOptions)), allowed(std::move(allowed)), passedOver(std::move(passedOver))
{
}

QStringList CInstallerArgs::words(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool CInstallerArgs::build(const QStringList& requested, QStringList& args, QStringList& refused) const
{
    args = fixedOptions;
    refused.clear();
    for (const QString& word : requested)
    {
        // Compared exactly: an option in another case, or with a blank or a line break in it, is
        // not the option.
        if (word.isEmpty() || passedOver.contains(word) || args.contains(word))
            continue;
        // With "-q" fixed and "-v" allowed, "-v -q -v x" gives args "-q -v" and refused "x"; the
        // second "-v" is skipped because args holds it by then.
        if (allowed.contains(word))
            args << word;
        else if (!refused.contains(word))
            refused << word;
    }
    return refused.isEmpty();
}

QString CInstallerArgs::describe(const QStringList& refused)
{
    QStringList quoted;
    for (const QString& word : refused)
        quoted << QLatin1Char('"') + CLogger::escapeControls(word) + QLatin1Char('"');
    return quoted.join(QStringLiteral(", "));
}
