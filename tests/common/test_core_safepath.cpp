// The one join of outside names to the agent's folders.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "safepath.h"
#include "test_core_support.h"

using safepath::Fault;

TEST(CoreSafePath, JoinTakesPlainNamesInsideAndRefusesTheRest)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    ASSERT_TRUE(QDir(folder).mkpath("sub"));
    put(folder + "/file", "x");
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(folder + "/up").constData()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(folder + "/pw").constData()), 0);
    const struct
    {
        const char* name;
        bool relative; // joinRelative, else joinName
        Fault fault;
    } cases[] = {
        {"comp.zip", false, Fault::None},
        {"a..b.zip", false, Fault::None},
        {"new/conf/x.cfg", true, Fault::None},
        {"sub/x.cfg", true, Fault::None},
        {"", false, Fault::Empty},
        {"/etc/cron.d/x", false, Fault::Absolute},
        {"/etc/cron.d/x", true, Fault::Absolute},
        {"..", false, Fault::ParentStep},
        {"../x", false, Fault::ParentStep},
        {"sub/../../x", true, Fault::ParentStep},
        {"sub/x", false, Fault::NotPlain},
        {".", false, Fault::NotPlain},
        {"sub//x", true, Fault::NotPlain},
        {"./x", true, Fault::NotPlain},
        {"line\nbreak", false, Fault::NotPlain},
        {"back\\slash", false, Fault::NotPlain},
        {"up/cron.d/x", true, Fault::Link},
        {"pw", false, Fault::Link},
        {"file/x", true, Fault::NotFolder},
    };
    for (const auto& c : cases)
    {
        const QString name = QString::fromUtf8(c.name);
        const safepath::Joined joined =
            c.relative ? safepath::joinRelative(folder, name) : safepath::joinName(folder, name);
        EXPECT_EQ(joined.fault, c.fault) << c.name;
        EXPECT_EQ(joined.ok(), c.fault == Fault::None) << c.name;
        if (joined.ok())
            EXPECT_EQ(joined.path, QDir::cleanPath(folder + "/" + name)) << c.name;
        else
        {
            EXPECT_TRUE(joined.path.isEmpty()) << c.name;
            EXPECT_FALSE(joined.reason().isEmpty()) << c.name;
        }
    }
    EXPECT_EQ(safepath::joinName(QString(), "x").fault, Fault::NoFolder);
    EXPECT_EQ(safepath::joinName(folder, QString(256, 'n')).fault, Fault::NotPlain);
    EXPECT_TRUE(safepath::joinName(folder, QString(255, 'n')).ok());
    // A plain word is also one word of a command line.
    for (const char* word : {"ns", "biosActuator.py", "a-b"})
        EXPECT_TRUE(safepath::isPlainWord(word)) << word;
    for (const char* word : {"ns -f", "-f", "a\tb", "a/b", ""})
        EXPECT_FALSE(safepath::isPlainWord(word)) << word;
}
