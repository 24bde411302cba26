// The members' table against what ships beside the program: every member a -set can write is in
// its page's initial values and schemas (the controller is given both), and every one an
// administrator may set is in the help; and no two rows share a -set key, an index or an export key.
#include "settingsmembers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace
{
// A file of the checkout, or one the build makes from one (the twins of the schemas).
QString checkedOut(const char* path)
{
    return QStringLiteral(WYN_SOURCE_DIR "/") + QLatin1String(path);
}

QString made(const char* path)
{
    return QStringLiteral(WYN_BINARY_DIR "/") + QLatin1String(path);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

QJsonObject jsonFile(const QString& path)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(contents(path), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString();
    return document.object();
}

// A schema's members: the properties of its one definition.
QJsonObject schemaMembers(const QString& path)
{
    const QJsonObject definitions = jsonFile(path).value(QStringLiteral("definitions")).toObject();
    EXPECT_EQ(definitions.size(), 1) << path.toStdString();
    return definitions.begin().value().toObject().value(QStringLiteral("properties")).toObject();
}

struct PageFiles
{
    CSettingsMember::Page page;
    // Where the page's members are in each file: at its top, or inside this member.
    const char* within;
    QStringList initialValues;
    QStringList schemas;
};
} // namespace

TEST(RecSettingsMembers, SchemasAndHelpNameEverySettableMember)
{
    const QList<PageFiles> pages = {
        {CSettingsMember::MainPage,
         nullptr,
         {checkedOut("schemas/WYN.json")},
         {checkedOut("schemas/WYNSchema_Redfish_zipped.json"), made("schemas/WYNSchema_Legacy_zipped.json")}},
        {CSettingsMember::SettingsPage,
         nullptr,
         {checkedOut("schemas/WYNSettings.json"), made("schemas/WYNSettings_Kyv10.json")},
         {checkedOut("schemas/WYNSettingsSchema_Redfish_zipped.json"),
          made("schemas/WYNSettingsSchema_Legacy_zipped.json")}},
        {CSettingsMember::RebootOptionsPage,
         "RebootOptions",
         {checkedOut("schemas/WYNSettings.json"), made("schemas/WYNSettings_Kyv10.json")},
         {checkedOut("schemas/WYNSettingsSchema_Redfish_zipped.json"),
          made("schemas/WYNSettingsSchema_Legacy_zipped.json")}},
    };
    // The help's settings: "  name=..." lines under "Settings for -set:".
    const QString help = QString::fromUtf8(contents(checkedOut("doc/OnDemandHelp.txt")));
    const int settings = help.indexOf(QStringLiteral("Settings for -set:"));
    ASSERT_GE(settings, 0);
    QSet<QString> helped;
    const QRegularExpression line(QStringLiteral("^  ([a-z]+)="), QRegularExpression::MultilineOption);
    for (auto match = line.globalMatch(help.mid(settings)); match.hasNext();)
        helped.insert(match.next().captured(1));
    // An outcome the agent records for itself: -set takes it, the help does not offer it.
    const QSet<QString> unlisted = {QStringLiteral("installstageoccurredmode")};

    int checked = 0;
    for (const PageFiles& files : pages)
    {
        for (const CSettingsMember& member : CSettingsMember::table(files.page))
        {
            if (member.setKey == nullptr)
                continue;
            ++checked;
            const QString name = member.memberName();
            SCOPED_TRACE(name.toStdString());
            for (const QString& path : files.initialValues)
            {
                QJsonObject values = jsonFile(path);
                if (files.within)
                    values = values.value(QLatin1String(files.within)).toObject();
                EXPECT_TRUE(values.contains(name)) << "no initial value in " << path.toStdString();
            }
            for (const QString& path : files.schemas)
            {
                QJsonObject properties = schemaMembers(path);
                if (files.within)
                    properties = properties.value(QLatin1String(files.within))
                                     .toObject()
                                     .value(QStringLiteral("properties"))
                                     .toObject();
                EXPECT_TRUE(properties.contains(name)) << "not in the schema " << path.toStdString();
            }
            const QString key = QString::fromLatin1(member.setKey).toLower();
            if (member.user && !unlisted.contains(key))
            {
                EXPECT_TRUE(helped.contains(key)) << "the help lists no " << key.toStdString() << "=";
            }
        }
    }
    EXPECT_EQ(checked, CSettingsMember::setParameters().size());
}

TEST(RecSettingsMembers, KeysAndIndexesAreOneRowEach)
{
    QSet<QString> keys;
    QSet<int> indexes;
    QSet<QString> exportKeys;
    QSet<QString> names;
    for (const CSettingsMember::Page page :
         {CSettingsMember::MainPage, CSettingsMember::SettingsPage, CSettingsMember::RebootOptionsPage})
    {
        names.clear();
        for (const CSettingsMember& member : CSettingsMember::table(page))
        {
            const QString name = member.memberName();
            SCOPED_TRACE(name.toStdString());
            EXPECT_FALSE(names.contains(name)) << "two rows of one member";
            names.insert(name);
            if (member.setKey != nullptr)
            {
                EXPECT_FALSE(keys.contains(QLatin1String(member.setKey))) << "a -set key of two rows";
                EXPECT_FALSE(indexes.contains(member.index)) << "an index of two rows";
                keys.insert(QLatin1String(member.setKey));
                indexes.insert(member.index);
                EXPECT_EQ(CSettingsMember::bySetIndex(member.index), &member);
            }
            if (member.exportAs != CSettingsMember::NotExported)
            {
                ASSERT_NE(member.exportKey, nullptr);
                EXPECT_FALSE(exportKeys.contains(QLatin1String(member.exportKey)))
                    << "an export key of two rows";
                exportKeys.insert(QLatin1String(member.exportKey));
                // The export shows a console line for what an administrator sets.
                EXPECT_EQ(member.exportAs == CSettingsMember::Shown, member.label != nullptr);
            }
        }
    }
    // The controller login's values are no member.
    for (const int login : {SetParameterIndex::NimoUsername, SetParameterIndex::NimoPassword,
                            SetParameterIndex::NimoCertificate})
        EXPECT_EQ(CSettingsMember::bySetIndex(login), nullptr) << login;
}
