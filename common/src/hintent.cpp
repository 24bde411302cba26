// CHIntent: members, getters, add-or-modify rules, children, registry and copying.

#include "hintent.h"

#include <QDebug>
#include <QTextCodec>

#include <cmath>
#include <limits>

// Keeps a tree of named, typed values: a node owns its members as heap-allocated QVariants in a
// hash, and child nodes sit in such variants as shared pointers, with a plain parent pointer
// leading back up. Reads and writes go through one lookup and then compare the kind of the stored
// value, so a member keeps its kind until it is removed or explicitly changed. Children enter
// either as clones (store, append) or as the given object itself (adopt). The container kinds are
// told apart by ids that must be registered before use, which the constructors see to. A table of
// prototypes creates nodes by class name.
int CHIntent::m_intlist_id = 0;
int CHIntent::m_doublelist_id = 0;
int CHIntent::m_boollist_id = 0;
int CHIntent::m_hsharedptr_id = 0;
int CHIntent::m_hintentlist_id = 0;
// A plain pointer that is null before any constructor runs, so static objects in other source
// files may call registerClass in whatever order they are initialised. The first registration
// creates the table.
QHash<QString, QSharedPointer<CHIntent>>* CHIntent::mp_registeredClasses = nullptr;

namespace
{
// addDefaultMembers spells out the same five names with their start values, so a name added here
// must be added there too; isDefaultMember and removeDefaultMembers follow this array by
// themselves.
const char* const kDefaultMembers[] = {"h_id", "attachable_id", "attachable_type", "created_at", "update_at"};

// Registers the meta-types during static initialisation as well; whichever of this and
// the first registrar runs first, the ids are Qt's ids for these names.
struct CMetaTypeInit
{
    CMetaTypeInit() { CHIntent::registerMetaTypes(); }
} s_metaTypeInit;
} // namespace

const QStringList& CHIntent::defaultMemberNames()
{
    static const QStringList names = []
    {
        QStringList list;
        for (const char* d : kDefaultMembers)
            list << QLatin1String(d);
        return list;
    }();
    return names;
}

bool CHIntent::isDefaultMember(const QString& name)
{
    for (const char* d : kDefaultMembers)
    {
        if (name == QLatin1String(d))
            return true;
    }
    return false;
}

namespace
{
// gs and changeMemberToType read a real number with 17 significant digits.
QString variantToString(const QVariant& v)
{
    // Seventeen significant digits are enough to read back the identical double. The price is
    // longer text: 0.1 becomes 0.10000000000000001, while 2.0 is still just 2.
    if (v.userType() == QMetaType::Double)
        return QString::number(v.toDouble(), 'g', 17);
    return v.toString();
}
} // namespace

void CHIntent::registerMetaTypes()
{
    // This id doubles as the "already done" mark, so its assignment must stay the last one below:
    // whoever finds it set may then rely on the other four.
    if (m_hsharedptr_id != 0)
        return;
    m_intlist_id = qRegisterMetaType<QList<qlonglong>>("IntList");
    m_doublelist_id = qRegisterMetaType<QList<double>>("DoubleList");
    m_boollist_id = qRegisterMetaType<QList<bool>>("BoolList");
    m_hintentlist_id = qRegisterMetaType<QList<QSharedPointer<CHIntent>>>("HIntentList");
    m_hsharedptr_id = qRegisterMetaType<QSharedPointer<CHIntent>>("HSharedPtr");
}

// ---------------------------------------------------------------- construction

CHIntent::CHIntent() : m_parent(nullptr), m_className(QStringLiteral("CHIntent")), m_activeRecord(false)
{
    registerMetaTypes();
}

CHIntent::CHIntent(const QString& className)
    : m_parent(nullptr), m_className(className), m_activeRecord(false)
{
    registerMetaTypes();
}

// The copy also takes over the parent pointer of the source, replacing the null set here. Code
// that attaches the copy elsewhere must set the parent afterwards, as makeChildClone does.
CHIntent::CHIntent(const CHIntent& other) : m_parent(nullptr), m_activeRecord(false)
{
    registerMetaTypes();
    copyHIntent(other);
}

CHIntent& CHIntent::operator=(const CHIntent& other)
{
    // Without this test, assigning an object to itself would clear the very members that are about
    // to be copied.
    if (&other == this)
        return *this;
    clearHIntent();
    copyHIntent(other);
    return *this;
}

CHIntent::~CHIntent()
{
    clearHIntent();
}

// Returns a deep copy, while instance() returns an empty node. Both hand over a bare new object
// that the caller has to own.
CHIntent* CHIntent::clone() const
{
    return new CHIntent(*this);
}

CHIntent* CHIntent::instance() const
{
    return new CHIntent();
}

// ---------------------------------------------------------------- lookup

QVariant* CHIntent::pr_findMember(const QString& name) const
{
    // The result points at the variant the node owns, so callers can change the value in place
    // even through this const method. The address survives other insertions, since the hash holds
    // pointers, but not the removal of this member or clearHIntent.
    if (name.isEmpty() || m_members.isEmpty())
        return nullptr;
    auto it = m_members.constFind(name);
    return it == m_members.constEnd() ? nullptr : it.value();
}

bool CHIntent::hasMember(const QString& name) const
{
    return !name.isEmpty() && m_members.contains(name);
}

// An absent member gives 0, which is no kind that a stored value has; copyMember and addPrimaryKey
// rely on that.
int CHIntent::type(const QString& name) const
{
    QVariant* v = pr_findMember(name);
    return v ? v->userType() : 0;
}

bool CHIntent::removeMember(const QString& name)
{
    auto it = m_members.find(name);
    if (it == m_members.end())
        return false;
    // Erasing drops only the pointer from the hash and invalidates the iterator, so the variant is
    // picked up first and deleted separately.
    QVariant* v = it.value();
    m_members.erase(it);
    delete v;
    return true;
}

QStringList CHIntent::getMemberList() const
{
    // The order is that of a hash: neither the order of insertion nor sorted.
    return m_members.keys();
}

// ---------------------------------------------------------------- scalar getters

bool CHIntent::getboolMember(const QString& name, bool& ok) const
{
    QVariant* v = pr_findMember(name);
    ok = v && v->canConvert<bool>();
    return ok ? v->toBool() : false;
}

// ok tells whether the kind can be converted, not whether the content makes sense: a text member
// "abc" gives 0 with ok true. A value beyond 32 bits is cut, so 4294967297 reads as 1. The failure
// value could also be a stored number, so callers must look at ok.
int CHIntent::getintMember(const QString& name, bool& ok) const
{
    QVariant* v = pr_findMember(name);
    ok = v && v->canConvert<qlonglong>();
    // The low 32 bits, as the callers that read row ids and codes expect.
    return ok ? int(quint32(quint64(v->toLongLong()))) : -3276890;
}

qlonglong CHIntent::getqlonglongMember(const QString& name, bool& ok) const
{
    QVariant* v = pr_findMember(name);
    ok = v && v->canConvert<qlonglong>();
    return ok ? v->toLongLong() : -3276890;
}

double CHIntent::getdoubleMember(const QString& name, bool& ok) const
{
    QVariant* v = pr_findMember(name);
    ok = v && v->canConvert<double>();
    return ok ? v->toDouble() : -65335.0;
}

QString CHIntent::getStringMember(const QString& name, bool& ok) const
{
    QVariant* v = pr_findMember(name);
    ok = v && v->canConvert<QString>();
    return ok ? variantToString(*v) : QString();
}

// ---------------------------------------------------------------- list and child getters

namespace
{
// Unlike the scalar getters this converts nothing: the stored kind must equal id, otherwise the
// result is an empty T with ok false.
template <typename T> T exactValue(QVariant* v, int id, bool& ok)
{
    ok = v && v->userType() == id;
    return ok ? v->value<T>() : T();
}
} // namespace

QStringList CHIntent::getStringListMember(const QString& name, bool& ok) const
{
    return exactValue<QStringList>(pr_findMember(name), QMetaType::QStringList, ok);
}

QList<qlonglong> CHIntent::getIntListMember(const QString& name, bool& ok) const
{
    return exactValue<QList<qlonglong>>(pr_findMember(name), m_intlist_id, ok);
}

QList<double> CHIntent::getDoubleListMember(const QString& name, bool& ok) const
{
    return exactValue<QList<double>>(pr_findMember(name), m_doublelist_id, ok);
}

QList<bool> CHIntent::getBoolListMember(const QString& name, bool& ok) const
{
    return exactValue<QList<bool>>(pr_findMember(name), m_boollist_id, ok);
}

// The returned pointer shares the stored child, so changes made through it show up in this tree.
// The list getter copies the list, but its entries are shared in the same way.
QSharedPointer<CHIntent> CHIntent::getHIntentMember(const QString& name, bool& ok) const
{
    return exactValue<QSharedPointer<CHIntent>>(pr_findMember(name), m_hsharedptr_id, ok);
}

QList<QSharedPointer<CHIntent>> CHIntent::getHIntentListMember(const QString& name, bool& ok) const
{
    return exactValue<QList<QSharedPointer<CHIntent>>>(pr_findMember(name), m_hintentlist_id, ok);
}

namespace
{
template <typename L>
typename L::value_type elementAt(QVariant* v, int id, qlonglong index, bool& ok,
                                 const typename L::value_type& failure)
{
    ok = false;
    if (!v || v->userType() != id || index < 0)
        return failure;
    // A cheap step although it looks like a copy: Qt containers share their data until one side is
    // changed.
    const L list = v->value<L>();
    if (index >= list.size())
        return failure;
    ok = true;
    // The index was compared as a 64-bit number first, so a huge one cannot wrap into a valid
    // position when it is narrowed here.
    return list.at(int(index));
}
} // namespace

QString CHIntent::gslAt(const QString& name, qlonglong index, bool& ok) const
{
    return elementAt<QStringList>(pr_findMember(name), QMetaType::QStringList, index, ok, QString(""));
}

qlonglong CHIntent::gilAt(const QString& name, qlonglong index, bool& ok) const
{
    // The failure value differs from the -3276890 of the scalar integer getters, so code that
    // compares values instead of testing ok must not mix them up.
    return elementAt<QList<qlonglong>>(pr_findMember(name), m_intlist_id, index, ok, -32768);
}

double CHIntent::gdlAt(const QString& name, qlonglong index, bool& ok) const
{
    return elementAt<QList<double>>(pr_findMember(name), m_doublelist_id, index, ok, -65335.0);
}

bool CHIntent::gblAt(const QString& name, qlonglong index, bool& ok) const
{
    return elementAt<QList<bool>>(pr_findMember(name), m_boollist_id, index, ok, false);
}

QSharedPointer<CHIntent> CHIntent::ghlAt(const QString& name, qlonglong index, bool& ok) const
{
    return elementAt<QList<QSharedPointer<CHIntent>>>(pr_findMember(name), m_hintentlist_id, index, ok,
                                                      QSharedPointer<CHIntent>());
}

// Gives -1 for an absent member and for one that is not a list, which keeps both apart from an
// empty list with its 0.
qlonglong CHIntent::lcount(const QString& name) const
{
    QVariant* v = pr_findMember(name);
    if (!v)
        return -1;
    const int t = v->userType();
    if (t == QMetaType::QStringList)
        return v->value<QStringList>().size();
    if (t == m_intlist_id)
        return v->value<QList<qlonglong>>().size();
    if (t == m_doublelist_id)
        return v->value<QList<double>>().size();
    if (t == m_boollist_id)
        return v->value<QList<bool>>().size();
    if (t == m_hintentlist_id)
        return v->value<QList<QSharedPointer<CHIntent>>>().size();
    return -1;
}

// ---------------------------------------------------------------- add-or-modify

namespace
{
// Stores value under name when the member is absent or of exactly that kind.
template <typename T>
bool storeExact(QHash<QString, QVariant*>& members, const QString& name, const T& value, int id)
{
    if (name.isEmpty())
        return false;
    auto it = members.find(name);
    if (it == members.end())
    {
        members.insert(name, new QVariant(QVariant::fromValue(value)));
        return true;
    }
    // A member of another kind is left as it was and the caller gets false. The id has to be the
    // meta-type of T, or a later write to a member created above would be refused.
    if (it.value()->userType() != id)
        return false;
    it.value()->setValue(value);
    return true;
}
} // namespace

bool CHIntent::addModifyMember(const QString& name, bool value)
{
    return storeExact(m_members, name, value, QMetaType::Bool);
}

bool CHIntent::addModifyMember(const QString& name, int value)
{
    // Integers are widened here, so a member created from an int has the same kind as one created
    // from a qlonglong and either overload can update it later.
    return addModifyMember(name, qlonglong(value));
}

bool CHIntent::addModifyMember(const QString& name, qlonglong value)
{
    QVariant* v = pr_findMember(name);
    // Integer and real are the one pair of kinds that accept each other's values, and the member
    // keeps its own kind: writing 3 to a real member stores 3.0. Above 2^53 not every integer has
    // an exact double, so 9007199254740993 is stored as 9007199254740992.
    if (v && v->userType() == QMetaType::Double)
    {
        v->setValue(double(value));
        return true;
    }
    return storeExact(m_members, name, value, QMetaType::LongLong);
}

bool CHIntent::addModifyMember(const QString& name, double value)
{
    QVariant* v = pr_findMember(name);
    if (v && v->userType() == QMetaType::LongLong)
    {
        // Truncated toward zero; values outside the 64-bit range would be undefined.
        double t = std::trunc(value);
        qlonglong n;
        // Out-of-range values are clamped: 2.9 gives 2, -2.9 gives -2, NaN gives 0 and 1e30 gives
        // the largest qlonglong. The upper constant rounds to 2^63 as a double, which is already
        // one too large, so the comparison has to be >= and not >.
        if (std::isnan(t))
            n = 0;
        else if (t >= 9223372036854775807.0)
            n = std::numeric_limits<qlonglong>::max();
        else if (t <= -9223372036854775808.0)
            n = std::numeric_limits<qlonglong>::min();
        else
            n = qlonglong(t);
        v->setValue(n);
        return true;
    }
    return storeExact(m_members, name, value, QMetaType::Double);
}

bool CHIntent::addModifyMember(const QString& name, const QString& value)
{
    return storeExact(m_members, name, value, QMetaType::QString);
}

// Without this overload a string literal would go to the bool version, since C++ prefers the
// built-in pointer-to-bool conversion to building a QString. A null pointer is stored as an empty
// text.
bool CHIntent::addModifyMember(const QString& name, const char* value)
{
    return addModifyMember(name, value ? QString::fromUtf8(value) : QString(""));
}

bool CHIntent::addModifyMember(const QString& name, const std::string& value)
{
    // Passing the length keeps text after an embedded zero byte, which the const char* overload
    // would cut off.
    return addModifyMember(name, QString::fromUtf8(value.data(), int(value.size())));
}

bool CHIntent::addModifyMember(const QString& name, const QStringList& value)
{
    return storeExact(m_members, name, value, QMetaType::QStringList);
}

bool CHIntent::addModifyMember(const QString& name, const QList<qlonglong>& value)
{
    return storeExact(m_members, name, value, m_intlist_id);
}

bool CHIntent::addModifyMember(const QString& name, const QList<double>& value)
{
    return storeExact(m_members, name, value, m_doublelist_id);
}

bool CHIntent::addModifyMember(const QString& name, const QList<bool>& value)
{
    return storeExact(m_members, name, value, m_boollist_id);
}

// ---------------------------------------------------------------- children

namespace
{
QSharedPointer<CHIntent> makeChildClone(const CHIntent* child, bool reset, CHIntent* holder)
{
    // The clone arrives with the parent of its source, hence setParent below. With reset, an
    // active record gets its default members back, h_id -1 among them; this touches the clone
    // itself, not its own children, which resetActiveRecord would reach.
    CHIntent* c = child->clone();
    if (reset && c->isActiveRecord())
        c->addDefaultMembers();
    c->setParent(holder);
    return QSharedPointer<CHIntent>(c);
}
} // namespace

// A stored child is a clone of its own, attached like a child that a reader made.
bool CHIntent::storeChild(const QString& name, const CHIntent* child, bool reset)
{
    // The clone is made before the name is checked. If adoptChild refuses it, the shared pointer
    // frees it and the tree stays unchanged.
    return child && adoptChild(name, makeChildClone(child, reset, this));
}

bool CHIntent::storeChildList(const QString& name, const QList<QSharedPointer<CHIntent>>& children,
                              bool reset)
{
    QList<QSharedPointer<CHIntent>> clones;
    for (const QSharedPointer<CHIntent>& c : children)
    {
        if (c)
            clones.append(makeChildClone(c.data(), reset, this));
    }
    return adoptChildList(name, clones);
}

bool CHIntent::appendChild(const QString& name, const CHIntent* child, bool reset)
{
    return child && adoptAppend(name, makeChildClone(child, reset, this));
}

// Takes over the given object without cloning, so the caller's pointer and the tree refer to the
// same node. A node has just one parent pointer, so it should not be adopted by two holders.
// Replacing a child releases the tree's hold on the former one.
bool CHIntent::adoptChild(const QString& name, QSharedPointer<CHIntent> child)
{
    if (name.isEmpty() || !child)
        return false;
    QVariant* v = pr_findMember(name);
    if (v && v->userType() != m_hsharedptr_id)
        return false;
    child->setParent(this);
    if (v)
        v->setValue(child);
    else
        m_members.insert(name, new QVariant(QVariant::fromValue(child)));
    return true;
}

// Replaces the whole list instead of adding to it. Null entries are left out, so a, null, b is
// stored as two children. An empty list still creates the member, which is how a list that
// appendChild can extend comes into being.
bool CHIntent::adoptChildList(const QString& name, const QList<QSharedPointer<CHIntent>>& children)
{
    if (name.isEmpty())
        return false;
    QVariant* v = pr_findMember(name);
    if (v && v->userType() != m_hintentlist_id)
        return false;
    QList<QSharedPointer<CHIntent>> list;
    for (const QSharedPointer<CHIntent>& c : children)
    {
        if (!c)
            continue;
        c->setParent(this);
        list.append(c);
    }
    if (v)
        v->setValue(list);
    else
        m_members.insert(name, new QVariant(QVariant::fromValue(list)));
    return true;
}

bool CHIntent::adoptAppend(const QString& name, QSharedPointer<CHIntent> child)
{
    QVariant* v = pr_findMember(name);
    // Appending never creates the list: the member must already be there as a child list. The test
    // comes before setParent, so a refused child keeps its former parent.
    if (!child || !v || v->userType() != m_hintentlist_id)
        return false;
    // The variant holds the list by value, so the extended copy has to be written back.
    QList<QSharedPointer<CHIntent>> list = v->value<QList<QSharedPointer<CHIntent>>>();
    child->setParent(this);
    list.append(child);
    v->setValue(list);
    return true;
}

// Although it receives a shared pointer, this stores a clone: later changes to the caller's object
// do not reach the tree. adoptChild is the way to share the object.
bool CHIntent::addModifyMember(const QString& name, QSharedPointer<CHIntent> child, bool reset)
{
    return storeChild(name, child.data(), reset);
}

bool CHIntent::addModifyMember(const QString& name, const CHIntent* child, bool reset)
{
    return storeChild(name, child, reset);
}

bool CHIntent::addModifyMember(const QString& name, const QList<QSharedPointer<CHIntent>>& children,
                               bool reset)
{
    return storeChildList(name, children, reset);
}

// ---------------------------------------------------------------- appending

namespace
{
template <typename L> bool appendExact(QVariant* v, int id, const typename L::value_type& value)
{
    // There is no conversion here, unlike in addModifyMember: an integer appended to a list of
    // reals is refused, and so is appending to an absent member.
    if (!v || v->userType() != id)
        return false;
    L list = v->value<L>();
    list.append(value);
    v->setValue(list);
    return true;
}
} // namespace

bool CHIntent::append(const QString& name, const QString& value)
{
    return appendExact<QStringList>(pr_findMember(name), QMetaType::QStringList, value);
}

bool CHIntent::append(const QString& name, const char* value)
{
    // As with addModifyMember, this overload keeps string literals away from the bool version.
    return append(name, value ? QString::fromUtf8(value) : QString(""));
}

// Needed for plain int arguments: without it the call would be ambiguous between the long long,
// double and bool overloads.
bool CHIntent::append(const QString& name, int value)
{
    return append(name, (long long)value);
}

bool CHIntent::append(const QString& name, long long value)
{
    return appendExact<QList<qlonglong>>(pr_findMember(name), m_intlist_id, value);
}

bool CHIntent::append(const QString& name, double value)
{
    return appendExact<QList<double>>(pr_findMember(name), m_doublelist_id, value);
}

bool CHIntent::append(const QString& name, bool value)
{
    return appendExact<QList<bool>>(pr_findMember(name), m_boollist_id, value);
}

bool CHIntent::append(const QString& name, const CHIntent* child, bool reset)
{
    return appendChild(name, child, reset);
}

bool CHIntent::append(const QString& name, QSharedPointer<CHIntent> child, bool reset)
{
    return appendChild(name, child.data(), reset);
}

namespace
{
template <typename L> bool removeAt(QVariant* v, long long index)
{
    L list = v->value<L>();
    // Only the upper bound is tested here; lremove has already refused negative positions. Later
    // elements move down, so removing position 1 from a, b, c leaves a, c. Removing the last
    // element leaves an empty list, not an absent member.
    if (index >= list.size())
        return false;
    list.removeAt(int(index));
    v->setValue(list);
    return true;
}
} // namespace

bool CHIntent::lremove(const QString& name, long long index)
{
    QVariant* v = pr_findMember(name);
    if (!v || index < 0)
        return false;
    const int t = v->userType();
    if (t == QMetaType::QStringList)
        return removeAt<QStringList>(v, index);
    if (t == m_intlist_id)
        return removeAt<QList<qlonglong>>(v, index);
    if (t == m_doublelist_id)
        return removeAt<QList<double>>(v, index);
    if (t == m_boollist_id)
        return removeAt<QList<bool>>(v, index);
    if (t == m_hintentlist_id)
        return removeAt<QList<QSharedPointer<CHIntent>>>(v, index);
    return false;
}

// ---------------------------------------------------------------- kinds

bool CHIntent::changeMemberToType(const QString& name, int typeId)
{
    QVariant* v = pr_findMember(name);
    if (!v)
        return false;
    const int from = v->userType();
    if (from == typeId)
        return true;
    const bool fromNumber =
        from == QMetaType::Bool || from == QMetaType::LongLong || from == QMetaType::Double;
    const bool fromText = from == QMetaType::QString;
    const bool toNumber =
        typeId == QMetaType::Bool || typeId == QMetaType::LongLong || typeId == QMetaType::Double;
    const bool toText = typeId == QMetaType::QString;
    // Numbers (bool, integer, real) convert among themselves and to text, and text converts to a
    // number. Lists and children are refused and stay as they are. Text that is no number, such as
    // "abc", turns into 0 for the two numeric targets, and the call still returns true.
    if (!((fromNumber && (toNumber || toText)) || (fromText && toNumber)))
        return false;
    QVariant converted;
    switch (typeId)
    {
    case QMetaType::Bool:
        converted = QVariant(v->toBool());
        break;
    case QMetaType::LongLong:
        converted = QVariant(v->toLongLong());
        break;
    case QMetaType::Double:
        converted = QVariant(v->toDouble());
        break;
    // Only text can arrive here, because the test above let no other target through.
    default:
        converted = QVariant(variantToString(*v));
        break;
    }
    *v = converted;
    return true;
}

bool CHIntent::changeBasicToList(const QString& name)
{
    QVariant* v = pr_findMember(name);
    if (!v)
        return false;
    const int t = v->userType();
    if (t == m_hsharedptr_id)
    {
        QList<QSharedPointer<CHIntent>> list;
        list.append(v->value<QSharedPointer<CHIntent>>());
        // The member has to go first, since adoptChildList refuses a name that holds a single
        // child. The local list keeps the child alive meanwhile. What ends up in the tree is a
        // clone, so pointers to the former child no longer lead into it.
        removeMember(name);
        return storeChildList(name, list, false);
    }
    QVariant list;
    switch (t)
    {
    case QMetaType::Double:
        list = QVariant::fromValue(QList<double>() << v->toDouble());
        break;
    case QMetaType::QString:
        list = QVariant::fromValue(QStringList() << v->toString());
        break;
    case QMetaType::LongLong:
        list = QVariant::fromValue(QList<qlonglong>() << v->toLongLong());
        break;
    case QMetaType::Bool:
        list = QVariant::fromValue(QList<bool>() << v->toBool());
        break;
    // Members that already are lists end here unchanged, so calling this twice does not nest them.
    // A scalar 5 becomes a list with the one element 5.
    default:
        return false;
    }
    *v = list;
    return true;
}

// ---------------------------------------------------------------- defaults and keys

void CHIntent::addDefaultMembers()
{
    // These calls overwrite as well as create: a row id already held in h_id is reset to -1, which
    // is what makes this method usable for resetting a record.
    addModifyMember(QStringLiteral("h_id"), -1);
    addModifyMember(QStringLiteral("attachable_id"), -1);
    addModifyMember(QStringLiteral("attachable_type"), QString(""));
    addModifyMember(QStringLiteral("created_at"), QString(""));
    addModifyMember(QStringLiteral("update_at"), QString(""));
}

void CHIntent::removeDefaultMembers()
{
    for (const char* d : kDefaultMembers)
        removeMember(QString::fromLatin1(d));
}

void CHIntent::enableActiveRecord()
{
    // Enabling a node that already carries these members therefore resets their values, so real
    // ids have to be filled in afterwards.
    addDefaultMembers();
    m_activeRecord = true;
}

bool CHIntent::addPrimaryKey(const QString& name)
{
    // A key must name an existing single value; type() gives 0 for an absent member, which fails
    // this test as lists and children do. Only the name is stored, and adding it a second time
    // returns false.
    const int t = type(name);
    if (t != QMetaType::Bool && t != QMetaType::LongLong && t != QMetaType::Double && t != QMetaType::QString)
        return false;
    if (m_primaryKeys.contains(name, Qt::CaseSensitive))
        return false;
    m_primaryKeys.append(name);
    return true;
}

void CHIntent::clearHIntent()
{
    m_className = QString("");
    m_parent = nullptr;
    // The members are moved out before they are deleted. Deleting a variant can destroy a child,
    // and by then this node already has an empty table instead of one with dangling pointers. The
    // active-record flag and the primary keys are not cleared here; operator= overwrites both
    // right afterwards.
    QHash<QString, QVariant*> members;
    members.swap(m_members);
    qDeleteAll(members);
}

// ---------------------------------------------------------------- trees

QSharedPointer<CHIntent> CHIntent::getTreePathHIntent(const QStringList& path) const
{
    // An empty path gives null, not this node. The loop below stops at the first step that yields
    // null, so for the path a, b a missing a ends the search before b is tried.
    if (path.isEmpty())
        return QSharedPointer<CHIntent>();
    bool ok = false;
    QSharedPointer<CHIntent> node = gh(path.first(), ok);
    for (int i = 1; node && i < path.size(); ++i)
        node = node->gh(path.at(i), ok);
    return node;
}

void CHIntent::resetActiveRecord()
{
    for (auto it = m_members.begin(); it != m_members.end(); ++it)
    {
        QVariant* v = it.value();
        if (v->userType() == m_hsharedptr_id)
        {
            QSharedPointer<CHIntent> c = v->value<QSharedPointer<CHIntent>>();
            if (c)
                c->resetActiveRecord();
        }
        else if (v->userType() == m_hintentlist_id)
        {
            for (const QSharedPointer<CHIntent>& c : v->value<QList<QSharedPointer<CHIntent>>>())
            {
                if (c)
                    c->resetActiveRecord();
            }
        }
    }
    // Must stay behind the loop: adding a missing default member inserts into m_members, which
    // could invalidate the iterator. The children are visited even if this node is not an active
    // record itself.
    if (m_activeRecord)
        addDefaultMembers();
}

bool CHIntent::membersCopy(QSharedPointer<CHIntent> destination, const QStringList& exclusions) const
{
    if (!destination)
        return false;
    bool any = false;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        const QString& name = it.key();
        // The identity of a record is not carried over: with h_id, title and title__attr in the
        // source, only title is copied. Members that only the destination has are left alone.
        if (isDefaultMember(name) || name.contains(QLatin1String("__attr")) ||
            exclusions.contains(name, Qt::CaseSensitive))
            continue;
        // Records that a member passed the filter, not that the destination accepted it: a member
        // of another kind there refuses the value, and the result is still true.
        any = true;
        const QVariant& v = *it.value();
        const int t = v.userType();
        if (t == QMetaType::Bool)
            destination->addModifyMember(name, v.toBool());
        else if (t == QMetaType::LongLong)
            destination->addModifyMember(name, v.toLongLong());
        else if (t == QMetaType::Double)
            destination->addModifyMember(name, v.toDouble());
        else if (t == QMetaType::QString)
            destination->addModifyMember(name, v.toString());
        else if (t == QMetaType::QStringList)
            destination->addModifyMember(name, v.toStringList());
        else if (t == m_intlist_id)
            destination->addModifyMember(name, v.value<QList<qlonglong>>());
        else if (t == m_doublelist_id)
            destination->addModifyMember(name, v.value<QList<double>>());
        else if (t == m_boollist_id)
            destination->addModifyMember(name, v.value<QList<bool>>());
        else if (t == m_hsharedptr_id)
            destination->addModifyMember(name, v.value<QSharedPointer<CHIntent>>(), true);
        else if (t == m_hintentlist_id)
            destination->addModifyMember(name, v.value<QList<QSharedPointer<CHIntent>>>(), true);
    }
    return any;
}

// Static form for a source that may be null; a null destination is caught by the member version.
bool CHIntent::membersCopy(QSharedPointer<CHIntent> source, QSharedPointer<CHIntent> destination,
                           const QStringList& exclusions)
{
    if (!source)
        return false;
    return source->membersCopy(destination, exclusions);
}

// ---------------------------------------------------------------- registry

void CHIntent::registerClass(const QString& name, QSharedPointer<CHIntent> prototype)
{
    if (!mp_registeredClasses)
    {
        mp_registeredClasses = new QHash<QString, QSharedPointer<CHIntent>>();
        registerMetaTypes();
        // Affects the whole process, not just this class: from the first registration on, Qt
        // converts between QString and local 8-bit text as UTF-8.
        if (QTextCodec* utf8 = QTextCodec::codecForName("UTF-8"))
            QTextCodec::setCodecForLocale(utf8);
    }
    // The first prototype registered under a name stays; later ones are ignored without notice.
    if (!mp_registeredClasses->contains(name))
        mp_registeredClasses->insert(name, prototype);
}

QSharedPointer<CHIntent> CHIntent::getRegisteredClass(const QString& name)
{
    if (!mp_registeredClasses)
        return QSharedPointer<CHIntent>();
    return mp_registeredClasses->value(name);
}

bool CHIntent::isClassRegistered(const QString& name)
{
    return mp_registeredClasses && mp_registeredClasses->contains(name);
}

// Creates a node by class name, which the caller then owns. An unregistered name gives a plain
// node carrying that name if allowPlain is set, otherwise null, so callers that pass false must
// test the result.
CHIntent* CHIntent::factory(const QString& name, bool allowPlain)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(name);
    if (prototype)
    {
        CHIntent* object = prototype->instance();
        // instance() does not know the registered name; the base version leaves "CHIntent" there.
        object->setName(name);
        return object;
    }
    return allowPlain ? new CHIntent(name) : nullptr;
}

void CHIntent::dumpRegisteredClasses()
{
    if (!mp_registeredClasses)
        return;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it)
        qDebug().noquote() << it.key() + "=" + (it.value() ? it.value()->getName() : QString());
}

// Copies in depth: children are cloned, other values are copied as variants. Existing members that
// the source lacks would survive, so the callers start from an empty node: the copy constructor
// has one, and operator= clears first.
void CHIntent::copyHIntent(const CHIntent& other)
{
    if (&other == this)
        return;
    m_parent = other.m_parent;
    m_className = other.m_className;
    m_activeRecord = other.m_activeRecord;
    m_primaryKeys = other.m_primaryKeys;
    for (auto it = other.m_members.constBegin(); it != other.m_members.constEnd(); ++it)
    {
        const QVariant& v = *it.value();
        const int t = v.userType();
        QVariant copy;
        if (t == m_hsharedptr_id)
        {
            QSharedPointer<CHIntent> c = v.value<QSharedPointer<CHIntent>>();
            if (!c)
                continue;
            CHIntent* cl = c->clone();
            // The clone still has the parent of the child it was made from, so it must be pointed
            // at this node.
            cl->setParent(this);
            copy = QVariant::fromValue(QSharedPointer<CHIntent>(cl));
        }
        else if (t == m_hintentlist_id)
        {
            QList<QSharedPointer<CHIntent>> list;
            for (const QSharedPointer<CHIntent>& c : v.value<QList<QSharedPointer<CHIntent>>>())
            {
                if (!c)
                    continue;
                CHIntent* cl = c->clone();
                cl->setParent(this);
                list.append(QSharedPointer<CHIntent>(cl));
            }
            copy = QVariant::fromValue(list);
        }
        else
        {
            copy = v;
        }
        // The index operator inserts a null pointer for a new name, and the reference lets it be
        // filled in place. A variant that is already there is reused, so it neither leaks nor
        // moves.
        QVariant*& slot = m_members[it.key()];
        if (slot)
            *slot = copy;
        else
            slot = new QVariant(copy);
    }
}

void CHIntent::copyMember(CHIntent& target, const CHIntent& source, const QString& name)
{
    const int t = source.type(name);
    // Absence is copied too: what the source lacks is removed from the target, so the two agree on
    // this name afterwards.
    if (t == 0)
    {
        target.removeMember(name);
        return;
    }
    // A member of the same kind is changed where it stands, so the order stays.
    if (target.hasMember(name) && target.type(name) != t)
        target.removeMember(name);
    // Only the getters need this variable. Its value is not looked at, because the kind was
    // already established through t.
    bool ok = false;
    if (t == QMetaType::Bool)
        target.amm(name, source.gb(name, ok));
    else if (t == QMetaType::Int)
        target.amm(name, source.gi(name, ok));
    else if (t == QMetaType::LongLong)
        target.amm(name, source.gll(name, ok));
    else if (t == QMetaType::Double)
        target.amm(name, source.gd(name, ok));
    else if (t == QMetaType::QString)
        target.amm(name, source.gs(name, ok));
    else if (t == QMetaType::QStringList)
        target.amm(name, source.gsl(name, ok));
    else if (t == CHIntent::m_intlist_id)
        target.amm(name, source.gil(name, ok));
    else if (t == CHIntent::m_doublelist_id)
        target.amm(name, source.gdl(name, ok));
    else if (t == CHIntent::m_boollist_id)
        target.amm(name, source.gbl(name, ok));
    else if (t == CHIntent::m_hsharedptr_id)
        target.amm(name, source.gh(name, ok), true);
    else if (t == CHIntent::m_hintentlist_id)
        target.amm(name, source.ghl(name, ok), true);
}
