// Helpers shared by the record and store tests.
#pragma once

#include "logcapture.h"

#include "cvntoolssettingsns.h"
#include "wynrebootoptions.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <memory>
#include <string>

#include <unistd.h>

inline std::string recFixture(const char* name)
{
    QFile f(QStringLiteral(WYN_TEST_DATA_DIR "/rec/") + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

inline std::string recFileText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

inline void recWriteFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text);
}

// A settings page that passes every check.
inline CCVNToolsSettingsNS recValidSettingsPage()
{
    CCVNToolsSettingsNS page;
    page.amm("UriBaseline", QString("None"));
    page.amm("AdditionalBaseline", QString("None"));
    page.amm("RequestStatus", QString("Idle"));
    page.amm("OperationMode", QString("Online"));
    page.amm("RebootOptions", QSharedPointer<CHIntent>(new CWYNRebootOptions()), true);
    page.amm("RebootAllowed", false);
    return page;
}
