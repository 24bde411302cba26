// CHIntent: JSON form, JSON reader and the JSON record files.

#include "hintent.h"

#include "global.h"
#include "logger.h"

#include <json/json.h>

#include <QFile>
#include <QLocale>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace
{
// Local records live here, one file per record class.
const QString kRecordFolder = WYN_RECORD_FOLDER;

// The shortest text that reads back as the same double, always with a fraction or
// an exponent so that the reader keeps it a real number.
QString realText(double d)
{
    // JSON has no form for infinity or NaN, so they are written as null.
    if (!std::isfinite(d))
        return QStringLiteral("null");
    // The shortest form drops an empty fraction: 3.0 gives 3 and gets its .0 back below, while
    // 1e+20 stays as it is. Without the suffix the reader would make the member a whole number,
    // and the type check before a save could refuse it.
    QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n')))
        s += QLatin1String(".0");
    return s;
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + CHIntent::removeJSONSpecialCharacters(text) + QLatin1Char('"');
}

// Parses UTF-8 text up to its first NUL as the default reader settings do
// (comments allowed, any top value).
bool parseJsonBytes(const char* begin, const char* end, Json::Value& root, std::string* errors)
{
    if (const void* nul = std::memchr(begin, '\0', size_t(end - begin)))
        end = static_cast<const char*>(nul);
    Json::CharReaderBuilder builder;
    // The builder's defaults are laxer than the plain reader's: no trailing commas.
    builder.settings_["allowTrailingCommas"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    root = Json::Value();
    std::string err;
    const bool ok = reader->parse(begin, end, &root, &err);
    if (errors)
        *errors = err;
    return ok;
}

bool parseJson(const QString& text, Json::Value& root, std::string* errors)
{
    // The bytes need a named variable: the parser gets plain pointers into them, which must stay
    // valid until it returns.
    const QByteArray bytes = text.toUtf8();
    return parseJsonBytes(bytes.constData(), bytes.constData() + bytes.size(), root, errors);
}

// Written without a fraction or an exponent (JsonCpp's isIntegral also takes 2.0).
bool isWholeNumber(const Json::Value& v)
{
    return v.type() == Json::intValue || v.type() == Json::uintValue;
}
} // namespace

// ---------------------------------------------------------------- writer

QString CHIntent::removeJSONSpecialCharacters(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    // The text is walked in UTF-16 units. Characters outside the basic plane pass as two units
    // through the default branch and come out unchanged, since neither unit is below 0x20.
    for (QChar c : text)
    {
        switch (c.unicode())
        {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString CHIntent::toJsonFromHIntent() const
{
    return generateJson();
}

QString CHIntent::generateJson() const
{
    static const JsonLayout plain;
    return generateJson(plain, QString());
}

// key is the name of the member that holds this object, empty for the root, so a layout can order
// the same class differently by place. The layout is handed down unchanged, so its omitted names
// apply at every depth.
QString CHIntent::generateJson(const JsonLayout& layout, const QString& key) const
{
    QStringList parts;
    auto add = [&](const QString& name, const QVariant& v)
    {
        if (layout.omitted.contains(name))
            return;
        QString value;
        // A value that has no JSON form adds nothing, not even its name.
        if (memberValueJson(v, layout, name, value))
            parts << quoted(name) + QLatin1Char(':') + value;
    };
    if (layout.order)
    {
        // The layout's order also acts as a filter: a member it does not name is not written, and
        // a name the object lacks is passed over.
        for (const QString& name : layout.order(*this, key))
        {
            const auto it = m_members.constFind(name);
            if (it != m_members.constEnd())
                add(name, *it.value());
        }
    }
    else
    {
        for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
            add(it.key(), *it.value());
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

bool CHIntent::memberValueJson(const QVariant& v, const JsonLayout& layout, const QString& name,
                               QString& value)
{
    const int t = v.userType();
    if (t == QMetaType::Bool)
        value = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (t == QMetaType::LongLong)
        value = QString::number(v.toLongLong(), 10);
    else if (t == QMetaType::Double)
        value = realText(v.toDouble());
    else if (t == QMetaType::QString)
    {
        // The reader stores a JSON null as the text null, so that text is written back as a bare
        // null, in any letter case. A string NULL therefore reads back as null. Elements of a
        // string list are quoted even then.
        const QString s = v.toString();
        value =
            s.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0 ? QStringLiteral("null") : quoted(s);
    }
    else if (t == QMetaType::QStringList)
    {
        QStringList items;
        for (const QString& s : v.toStringList())
            items << quoted(s);
        value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    else if (t == m_intlist_id)
    {
        QStringList items;
        for (qlonglong n : v.value<QList<qlonglong>>())
            items << QString::number(n, 10);
        value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    else if (t == m_doublelist_id)
    {
        QStringList items;
        for (double d : v.value<QList<double>>())
            items << realText(d);
        value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    else if (t == m_boollist_id)
    {
        QStringList items;
        for (bool b : v.value<QList<bool>>())
            items << (b ? QStringLiteral("true") : QStringLiteral("false"));
        value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    else if (t == m_hsharedptr_id)
    {
        const QSharedPointer<CHIntent> c = v.value<QSharedPointer<CHIntent>>();
        // A missing child is either written as {} or left out together with its name, as the
        // layout asks.
        if (c)
            value = c->generateJson(layout, name);
        else if (layout.absentChildAsEmptyObject)
            value = QStringLiteral("{}");
        else
            return false;
    }
    else if (t == m_hintentlist_id)
    {
        QStringList items;
        // Empty slots are dropped, so the array can be shorter than the list and positions can
        // shift.
        for (const QSharedPointer<CHIntent>& c : v.value<QList<QSharedPointer<CHIntent>>>())
        {
            if (c)
                items << c->generateJson(layout, name);
        }
        value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    else
        return false;
    return true;
}

// ---------------------------------------------------------------- reader

QSharedPointer<CHIntent> CHIntent::toHIntentFromJson(const QString& text)
{
    if (text.isEmpty())
        return QSharedPointer<CHIntent>();
    Json::Value root;
    if (!parseJson(text, root, nullptr))
        return QSharedPointer<CHIntent>();
    // An empty object counts as nothing here and gives a null pointer, the same as a parse error
    // or a root that is not an object.
    if (!root.isObject() || root.empty())
        return QSharedPointer<CHIntent>();
    return toHIntentFromJsonObject(root, QStringLiteral("anonymous"));
}

QSharedPointer<CHIntent> CHIntent::toHIntentFromUtf8Json(QByteArray utf8, int from)
{
    Json::Value root;
    // The start is clamped to the text: 10 in a text of 4 bytes gives 4, which leaves nothing to
    // parse and so a null result.
    const int start = qBound(0, from, utf8.size());
    // root holds its own copies of names and strings, so the bytes may go afterwards. Their memory
    // is freed only if the caller keeps no copy of the byte array.
    const bool parsed =
        parseJsonBytes(utf8.constData() + start, utf8.constData() + utf8.size(), root, nullptr);
    // The text goes before the object is built: a large reply is not held three times.
    utf8 = QByteArray();
    if (!parsed || !root.isObject() || root.empty())
        return QSharedPointer<CHIntent>();
    return toHIntentFromJsonObject(root, QStringLiteral("anonymous"));
}

QSharedPointer<CHIntent> CHIntent::toHIntentFromJsonObject2(const Json::Value& value)
{
    // Unlike the text readers above, this accepts an empty object and builds a CHIntent for it.
    return toHIntentFromJsonObject(value, QStringLiteral("anonymous"));
}

namespace
{
QString scalarText(const Json::Value& e)
{
    if (e.isString())
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The form with begin and end keeps a NUL inside the string, which a C string would cut
        // short.
        e.getString(&begin, &end);
        return begin ? QString::fromUtf8(begin, int(end - begin)) : QString("");
    }
    if (e.isNull())
        return QString("");
    if (e.isBool())
        return e.asBool() ? QStringLiteral("true") : QStringLiteral("false");
    // JsonCpp's isInt64 also accepts a real number with no fraction, so 2.0 gives 2 here. The
    // unsigned test below is left with values above the signed 64-bit range.
    if (e.isInt64())
        return QString::number(qlonglong(e.asInt64()));
    if (e.isUInt64())
        return QString::number(qulonglong(e.asUInt64()));
    return QString::number(e.asDouble(), 'g', QLocale::FloatingPointShortest);
}

QString memberNameOf(Json::ValueConstIterator it)
{
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    return QString::fromUtf8(begin, int(end - begin));
}
} // namespace

QSharedPointer<CHIntent> CHIntent::toHIntentFromJsonObject(const Json::Value& value, const QString& className)
{
    if (!value.isObject())
        return QSharedPointer<CHIntent>();
    QSharedPointer<CHIntent> object(factory(className, true));
    for (Json::ValueConstIterator it = value.begin(); it != value.end(); ++it)
    {
        const QString name = memberNameOf(it);
        const Json::Value& v = *it;
        switch (v.type())
        {
        case Json::nullValue:
            object->addModifyMember(name, QStringLiteral("null"));
            break;
        case Json::intValue:
        case Json::uintValue:
        {
            // Whole numbers within these bounds, both included, stay whole; others become real
            // numbers, which can lose digits beyond 2^53. So 4294967289 is kept as a whole number
            // and 4294967290 becomes a double.
            const bool inRange =
                v.isInt64() ? (v.asInt64() >= -2147483639LL && v.asInt64() <= 4294967289LL) : false;
            if (inRange)
                object->addModifyMember(name, qlonglong(v.asInt64()));
            else
                object->addModifyMember(name, v.asDouble());
            break;
        }
        case Json::realValue:
            object->addModifyMember(name, v.asDouble());
            break;
        case Json::stringValue:
            object->addModifyMember(name, scalarText(v));
            break;
        case Json::booleanValue:
            object->addModifyMember(name, v.asBool());
            break;
        case Json::objectValue:
        {
            // The child's class name is the member name it stands under, not something read from
            // the text.
            QSharedPointer<CHIntent> child = toHIntentFromJsonObject(v, name);
            if (child)
                object->adoptChild(name, child);
            break;
        }
        case Json::arrayValue:
        {
            QList<QSharedPointer<CHIntent>> children;
            QStringList texts;
            QList<qlonglong> wholes;
            QList<double> reals;
            QList<bool> truths;
            // The counters decide the list type after the loop: a list of one kind needs its
            // counter to equal scalars. Null and text elements raise only scalars, so [1, null]
            // ends as a text list holding 1 and an empty text.
            int scalars = 0;
            int numbers = 0;
            int integral = 0;
            int bools = 0;
            for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            {
                const Json::Value& e = v[i];
                if (e.isObject())
                {
                    QSharedPointer<CHIntent> child = toHIntentFromJsonObject(e, name);
                    if (child)
                        children << child;
                    continue;
                }
                // An array inside an array has no member type to go into. The exception is not
                // caught in the functions that build the object, so it passes through the readers
                // to their caller.
                if (e.isArray())
                    throw std::runtime_error("Type is not convertible to string");
                ++scalars;
                texts << scalarText(e);
                if (e.isBool())
                {
                    ++bools;
                    truths << e.asBool();
                }
                else if (e.isNumeric())
                {
                    ++numbers;
                    reals << e.asDouble();
                    // Both tests are needed: isInt64 alone takes 2.0, and the type test alone
                    // takes unsigned values beyond the signed range. [1, 2.0] counts two numbers
                    // but one integral, so it becomes a list of reals.
                    if (isWholeNumber(e) && e.isInt64())
                    {
                        ++integral;
                        wholes << qlonglong(e.asInt64());
                    }
                }
            }
            // Objects win only if they outnumber the scalars, and the other kind is then dropped:
            // two objects and one number give a child list, one of each gives the scalar list. An
            // empty array has no scalars and ends as an empty text list.
            if (children.size() > scalars)
                object->adoptChildList(name, children);
            else if (scalars > 0 && numbers == scalars && integral == scalars)
                object->addModifyMember(name, wholes);
            else if (scalars > 0 && numbers == scalars)
                object->addModifyMember(name, reals);
            else if (scalars > 0 && bools == scalars)
                object->addModifyMember(name, truths);
            else
                object->addModifyMember(name, texts);
            break;
        }
        }
    }
    return object;
}

// ---------------------------------------------------------------- record files

QSharedPointer<CHIntent> CHIntent::readJsonRecordFile(const QString& path, bool& ok)
{
    // ok stays false on each early return below, so a failed read can be told from a good one
    // without looking at the pointer.
    ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QSharedPointer<CHIntent>();
    QByteArray text = file.readAll();
    file.close();
    // Up to the first NUL, as the text form of it would be; an empty record is none.
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    // A byte order mark alone is an empty text too.
    if (text.isEmpty() || text == QByteArray("\xEF\xBB\xBF"))
        return QSharedPointer<CHIntent>();
    Json::Value root;
    std::string errors;
    const bool parsed = parseJsonBytes(text.constData(), text.constData() + text.size(), root, &errors);
    text = QByteArray();
    if (!parsed)
    {
        // A damaged record is a failed read: the caller keeps its defaults and never
        // writes the fragment back over good settings.
        WYN_LOG(CLogger::ERROR,
                QStringLiteral("Failed to read record file %1: %2")
                    .arg(path, QString::fromStdString(errors).trimmed()),
                0);
        return QSharedPointer<CHIntent>();
    }
    if (!root.isObject())
        return QSharedPointer<CHIntent>();
    // An empty object {} is a good record here, while toHIntentFromJson returns a null pointer for
    // it.
    QSharedPointer<CHIntent> object = toHIntentFromJsonObject(root, QStringLiteral("anonymous"));
    ok = !object.isNull();
    return object;
}

bool CHIntent::writeJsonRecordFile(const CHIntent& object, const QString& path)
{
    // Written beside the old file and renamed over it, so a reader in the other
    // process sees the old record or the new one, never a part.
    return CGlobal::writeToFile(object.toJsonFromHIntent(), path);
}

QSharedPointer<CHIntent> CHIntent::findJson(const QString& name, bool& ok)
{
    return readJsonRecordFile(kRecordFolder + name + QLatin1String(".json"), ok);
}

void CHIntent::updateJsonFile(QSharedPointer<CHIntent> object, const QString& name, bool& ok)
{
    // Set first, so a null object is reported as a failure and the old file is left as it was.
    ok = false;
    const QString path = kRecordFolder + name + QLatin1String(".json");
    WYN_LOG(CLogger::INFO, QStringLiteral("Writing to Metadata in File: %1").arg(path), 0);
    if (!object)
        return;
    ok = writeJsonRecordFile(*object, path);
    if (!ok)
        WYN_LOG(CLogger::ERROR, QStringLiteral("Failed to write record file %1").arg(path), 0);
}

bool CHIntent::deleteJsonFile(const QString& name)
{
    QFile file(kRecordFolder + name + QLatin1String(".json"));
    // A file that is not there counts as deleted, so a second call succeeds as well; false means
    // that an existing file could not be removed.
    return !file.exists() || file.remove();
}
