// Fuzzes the reader of the configuration file (the export's layout that the
// import commands read): any text is read or refused whole, and a read gives
// parameters that name a set parameter and carry a value the value rules took.
#include "command.h"
#include "importconfigcommandexecutor.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace
{
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QHash<QString, int> user;
    static QHash<QString, int> internal;
    if (user.isEmpty())
        CCommand::initSetCommandParamHash(user, internal);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QList<QSharedPointer<CHIntent>> parameters;
    if (!CImportConfigCommandExecutor::parseConfigText(text, user, internal, true, parameters))
        return 0;
    for (const QSharedPointer<CHIntent>& parameter : parameters)
    {
        bool ok = false;
        const QString name = parameter->gs(QStringLiteral("parameter_name"), ok);
        check(ok && !name.isEmpty() && name == name.toUpper());
        const int index = parameter->gi(QStringLiteral("parameter_index"), ok);
        check(ok && (user.value(name, -1) == index || internal.value(name, -1) == index));
        QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        check(ok && !value.contains(QLatin1Char('\n')) && value == value.trimmed());
        // A value the rules took once they take again, unchanged.
        const QString before = value;
        check(CCommand::validateValuesSetCommandParam(index, value, true) && value == before);
    }
    return 0;
}
