#include "commandexecutor.h"

#include "global.h"
#include "logger.h"

#include <cstdio>
#include <stdexcept>

CCommandExecutor::CCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata)
    : consoleOff(consoleOff), silent(silent), metadata(metadata)
{
}

CCommandExecutor::~CCommandExecutor() = default;

void CCommandExecutor::setOverrideFlag(bool value)
{
    Q_UNUSED(value);
}

void CCommandExecutor::setParameterList(QList<QSharedPointer<CHIntent>> parameters)
{
    Q_UNUSED(parameters);
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

void CCommandExecutor::printUserMessage(QString message, bool simplify, bool newline, MsgType type,
                                        int healthCode)
{
    if (message.isEmpty())
        return;
    const QString text = simplify ? message.simplified() : message;
    if (!consoleOff && !silent)
    {
        CGlobal::printOnConsole(text, newline);
        std::fflush(stdout);
    }
    switch (type)
    {
    case Information:
        WYN_LOG(CLogger::INFO, text, healthCode);
        break;
    case Error:
        WYN_LOG(CLogger::ERROR, text, 0);
        break;
    case Warning:
        WYN_LOG(CLogger::WARN, text, 0);
        break;
    default:
        break;
    }
}

QList<QSharedPointer<CHIntent>>
CCommandExecutor::buildAdditionalMessageList(const QString& controllerMessageId, const QList<RetCode>& codes,
                                             const QList<QStringList>& args, const QString& engineMessageId)
{
    QList<QSharedPointer<CHIntent>> list;
    auto appendEntry = [&list](const QString& id, const QStringList& arguments)
    {
        QSharedPointer<CHIntent> entry(new CHIntent());
        entry->amm(QStringLiteral("MessageID"), id);
        if (!arguments.isEmpty())
            entry->amm(QStringLiteral("MessageArgs"), arguments);
        list.append(entry);
    };
    int leading = 0;
    if (!controllerMessageId.isEmpty())
    {
        appendEntry(controllerMessageId, QStringList());
        ++leading;
    }
    if (!engineMessageId.isEmpty())
    {
        WYN_INFO(QStringLiteral("TARQadditionalMessageID = %1").arg(engineMessageId));
        appendEntry(engineMessageId, QStringList());
        ++leading;
    }
    for (int i = 0; i < AdditionalMessageCount - leading; ++i)
    {
        QString id;
        QStringList arguments;
        if (i < codes.size())
        {
            CGlobal::getRedfishMessageID(codes.at(i), id);
            if (i < args.size())
                arguments = args.at(i);
            WYN_INFO(QStringLiteral("additionalMessageID = %1").arg(id));
        }
        appendEntry(id, arguments);
    }
    return list;
}
