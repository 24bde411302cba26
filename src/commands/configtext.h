#ifndef CONFIGTEXT_H
#define CONFIGTEXT_H

#include "hintent.h"

#include <QSharedPointer>
#include <QString>

#include <initializer_list>

// Small readers shared by the configuration and status commands and the status report: words
// compared without regard to case, and members of nested objects that may be
// missing.
namespace configtext
{
inline bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

inline bool oneOf(const QString& value, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (same(value, word))
            return true;
    return false;
}

// A child object, null when the object or the member is missing.
inline QSharedPointer<CHIntent> child(const QSharedPointer<CHIntent>& object, const char* name)
{
    bool ok = false;
    return object.isNull() ? QSharedPointer<CHIntent>() : object->gh(QLatin1String(name), ok);
}

// A member as text, empty when the object or the member is missing.
inline QString text(const QSharedPointer<CHIntent>& object, const char* name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(QLatin1String(name), ok);
}
} // namespace configtext

#endif // CONFIGTEXT_H
