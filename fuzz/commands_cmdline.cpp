// Fuzzes the command-line parser, the per-command rules, the set-parameter
// value rules and the password mask with arbitrary command lines.
#include "command.h"
#include "commandids.h"
#include "commandlineparser.h"
#include "ownedfolder.h"

#include <QString>
#include <QStringList>

#include <cstdio>

class CWYNMetadataInterface;

namespace
{
// The parser and the command object keep the settings facade but never use it.
CWYNMetadataInterface& unusedFacade()
{
    alignas(std::max_align_t) static unsigned char storage[4096];
    return *reinterpret_cast<CWYNMetadataInterface*>(storage);
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkCommandTree(const QSharedPointer<CHIntent>& command)
{
    check(!command.isNull());
    bool ok = false;
    const int id = command->gi("command_index", ok);
    check(ok && id >= CommandId::Help && id <= CommandId::Highest && id != 18 && id != 21 && id != 24 &&
          id != CommandId::NimoQueuedUpdate);
    check(!command->gs("command_name", ok).isEmpty());
    const QSharedPointer<CHIntent> params = command->gh("parameters", ok);
    check(ok && params);
    for (const QSharedPointer<CHIntent>& p : params->ghl("parameter", ok))
    {
        bool has = false;
        const QString name = p->gs("parameter_name", has);
        check(has && !name.isEmpty());
        p->gs("parameter_value", has);
        check(has);
        const int index = p->gi("parameter_index", has);
        check(has && (id == CommandId::Set ? index >= 1 && index <= 29 : index == -1));
    }
}

void checkMask(const QString& text)
{
    const QString masked = CCommand::maskPassword(text);
    check(CCommand::maskPassword(masked) == masked);
    const QString marker = QStringLiteral("nimopassword=");
    for (const QString& piece : masked.split(QLatin1Char(' ')))
    {
        const int at = piece.indexOf(marker, 0, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString rest = piece.mid(at + marker.size());
        check(rest.isEmpty() || rest == QLatin1String("********"));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The set rules print their messages.
    static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));

    checkMask(line);

    // The export rule creates the folder it is given; keep the fuzzer off the
    // machine's file system.
    const QString key = line.split(QLatin1Char(' ')).at(0).mid(1).trimmed().toUpper();
    if (key != QLatin1String("EXPORTCONFIG"))
    {
        CCommandLineParser parser(unusedFacade());
        if (parser.parseCommandLine(line))
            checkCommandTree(parser.getCommandHIntent());
        else
            check(parser.getCommandHIntent().isNull());
    }

    // The set command on the whole input, and each token's value under every index.
    CCommand set(CommandId::Set, QStringLiteral("SET"), line.trimmed(), unusedFacade());
    if (set.validateParameterAndValues())
        checkCommandTree(set.getCommandHIntent());
    for (const QString& token : line.split(QLatin1Char(' ')))
    {
        const QString original = token.section(QLatin1Char('='), 1, 1);
        for (int index = 0; index <= 30; ++index)
        {
            QString value = original;
            const bool accepted = CCommand::validateValuesSetCommandParam(index, value, true);
            if (index == SetParameterIndex::Force && accepted)
                check(value == original || value == QLatin1String("ALL"));
            else if (index == SetParameterIndex::RebootAllowed && accepted)
                check(value == original || value == QLatin1String("True") || value == QLatin1String("False"));
            else if (index == SetParameterIndex::StagingDirectory && accepted)
                // A folder is stored in its plain form: the same folder without doubled or final "/".
                check(value == safepath::normalFolderName(original));
            else
                check(value == original);
            QString special = original;
            CCommand::validateValuesSpecialSetCommandParam(index, special, true, true);
        }
    }
    return 0;
}
