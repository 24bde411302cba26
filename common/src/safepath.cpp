#include "safepath.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>

namespace
{

const int kNameMaxBytes = 255;

bool isPlainPart(const QString& part)
{
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    if (part.toUtf8().size() > kNameMaxBytes)
        return false;
    for (const QChar c : part)
    {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || c == QLatin1Char('\\') || c == QLatin1Char('/'))
            return false;
    }
    return true;
}

bool lstatOf(const QString& path, struct stat& st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

namespace safepath
{

QString reasonOf(Fault fault)
{
    switch (fault)
    {
    case Fault::None:
        return QString();
    case Fault::NoFolder:
        return QStringLiteral("no folder to hold it is set");
    case Fault::Empty:
        return QStringLiteral("the name is empty");
    case Fault::Absolute:
        return QStringLiteral("an absolute path is not a name inside the folder");
    case Fault::ParentStep:
        return QStringLiteral("the name steps out of the folder with \"..\"");
    case Fault::NotPlain:
        return QStringLiteral("the name is not a plain file name");
    case Fault::Link:
        return QStringLiteral("a link lies on the way");
    case Fault::NotFolder:
        return QStringLiteral("a part of the way is not a folder");
    case Fault::Outside:
        return QStringLiteral("the name leads outside the folder");
    }
    return QString();
}

QString Joined::reason() const
{
    return reasonOf(fault);
}

bool isBareName(const QString& name)
{
    return isPlainPart(name);
}

bool isPlainWord(const QString& name)
{
    if (!isPlainPart(name) || name.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : name)
        if (c.isSpace())
            return false;
    return true;
}

Joined joinRelative(const QString& folder, const QString& name)
{
    Joined joined;
    auto refuse = [&joined](Fault fault)
    {
        joined.fault = fault;
        return joined;
    };
    if (folder.isEmpty())
        return refuse(Fault::NoFolder);
    if (name.isEmpty())
        return refuse(Fault::Empty);
    if (name.startsWith(QLatin1Char('/')))
        return refuse(Fault::Absolute);
    const QStringList parts = name.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& part : parts)
    {
        if (part == QLatin1String(".."))
            return refuse(Fault::ParentStep);
        if (!isPlainPart(part))
            return refuse(Fault::NotPlain);
    }
    const QString base = QDir::cleanPath(folder);
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    if (!path.startsWith(base == QLatin1String("/") ? base : base + QLatin1Char('/')))
        return refuse(Fault::Outside);
    // Every part that exists on the way is a real folder, and the name itself
    // is no link.
    QString walk = base;
    for (int i = 0; i < parts.size(); ++i)
    {
        walk += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (!lstatOf(walk, st))
            break; // the rest does not exist yet
        if (S_ISLNK(st.st_mode))
            return refuse(Fault::Link);
        if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
            return refuse(Fault::NotFolder);
    }
    joined.path = path;
    return joined;
}

Joined joinName(const QString& folder, const QString& name)
{
    if (!folder.isEmpty() && !name.isEmpty() && !name.startsWith(QLatin1Char('/')) &&
        name.contains(QLatin1Char('/')))
    {
        Joined joined;
        joined.fault =
            name.split(QLatin1Char('/')).contains(QStringLiteral("..")) ? Fault::ParentStep : Fault::NotPlain;
        return joined;
    }
    return joinRelative(folder, name);
}

} // namespace safepath
