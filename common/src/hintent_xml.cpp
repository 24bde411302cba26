// CHIntent: the normal and typed XML forms.

#include "hintent.h"

#include <QFile>
#include <QLocale>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace
{
// A member whose name contains this marker is an XML attribute of its object. readNode() appends
// it to the attribute's name and writeAttributes() removes it again, so attribute id lives as
// member id__attr.
const QString kAttrMarker = QStringLiteral("__attr");
// Marks the text of an element that also has attributes. Element a with attribute id=1 and text x
// becomes an object a holding id__attr = 1 and a__value = x.
const QString kValueMarker = QStringLiteral("__value");

// Shortest text that reads back as the same double.
QString realText(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// True for a whole number of at least 1, else for "true" in any case.
bool truthOf(const QString& text)
{
    // A whole number decides alone: 2 is true, 0 and -3 are false. Other text must be the word
    // true, so yes and empty text are false.
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok, 10);
    if (ok)
        return n >= 1;
    return text.toLower() == QLatin1String("true");
}

// Nesting deeper than any report or manifest; guards the recursive readers' stack.
const int kMaxXmlDepth = 256;
// Counted per thread, so parallel reads do not add to each other's depth. readNode() and
// readHIntentNextNode() share it.
thread_local int t_depth = 0;

// Counts one level of recursion for as long as the object lives, so each early return of a reader
// gives its level back. The count is raised before tooDeep() looks at it: 256 nested calls pass
// and the 257th fails the read.
struct CDepthGuard
{
    CDepthGuard() { ++t_depth; }
    ~CDepthGuard() { --t_depth; }
    bool tooDeep() const { return t_depth > kMaxXmlDepth; }
};

bool readFailed(const QXmlStreamReader& reader, QXmlStreamReader::TokenType token)
{
    return reader.hasError() || token == QXmlStreamReader::Invalid;
}

// Moves the reader to the next start tag; false at the end of the input or on an error.
bool toStartElement(QXmlStreamReader& reader)
{
    // Passes over whatever may precede the element, such as comments, a DTD or whitespace.
    for (;;)
    {
        const QXmlStreamReader::TokenType t = reader.readNext();
        if (readFailed(reader, t) || t == QXmlStreamReader::EndDocument)
            return false;
        if (t == QXmlStreamReader::StartElement)
            return true;
    }
}

// The start of every recursive reader: false when the nesting is too deep or, for
// the outermost call (no name yet), when no start tag follows.
bool enterElement(const CDepthGuard& guard, QXmlStreamReader& reader, const QString& name)
{
    // A name that is not empty tells that the reader already stands on the element's start tag;
    // moving on then would skip that element. The depth is tested first, so a call that is too
    // deep reads nothing further.
    return !guard.tooDeep() && (!name.isEmpty() || toStartElement(reader));
}

// What a top-level element with nothing but text reads as.
QSharedPointer<CHIntent> anonymousResult(const QString& elementName, const QString& text)
{
    // Text alone has no object to live in, so it gets a wrapper: a lone element a with text hi
    // gives an object of class anonymous with member a = hi.
    QSharedPointer<CHIntent> result(new CHIntent(QStringLiteral("anonymous")));
    result->addModifyMember(elementName, text);
    return result;
}
} // namespace

// ---------------------------------------------------------------- writers

QString CHIntent::toXml(bool normal) const
{
    // No start of document is written, so the result has no XML declaration. The empty name makes
    // the normal form's top element take the object's class name.
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    if (normal)
        generateNormalXML(writer, QString());
    else
        generateHIntentXML(writer);
    return text;
}

// Must run directly after writeStartElement(), because QXmlStreamWriter takes attributes only
// before the element has any content. That is why the attributes get a pass of their own over
// m_members, ahead of the one that writes children.
void CHIntent::writeAttributes(QXmlStreamWriter& writer) const
{
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        if (!it.key().contains(kAttrMarker))
            continue;
        QString name = it.key();
        name.remove(kAttrMarker);
        const QVariant& v = *it.value();
        // Doubles go through realText() so that they keep their exact value; other kinds rely on
        // QVariant's own conversion to text.
        writer.writeAttribute(name,
                              v.userType() == QMetaType::Double ? realText(v.toDouble()) : v.toString());
    }
}

// A nested object is written under the name of the member that holds it, so its class name does
// not appear in this form. Only the typed form keeps it.
void CHIntent::generateNormalXML(QXmlStreamWriter& writer, const QString& elementName) const
{
    writer.writeStartElement(elementName.isEmpty() ? m_className : elementName);
    writeAttributes(writer);
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        const QString& name = it.key();
        // Attributes are already on the start tag. Members that isDefaultMember() picks out are
        // left out here, while generateHIntentXML() writes them too.
        if (isDefaultMember(name) || name.contains(kAttrMarker))
            continue;
        const QVariant& v = *it.value();
        // The kind of the stored value picks the branch; a value of a kind not listed below writes
        // nothing.
        const int t = v.userType();
        if (t == QMetaType::QString)
        {
            // The element's own text goes back as bare characters inside the element; as a child
            // element it would come back as a separate member.
            if (name.contains(kValueMarker))
                writer.writeCharacters(v.toString());
            else
                writer.writeTextElement(name, v.toString());
        }
        else if (t == QMetaType::LongLong)
            writer.writeTextElement(name, QString::number(v.toLongLong()));
        else if (t == QMetaType::Bool)
            writer.writeTextElement(name, v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        else if (t == QMetaType::Double)
            writer.writeTextElement(name, realText(v.toDouble()));
        else if (t == QMetaType::QStringList)
        {
            // A list is written as repeated elements of the same name, which attachNormalNode()
            // gathers again. An empty list therefore leaves no trace, and a list of one reads back
            // as a plain string.
            for (const QString& s : v.toStringList())
            {
                writer.writeStartElement(name);
                writer.writeCDATA(s);
                writer.writeEndElement();
            }
        }
        else if (t == m_intlist_id)
        {
            // Numbers carry no kind in this form: readNextNode() brings them back as strings, and
            // iReadNextNode() as numbers only where the registered object already holds a member
            // of that kind.
            for (qlonglong n : v.value<QList<qlonglong>>())
                writer.writeTextElement(name, QString::number(n));
        }
        else if (t == m_doublelist_id)
        {
            for (double d : v.value<QList<double>>())
                writer.writeTextElement(name, realText(d));
        }
        else if (t == m_boollist_id)
        {
            for (bool b : v.value<QList<bool>>())
                writer.writeTextElement(name, b ? QStringLiteral("true") : QStringLiteral("false"));
        }
        else if (t == m_hsharedptr_id)
        {
            QSharedPointer<CHIntent> c = v.value<QSharedPointer<CHIntent>>();
            if (c)
                c->generateNormalXML(writer, name);
        }
        else if (t == m_hintentlist_id)
        {
            for (const QSharedPointer<CHIntent>& c : v.value<QList<QSharedPointer<CHIntent>>>())
            {
                if (c)
                    c->generateNormalXML(writer, name);
            }
        }
    }
    writer.writeEndElement();
}

// The form that reads back with kinds and classes: the class goes into CType, and each member
// becomes a Member element with its name and kind as attributes. A member count = 5 gives a Member
// with Name count, Type LongLong and text 5. The Type words must match those that
// readHIntentNextNode() compares with.
void CHIntent::generateHIntentXML(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(QStringLiteral("CHIntent"));
    writer.writeAttribute(QStringLiteral("CType"), m_className);
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        // A value of a kind not listed below still gets a Member with its Name, but without Type
        // or content; the reader then stores nothing for it.
        const QVariant& v = *it.value();
        const int t = v.userType();
        writer.writeStartElement(QStringLiteral("Member"));
        writer.writeAttribute(QStringLiteral("Name"), it.key());
        if (t == QMetaType::Bool)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Bool"));
            // The capital letter does no harm on reading, since truthOf() ignores case.
            writer.writeCharacters(v.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
        }
        else if (t == QMetaType::LongLong)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("LongLong"));
            writer.writeCharacters(QString::number(v.toLongLong()));
        }
        else if (t == QMetaType::Double)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Double"));
            writer.writeCharacters(realText(v.toDouble()));
        }
        else if (t == QMetaType::QString)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("String"));
            writer.writeCDATA(v.toString());
        }
        else if (t == QMetaType::QStringList)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("StringList"));
            // The entry names string, qlonglong, double and bool are the ones populateMembers()
            // looks for, so both sides have to change together. An empty list still writes its
            // Member and so survives here, unlike in the normal form.
            for (const QString& s : v.toStringList())
            {
                writer.writeStartElement(QStringLiteral("string"));
                writer.writeCDATA(s);
                writer.writeEndElement();
            }
        }
        else if (t == m_intlist_id)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("IntList"));
            for (qlonglong n : v.value<QList<qlonglong>>())
                writer.writeTextElement(QStringLiteral("qlonglong"), QString::number(n));
        }
        else if (t == m_doublelist_id)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("DoubleList"));
            for (double d : v.value<QList<double>>())
                writer.writeTextElement(QStringLiteral("double"), realText(d));
        }
        else if (t == m_boollist_id)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("BoolList"));
            for (bool b : v.value<QList<bool>>())
                writer.writeTextElement(QStringLiteral("bool"),
                                        b ? QStringLiteral("true") : QStringLiteral("false"));
        }
        else if (t == m_hsharedptr_id)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("CHIntent"));
            QSharedPointer<CHIntent> c = v.value<QSharedPointer<CHIntent>>();
            // A null object leaves its Member empty; the reader finds no child there and does not
            // set the member.
            if (c)
                c->generateHIntentXML(writer);
        }
        else if (t == m_hintentlist_id)
        {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("HIntentList"));
            for (const QSharedPointer<CHIntent>& c : v.value<QList<QSharedPointer<CHIntent>>>())
            {
                // Null entries are dropped, so a list may come back shorter and with its later
                // entries moved up.
                if (c)
                    c->generateHIntentXML(writer);
            }
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// ---------------------------------------------------------------- entry points

QSharedPointer<CHIntent> CHIntent::toHIntentFromNormalXMLFile(const QString& path)
{
    // An empty path, a missing file, a file that does not open and a failed parse all give a null
    // pointer, so the caller cannot tell them apart.
    if (path.isEmpty() || !QFile::exists(path))
        return QSharedPointer<CHIntent>();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QSharedPointer<CHIntent>();
    // The reader pulls from the file as it parses, so the file has to stay open until readXML()
    // returns.
    QXmlStreamReader reader(&file);
    QSharedPointer<CHIntent> result = readXML(reader, true);
    file.close();
    return result;
}

QSharedPointer<CHIntent> CHIntent::toHIntentFromNormalXML(const QString& text)
{
    if (text.isEmpty())
        return QSharedPointer<CHIntent>();
    QXmlStreamReader reader(text);
    return readXML(reader, true);
}

QSharedPointer<CHIntent> CHIntent::toHIntent(const QString& text)
{
    if (text.trimmed().isEmpty())
        return QSharedPointer<CHIntent>();
    QXmlStreamReader reader(text);
    return readXML(reader, false);
}

namespace
{
// Stops at the StartDocument token, which QXmlStreamReader reports even when the text has no XML
// declaration. On an error it just ends; the reader that follows meets the same error and sets
// failed.
void toStartDocument(QXmlStreamReader& reader)
{
    while (!reader.atEnd() && !reader.hasError())
    {
        if (reader.readNext() == QXmlStreamReader::StartDocument)
            break;
    }
}
} // namespace

// Shared end of the public readers. A failure anywhere in the tree gives null instead of a
// half-filled object. Reading ends with the top element's end tag, so whatever comes after it is
// not looked at. In the typed form null can also mean a top element that names no object.
QSharedPointer<CHIntent> CHIntent::readXML(QXmlStreamReader& reader, bool normal)
{
    toStartDocument(reader);
    bool failed = false;
    QSharedPointer<CHIntent> result =
        normal ? readNextNode(reader, QString(), QSharedPointer<CHIntent>(), failed)
               : readHIntentNextNode(reader, QString(), failed);
    return failed ? QSharedPointer<CHIntent>() : result;
}

// Takes the same path as the normal readers but through iReadNextNode(), so objects come from
// factory() and text is converted to the kinds their members already have.
QSharedPointer<CHIntent> CHIntent::iToHIntentFromNormalXML(const QString& text)
{
    if (text.isEmpty())
        return QSharedPointer<CHIntent>();
    QXmlStreamReader reader(text);
    toStartDocument(reader);
    bool failed = false;
    QSharedPointer<CHIntent> result = iReadNextNode(reader, QString(), QSharedPointer<CHIntent>(), failed);
    return failed ? QSharedPointer<CHIntent>() : result;
}

// ---------------------------------------------------------------- normal reader

// Attaches a finished element to its parent by what the parent holds under its name.
void CHIntent::attachNormalNode(CHIntent& parent, const QString& name, const QSharedPointer<CHIntent>& result,
                                const QString& text)
{
    // The first element of a name sets the member's kind and later ones follow it. Three elements
    // tag with texts a, b and c go from the string a to the list a, b and then to a, b, c.
    QVariant* v = parent.pr_findMember(name);
    if (!v)
    {
        if (result)
            parent.adoptChild(name, result);
        else
            parent.addModifyMember(name, text);
        return;
    }
    const int t = v->userType();
    if (t == QMetaType::QString)
    {
        // The list is complete before removeMember() runs, because v points at the value that is
        // being removed.
        const QStringList list = QStringList() << v->toString() << text;
        parent.removeMember(name);
        parent.addModifyMember(name, list);
    }
    else if (t == QMetaType::QStringList)
    {
        parent.append(name, text);
    }
    else if (t == m_hsharedptr_id)
    {
        QList<QSharedPointer<CHIntent>> list;
        // The second element of this name turns the single object into a list. When that element
        // has only text, result is null and the list holds just the first object.
        list << v->value<QSharedPointer<CHIntent>>();
        if (result)
            list << result;
        parent.removeMember(name);
        parent.adoptChildList(name, list);
    }
    else if (t == m_hintentlist_id)
    {
        if (result)
            parent.adoptAppend(name, result);
    }
}

// Every call consumes its element up to and including its own end tag, so a child
// named like its parent can never end the parent early.
QSharedPointer<CHIntent> CHIntent::readNextNode(QXmlStreamReader& reader, const QString& name,
                                                QSharedPointer<CHIntent> parent, bool& failed)
{
    return readNode(reader, name, parent, failed, false);
}

// ---------------------------------------------------------------- reader into registered classes

namespace
{
// Sets the bool or number member name of kind t, or appends to the list member of
// kind t, from an element's text; false for any other kind. Text that does not read
// as a number of the kind is passed over.
bool setFromText(CHIntent& parent, const QString& name, int t, const QString& text)
{
    // Text that is not a number leaves the member as it was, yet the function still returns true.
    // That keeps the caller from attaching the unreadable text as a string instead.
    bool ok = false;
    if (t == QMetaType::Bool)
        parent.addModifyMember(name, truthOf(text));
    else if (t == QMetaType::LongLong)
    {
        const qlonglong n = text.toLongLong(&ok, 10);
        if (ok)
            parent.addModifyMember(name, n);
    }
    else if (t == QMetaType::Double)
    {
        const double d = text.toDouble(&ok);
        if (ok)
            parent.addModifyMember(name, d);
    }
    else if (t == CHIntent::m_intlist_id)
    {
        const qlonglong n = text.toLongLong(&ok, 10);
        if (ok)
            parent.append(name, (long long)n);
    }
    else if (t == CHIntent::m_doublelist_id)
    {
        const double d = text.toDouble(&ok);
        if (ok)
            parent.append(name, d);
    }
    else if (t == CHIntent::m_boollist_id)
        parent.append(name, truthOf(text));
    else
        return false;
    return true;
}

// The same by the kind of a member that parent already holds.
bool setTypedMember(CHIntent& parent, const QString& name, const QString& text)
{
    QVariant* v = parent.pr_findMember(name);
    // Kind 0 stands for a member that is not there. It matches no branch, so the result is false
    // and readNode() falls back to attachNormalNode(), as it does for strings, string lists and
    // objects.
    return setFromText(parent, name, v ? v->userType() : 0, text);
}
} // namespace

QSharedPointer<CHIntent> CHIntent::iReadNextNode(QXmlStreamReader& reader, const QString& name,
                                                 QSharedPointer<CHIntent> parent, bool& failed)
{
    return readNode(reader, name, parent, failed, true);
}

// The normal reader, and with typed the reader into registered classes: it builds
// registered objects, gives their members their kinds and keeps no attributes.
QSharedPointer<CHIntent> CHIntent::readNode(QXmlStreamReader& reader, const QString& name,
                                            QSharedPointer<CHIntent> parent, bool& failed, bool typed)
{
    CDepthGuard guard;
    if (!enterElement(guard, reader, name))
    {
        failed = true;
        return QSharedPointer<CHIntent>();
    }
    // The name and attributes belong to the reader's current token, so they are copied before the
    // loop reads on.
    const QString elementName = reader.name().toString();
    const QXmlStreamAttributes attributes = typed ? QXmlStreamAttributes() : reader.attributes();
    QString text;
    QSharedPointer<CHIntent> result;
    bool finished = false;
    while (!finished)
    {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (readFailed(reader, token) || token == QXmlStreamReader::EndDocument)
        {
            failed = true;
            break;
        }
        switch (token)
        {
        case QXmlStreamReader::StartElement:
            // The object is made only when a first child appears. An element without children or
            // attributes thus leaves result null and reaches its parent as plain text.
            if (!result)
                result =
                    QSharedPointer<CHIntent>(typed ? factory(elementName, true) : new CHIntent(elementName));
            // The child attaches itself to result and eats its own end tag, so the return value is
            // not needed and the next EndElement seen here is this element's own.
            readNode(reader, reader.name().toString(), result, failed, typed);
            if (failed)
                finished = true;
            break;
        case QXmlStreamReader::EndElement:
            finished = true;
            // Attributes turn even a text-only element into an object, since a string has no room
            // for them. The typed reader left the attributes empty and so does not come in here.
            if (!attributes.isEmpty())
            {
                if (!result)
                    result = QSharedPointer<CHIntent>(new CHIntent(elementName));
                // name() is the attribute's local name, so a namespace prefix is not kept.
                for (const QXmlStreamAttribute& a : attributes)
                    result->addModifyMember(a.name().toString() + kAttrMarker, a.value().toString());
                if (!text.isEmpty())
                    result->addModifyMember(elementName + kValueMarker, text);
            }
            // A bool, a number or a list of these that the registered parent already holds takes
            // the converted text; the rest goes through attachNormalNode(). The top element has no
            // parent and is handed back by the return value alone.
            if (parent && !(typed && setTypedMember(*parent, elementName, text)))
                attachNormalNode(*parent, elementName, result, text);
            break;
        // One element's text can arrive in several tokens, for instance around a CDATA section, so
        // the normal reader joins the pieces.
        case QXmlStreamReader::Characters:
            // The typed reader keeps the last piece of text only.
            if (typed)
                text = reader.text().toString();
            else
                text += reader.text();
            break;
        default:
            break;
        }
    }
    // With a parent the text has already been stored there, and null is the right answer; without
    // one it would be lost.
    if (!parent && !failed && !result)
        return anonymousResult(elementName, text);
    return result;
}

// ---------------------------------------------------------------- typed reader

namespace
{
// Reads on to the next child start tag of the current element: true there; false at
// the element's end tag, or with failed set on an error or at the end of the input.
// open counts the unknown elements entered since, whose end tags are passed over.
bool nextChild(QXmlStreamReader& reader, bool& failed, int* open = nullptr)
{
    for (;;)
    {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (readFailed(reader, token) || token == QXmlStreamReader::EndDocument)
        {
            failed = true;
            return false;
        }
        if (token == QXmlStreamReader::EndElement)
        {
            // Take an unknown element wrapped around two Members: its start raised open to 1, its
            // end tag brings open back to 0, and only the next end tag closes the current element.
            if (open && *open > 0)
            {
                --*open;
                continue;
            }
            return false;
        }
        if (token == QXmlStreamReader::StartElement)
            return true;
    }
}

// The kind that a scalar Member's Type attribute names; 0 for any other.
int scalarKind(const QString& type)
{
    // The words are compared with their case. String is absent because the caller stores it
    // itself; with 0, setFromText() stores nothing, so a Member of an unknown Type is read past.
    if (type == QLatin1String("Bool"))
        return QMetaType::Bool;
    if (type == QLatin1String("LongLong"))
        return QMetaType::LongLong;
    if (type == QLatin1String("Double"))
        return QMetaType::Double;
    return 0;
}

// Consumes the rest of the current element; false on an XML error.
bool skipElement(QXmlStreamReader& reader)
{
    // Goes to the end tag that matches the current element, over all children in between, so the
    // caller's next token lies outside it.
    reader.skipCurrentElement();
    return !reader.hasError();
}
} // namespace

// Reads one object of the typed form and leaves the reader on its end tag. Null without failed set
// is a valid answer, for a CType of NULL or an element not called CHIntent; callers skip such a
// child and read on.
QSharedPointer<CHIntent> CHIntent::readHIntentNextNode(QXmlStreamReader& reader, const QString& name,
                                                       bool& failed)
{
    CDepthGuard guard;
    if (!enterElement(guard, reader, name))
    {
        failed = true;
        return QSharedPointer<CHIntent>();
    }
    const QString elementName = reader.name().toString();
    const QXmlStreamAttributes attributes = reader.attributes();
    // The word NULL in CType stands for no object. The element still has to be consumed, or its
    // members would be taken for the caller's.
    if (attributes.hasAttribute(QStringLiteral("CType")) &&
        attributes.value(QStringLiteral("CType")) == QLatin1String("NULL"))
    {
        if (!skipElement(reader))
            failed = true;
        return QSharedPointer<CHIntent>();
    }
    // A missing CType is not the same as a written NULL: here the object is still requested, with
    // NULL passed to factory() as the class name.
    const QString className = attributes.hasAttribute(QStringLiteral("CType"))
                                  ? attributes.value(QStringLiteral("CType")).toString()
                                  : QStringLiteral("NULL");
    QSharedPointer<CHIntent> object;
    // For another element name object stays null, but the loop still runs to the end tag so that
    // the reader stays in step; what it reads is dropped.
    if (elementName == QLatin1String("CHIntent"))
        object = QSharedPointer<CHIntent>(factory(className, true));

    // Any other element is entered: the members inside it are read as this object's.
    int open = 0;
    while (!failed && nextChild(reader, failed, &open))
    {
        const QXmlStreamAttributes a = reader.attributes();
        const QString type = a.value(QStringLiteral("Type")).toString();
        const QString memberName = a.value(QStringLiteral("Name")).toString();
        const bool isMember = reader.name() == QLatin1String("Member");
        // Tested without isMember, so an element of any name with this Type is read as a nested
        // object.
        if (type == QLatin1String("CHIntent"))
        {
            // The nested object, then the rest of its Member element.
            if (nextChild(reader, failed))
            {
                QSharedPointer<CHIntent> child =
                    readHIntentNextNode(reader, QStringLiteral("CHIntent"), failed);
                if (child && object)
                    object->adoptChild(memberName, child);
                // The child has consumed only its own element. Without this step the Member's end
                // tag would be taken for the end of this object, and the members after it would be
                // lost. A second object inside the same Member is skipped as well.
                if (!failed && !skipElement(reader))
                    failed = true;
            }
        }
        else if (isMember && (type == QLatin1String("StringList") || type == QLatin1String("IntList") ||
                              type == QLatin1String("DoubleList") || type == QLatin1String("BoolList") ||
                              type == QLatin1String("HIntentList")))
        {
            populateMembers(reader, type, QStringLiteral("Member"), memberName, object, failed);
        }
        else if (isMember)
        {
            // Leaves the reader on the Member's end tag. A child element inside a scalar Member is
            // an error here and fails the whole read.
            const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            if (reader.hasError())
            {
                failed = true;
                break;
            }
            // Tested only after the text is read, so that a Member without an object to receive it
            // is still consumed.
            if (!object)
                continue;
            if (type == QLatin1String("String"))
                object->addModifyMember(memberName, text);
            else
                setFromText(*object, memberName, scalarKind(type), text);
        }
        else
        {
            // Matched in nextChild(), which lowers the count at this element's end tag.
            ++open;
        }
    }
    return object;
}

// Reads the entries of one list Member up to its end tag and stores them in one go. A Member
// without entries still stores an empty list, so the member exists with its kind.
void CHIntent::populateMembers(QXmlStreamReader& reader, const QString& type, const QString& elementName,
                               const QString& memberName, QSharedPointer<CHIntent> object, bool& failed)
{
    Q_UNUSED(elementName);
    QStringList texts;
    QList<qlonglong> wholes;
    QList<double> reals;
    QList<bool> truths;
    QList<QSharedPointer<CHIntent>> children;
    int open = 0;
    while (!failed && nextChild(reader, failed, &open))
    {
        // Entry names match in any case, while the Type words do not.
        const QString entry = reader.name().toString().toLower();
        if (type == QLatin1String("HIntentList"))
        {
            if (entry == QLatin1String("chintent"))
            {
                QSharedPointer<CHIntent> child =
                    readHIntentNextNode(reader, reader.name().toString(), failed);
                if (child)
                    children << child;
            }
            else
                ++open;
            continue;
        }
        // Read before the entry's name is tested, so an entry of the wrong name is consumed and
        // ignored. Markup nested in an entry adds its text instead of raising an error.
        const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
        if (reader.hasError())
        {
            failed = true;
            break;
        }
        bool ok = false;
        if (type == QLatin1String("StringList") && entry == QLatin1String("string"))
            texts << text;
        else if (type == QLatin1String("IntList") && entry == QLatin1String("qlonglong"))
        {
            // Entries that do not read as numbers are left out: 1, x, 3 becomes 1, 3.
            const qlonglong n = text.toLongLong(&ok, 10);
            if (ok)
                wholes << n;
        }
        else if (type == QLatin1String("DoubleList") && entry == QLatin1String("double"))
        {
            const double d = text.toDouble(&ok);
            if (ok)
                reals << d;
        }
        else if (type == QLatin1String("BoolList") && entry == QLatin1String("bool"))
            truths << truthOf(text);
    }
    // Comes after the loop because the entries must be consumed even when nothing can hold them.
    if (!object)
        return;
    if (type == QLatin1String("StringList"))
        object->addModifyMember(memberName, texts);
    else if (type == QLatin1String("IntList"))
        object->addModifyMember(memberName, wholes);
    else if (type == QLatin1String("DoubleList"))
        object->addModifyMember(memberName, reals);
    else if (type == QLatin1String("BoolList"))
        object->addModifyMember(memberName, truths);
    else
        object->adoptChildList(memberName, children);
}
