#ifndef WYN_HINTENT_H
#define WYN_HINTENT_H

// CHIntent: the one record type of the agent. An object with a class name and
// named members of ten fixed kinds, its JSON and XML forms, its JSON record
// files and its active-record mapping onto SQLite.

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <string>

class QXmlStreamReader;
class QXmlStreamWriter;
class CDBConnection;
class CDBStatement;

namespace Json
{
class Value;
}

class CHIntent
{
public:
    // Registered meta-type ids of the five non-built-in member kinds.
    static int m_intlist_id;
    static int m_doublelist_id;
    static int m_boollist_id;
    static int m_hsharedptr_id;
    static int m_hintentlist_id;

    CHIntent();
    explicit CHIntent(const QString& className);
    CHIntent(const CHIntent& other);

    // Virtual operations, in slot order.
    virtual CHIntent& operator=(const CHIntent& other);
    virtual ~CHIntent();
    virtual CHIntent* clone() const;
    virtual CHIntent* instance() const;
    virtual int save(int attachableId = -1, QString attachableType = QString());
    virtual int update(bool write = true);
    virtual bool remove();
    virtual void readLock() {}
    virtual void writeLock() {}
    virtual void unlock() {}
    virtual bool tryWritelock() { return true; }
    virtual bool tryReadlock() { return true; }

    // ---- identity -------------------------------------------------------
    void setName(const QString& name) { m_className = name; }
    QString getName() const { return m_className; }
    void setParent(CHIntent* parent) { m_parent = parent; }
    CHIntent* getParent() const { return m_parent; }
    bool isActiveRecord() const { return m_activeRecord; }

    // ---- lookup ---------------------------------------------------------
    QVariant* pr_findMember(const QString& name) const;
    bool hasMember(const QString& name) const;
    int type(const QString& name) const;
    bool removeMember(const QString& name);
    QStringList getMemberList() const;
    // One member copied as it is stored (children as deep copies), replacing
    // a member of that name of any kind; a member source lacks is taken out.
    static void copyMember(CHIntent& target, const CHIntent& source, const QString& name);

    // ---- scalar getters (long and short names behave alike) --------------
    bool getboolMember(const QString& name, bool& ok) const;
    bool gb(const QString& name, bool& ok) const { return getboolMember(name, ok); }
    int getintMember(const QString& name, bool& ok) const;
    int gi(const QString& name, bool& ok) const { return getintMember(name, ok); }
    qlonglong getqlonglongMember(const QString& name, bool& ok) const;
    qlonglong gll(const QString& name, bool& ok) const { return getqlonglongMember(name, ok); }
    double getdoubleMember(const QString& name, bool& ok) const;
    double gd(const QString& name, bool& ok) const { return getdoubleMember(name, ok); }
    QString getStringMember(const QString& name, bool& ok) const;
    QString gs(const QString& name, bool& ok) const { return getStringMember(name, ok); }

    // ---- list and child getters (exact kind, no conversion) -------------
    QStringList getStringListMember(const QString& name, bool& ok) const;
    QStringList gsl(const QString& name, bool& ok) const { return getStringListMember(name, ok); }
    QList<qlonglong> getIntListMember(const QString& name, bool& ok) const;
    QList<qlonglong> gil(const QString& name, bool& ok) const { return getIntListMember(name, ok); }
    QList<double> getDoubleListMember(const QString& name, bool& ok) const;
    QList<double> gdl(const QString& name, bool& ok) const { return getDoubleListMember(name, ok); }
    QList<bool> getBoolListMember(const QString& name, bool& ok) const;
    QList<bool> gbl(const QString& name, bool& ok) const { return getBoolListMember(name, ok); }
    QSharedPointer<CHIntent> getHIntentMember(const QString& name, bool& ok) const;
    QSharedPointer<CHIntent> gh(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    QSharedPointer<CHIntent> ghsw(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    QSharedPointer<CHIntent> ghsr(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    QList<QSharedPointer<CHIntent>> getHIntentListMember(const QString& name, bool& ok) const;
    QList<QSharedPointer<CHIntent>> ghl(const QString& name, bool& ok) const
    {
        return getHIntentListMember(name, ok);
    }

    // Element getters: ok only for the exact list kind and 0 <= index < length.
    QString gslAt(const QString& name, qlonglong index, bool& ok) const;
    qlonglong gilAt(const QString& name, qlonglong index, bool& ok) const;
    double gdlAt(const QString& name, qlonglong index, bool& ok) const;
    bool gblAt(const QString& name, qlonglong index, bool& ok) const;
    QSharedPointer<CHIntent> ghlAt(const QString& name, qlonglong index, bool& ok) const;
    QSharedPointer<CHIntent> ghlAtsw(const QString& name, qlonglong index, bool& ok) const
    {
        return ghlAt(name, index, ok);
    }
    QSharedPointer<CHIntent> ghlAtsr(const QString& name, qlonglong index, bool& ok) const
    {
        return ghlAt(name, index, ok);
    }

    // Length of a list member; -1 when absent or not a list.
    qlonglong lcount(const QString& name) const;

    // ---- add-or-modify (long and short names behave alike) --------------
    bool addModifyMember(const QString& name, bool value);
    bool addModifyMember(const QString& name, int value);
    bool addModifyMember(const QString& name, qlonglong value);
    bool addModifyMember(const QString& name, long value) { return addModifyMember(name, qlonglong(value)); }
    bool addModifyMember(const QString& name, double value);
    bool addModifyMember(const QString& name, const QString& value);
    bool addModifyMember(const QString& name, const char* value);
    bool addModifyMember(const QString& name, const std::string& value);
    bool addModifyMember(const QString& name, const QStringList& value);
    bool addModifyMember(const QString& name, const QList<qlonglong>& value);
    bool addModifyMember(const QString& name, const QList<double>& value);
    bool addModifyMember(const QString& name, const QList<bool>& value);
    // Children are stored as clones; reset true resets an active-record clone's
    // default members so that it counts as not yet saved.
    bool addModifyMember(const QString& name, QSharedPointer<CHIntent> child, bool reset = true);
    bool addModifyMember(const QString& name, const CHIntent* child, bool reset = true);
    bool addModifyMember(const QString& name, const QList<QSharedPointer<CHIntent>>& children,
                         bool reset = true);
    // A handle of a record class (QSharedPointer<CFoo>) stores like a plain pointer.
    template <class X>
    bool addModifyMember(const QString& name, const QSharedPointer<X>& child, bool reset = true)
    {
        return addModifyMember(name, static_cast<const CHIntent*>(child.data()), reset);
    }

    template <typename V> bool amm(const QString& name, V&& value)
    {
        return addModifyMember(name, std::forward<V>(value));
    }
    template <typename V> bool amm(const QString& name, V&& child, bool reset)
    {
        return addModifyMember(name, std::forward<V>(child), reset);
    }

    // ---- appending to an existing list member (never creates one) --------
    bool append(const QString& name, const QString& value);
    bool append(const QString& name, const char* value);
    bool append(const QString& name, int value);
    bool append(const QString& name, long long value);
    bool append(const QString& name, double value);
    bool append(const QString& name, bool value);
    bool append(const QString& name, const CHIntent* child, bool reset = true);
    bool append(const QString& name, QSharedPointer<CHIntent> child, bool reset = true);

    // Removes one element of a list member in memory.
    bool lremove(const QString& name, long long index);

    // ---- kinds, defaults, keys ------------------------------------------
    bool changeMemberToType(const QString& name, int typeId);
    bool changeBasicToList(const QString& name);
    void addDefaultMembers();
    void removeDefaultMembers();
    void enableActiveRecord();
    bool addPrimaryKey(const QString& name);
    QStringList getPrimaryKey() const { return m_primaryKeys; }
    void clearHIntent();

    // ---- trees ------------------------------------------------------------
    QSharedPointer<CHIntent> getTreePathHIntent(const QStringList& path) const;
    void resetActiveRecord();
    bool membersCopy(QSharedPointer<CHIntent> destination, const QStringList& exclusions) const;
    static bool membersCopy(QSharedPointer<CHIntent> source, QSharedPointer<CHIntent> destination,
                            const QStringList& exclusions);

    // ---- registry, factory, copying -------------------------------------
    static void registerClass(const QString& name, QSharedPointer<CHIntent> prototype);
    static QSharedPointer<CHIntent> getRegisteredClass(const QString& name);
    static bool isClassRegistered(const QString& name);
    // The caller owns the result; allowPlain gives a plain CHIntent for a name
    // that is not registered.
    static CHIntent* factory(const QString& name, bool allowPlain);
    static void dumpRegisteredClasses();
    void copyHIntent(const CHIntent& other);
    // Registers the five meta-types; idempotent, also run by the first registration.
    static void registerMetaTypes();

    // ---- JSON form and record files -------------------------------------
    // The names of the five default members (h_id, attachable_id, attachable_type, created_at,
    // update_at), which no JSON form carries.
    static const QStringList& defaultMemberNames();
    // How the JSON writer lays an object out. order(object, key) names the object's members in the
    // order they are written, key being the member the object sits under (what the top object
    // is called is the caller's); without it the member table's own order holds. The omitted
    // members are never written, at any depth. A child that is not there is written as {}, or
    // left out with its member.
    struct JsonLayout
    {
        std::function<QStringList(const CHIntent& object, const QString& key)> order;
        QStringList omitted = defaultMemberNames();
        bool absentChildAsEmptyObject = true;
    };
    QString toJsonFromHIntent() const;
    QString generateJson() const;
    // The JSON form in a layout; key is the top object's name for layout.order.
    QString generateJson(const JsonLayout& layout, const QString& key) const;
    static QString removeJSONSpecialCharacters(const QString& text);
    static QSharedPointer<CHIntent> toHIntentFromJson(const QString& text);
    // The same from UTF-8 bytes, from the offset on; the bytes are released once
    // parsed (pass them moved to free them before the object is built).
    static QSharedPointer<CHIntent> toHIntentFromUtf8Json(QByteArray utf8, int from = 0);
    static QSharedPointer<CHIntent> toHIntentFromJsonObject(const Json::Value& value,
                                                            const QString& className);
    static QSharedPointer<CHIntent> toHIntentFromJsonObject2(const Json::Value& value);
    // Record files "/etc/config/wyn/<name>.json".
    static QSharedPointer<CHIntent> findJson(const QString& name, bool& ok);
    static void updateJsonFile(QSharedPointer<CHIntent> object, const QString& name, bool& ok);
    static bool deleteJsonFile(const QString& name);
    // The same on a full path (what the record-file operations run on).
    static QSharedPointer<CHIntent> readJsonRecordFile(const QString& path, bool& ok);
    static bool writeJsonRecordFile(const CHIntent& object, const QString& path);

    // ---- XML forms --------------------------------------------------------
    QString toXml(bool normal) const;
    void generateNormalXML(QXmlStreamWriter& writer, const QString& elementName) const;
    void writeAttributes(QXmlStreamWriter& writer) const;
    void generateHIntentXML(QXmlStreamWriter& writer) const;
    static QSharedPointer<CHIntent> toHIntentFromNormalXMLFile(const QString& path);
    static QSharedPointer<CHIntent> toHIntentFromNormalXML(const QString& text);
    static QSharedPointer<CHIntent> toHIntent(const QString& text);
    static QSharedPointer<CHIntent> iToHIntentFromNormalXML(const QString& text);
    static QSharedPointer<CHIntent> readXML(QXmlStreamReader& reader, bool normal);
    static QSharedPointer<CHIntent> readNextNode(QXmlStreamReader& reader, const QString& name,
                                                 QSharedPointer<CHIntent> parent, bool& failed);
    static QSharedPointer<CHIntent> readHIntentNextNode(QXmlStreamReader& reader, const QString& name,
                                                        bool& failed);
    static void populateMembers(QXmlStreamReader& reader, const QString& type, const QString& elementName,
                                const QString& memberName, QSharedPointer<CHIntent> object, bool& failed);
    static QSharedPointer<CHIntent> iReadNextNode(QXmlStreamReader& reader, const QString& name,
                                                  QSharedPointer<CHIntent> parent, bool& failed);

    // ---- table mapping and schema ---------------------------------------
    QString makeColumnName(const QString& member, QVariant* value = nullptr) const;
    QString makeColumnType(const QString& member, QVariant* value = nullptr) const;
    static int stringToType(const QString& word);
    bool sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin);
    bool rollBack(QSharedPointer<CDBConnection>& connection);
    bool executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql,
                          bool rollBackOnFailure);
    int migrationCheck(QSharedPointer<CDBConnection>& connection);
    bool createTable();
    bool createTableOn(QSharedPointer<CDBConnection>& connection);
    // True when every active-record class got its tables.
    static bool initializeDataBase();
    static QStringList getTableList();
    static bool dropTables(const QStringList& tables);
    static int recordCount(const QString& className);

    // ---- saving, updating, removing -------------------------------------
    bool checkActiveRecordCompliant() const;
    int save_internal(QSharedPointer<CDBConnection>& connection, int attachableId,
                      const QString& attachableType);
    int update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool outermost);
    bool addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, QSharedPointer<CHIntent>& child,
                               const QString& parentClass, int parentId, const QString& memberName);
    bool remove_internal(QSharedPointer<CDBConnection> connection, bool outermost);
    bool remove_internal(QSharedPointer<CDBConnection>& connection, const QString& idQuery);
    static bool remove(const QString& className, const QString& key, const QString& value);
    static bool remove(const QString& className, const QStringList& keys, const QStringList& values);
    static bool removeAll(const QString& className);
    static bool executeRemoveQuery(QSharedPointer<CHIntent> prototype, const QString& idQuery);
    bool deleteChild(QSharedPointer<CDBConnection>& connection, int childId, const QString& childClass,
                     const QString& memberName, int parentId, const QString& parentClass);

    // ---- conditions, id queries, finding --------------------------------
    QString makeConditionSearchQuery(const QString& condition, int start, int count,
                                     const QString& sortMember, bool ascending) const;
    QString sortOrderString(const QString& sortMember, bool ascending) const;
    QString makeSearchQuery(const QString& member, const QString& value, int start, int count,
                            const QString& sortMember, bool ascending, bool withLinks) const;
    QString makeSearchQuery(const QStringList& members, const QStringList& values, int start, int count,
                            const QString& sortMember, bool ascending, bool withLinks) const;
    bool bindValue(const QString& member, int index, CDBStatement* statement,
                   QVariant* value = nullptr) const;
    QMultiHash<int, QString> getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection,
                                                      const QString& member, const QString& parentClass,
                                                      int parentId);
    static bool isPresent_internal(const QString& query, bool& ok);
    static bool isPresent(const QString& className, bool& ok, const QString& member, const QString& value);
    static bool isPresent(const QString& className, bool& ok, const QStringList& members,
                          const QStringList& values);

    static QSharedPointer<CHIntent> findOne(const QString& className, bool& ok, const QString& member,
                                            const QString& value);
    static QSharedPointer<CHIntent> findOne(const QString& className, bool& ok, const QString& condition);
    static QSharedPointer<CHIntent> findOne(const QString& className, bool& ok, const QStringList& members,
                                            const QStringList& values);
    static QList<QSharedPointer<CHIntent>> find(const QString& className, bool& ok, const QString& member,
                                                const QString& value, int start, int count,
                                                const QString& sortMember, bool ascending);
    static QList<QSharedPointer<CHIntent>> find(const QString& className, bool& ok,
                                                const QStringList& members, const QStringList& values,
                                                int start, int count, const QString& sortMember,
                                                bool ascending);
    static QList<QSharedPointer<CHIntent>> find(const QString& className, bool& ok, const QString& condition,
                                                int start, int count, const QString& sortMember,
                                                bool ascending);
    static QList<QSharedPointer<CHIntent>> all(const QString& className, bool& ok, int start, int count,
                                               const QString& sortMember, bool ascending);
    static QSharedPointer<CHIntent> findFirst(const QString& className, bool& ok);
    static QList<QSharedPointer<CHIntent>> join(const QStringList& entries, bool& ok,
                                                const QString& condition, const QString& groupBy,
                                                bool distinct, int start, int count);
    static QSharedPointer<CHIntent> find_internal(QSharedPointer<CHIntent> object, const QString& query,
                                                  bool& ok);
    static QList<QSharedPointer<CHIntent>> find_internal(const QString& className, const QString& query,
                                                         bool& ok);
    static QString createTabledotVariable(const QString& text);
    static bool addAllElements(const QString& className, QStringList& list);

private:
    // h_id, attachable_id, attachable_type, created_at, update_at: the members of the
    // active-record mapping, left out of the JSON and XML forms and of member copies.
    static bool isDefaultMember(const QString& name);
    // One member's value in its JSON form; false when nothing is to be written for it.
    static bool memberValueJson(const QVariant& v, const JsonLayout& layout, const QString& name,
                                QString& value);
    // The readers hand over trees that they built and nobody else holds: these attach
    // them as they are instead of cloning them again at every level.
    bool adoptChild(const QString& name, QSharedPointer<CHIntent> child);
    bool adoptChildList(const QString& name, const QList<QSharedPointer<CHIntent>>& children);
    bool adoptAppend(const QString& name, QSharedPointer<CHIntent> child);
    static void attachNormalNode(CHIntent& parent, const QString& name,
                                 const QSharedPointer<CHIntent>& result, const QString& text);
    static QSharedPointer<CHIntent> readNode(QXmlStreamReader& reader, const QString& name,
                                             QSharedPointer<CHIntent> parent, bool& failed, bool typed);
    bool storeChild(const QString& name, const CHIntent* child, bool reset);
    bool storeChildList(const QString& name, const QList<QSharedPointer<CHIntent>>& children, bool reset);
    bool appendChild(const QString& name, const CHIntent* child, bool reset);
    void collectIdentity(QList<QPair<CHIntent*, QVariantList>>& out);
    int writeRow(QSharedPointer<CDBConnection>& connection, bool outermost);
    int loadRow(QSharedPointer<CDBConnection>& connection);
    // The class's link table ("<class>_polymorphic") and its indexes, each made when missing.
    bool createLinkTable(QSharedPointer<CDBConnection>& connection);
    // join's row reading: the members of one result row, and the children of
    // its object members read through the links.
    struct CJoinNoted;
    static QSharedPointer<CHIntent> joinedRow(CDBStatement* statement, QHash<QString, int>& rowIds,
                                              const QStringList& implicitIds, QList<CJoinNoted>& noted);
    static bool attachJoinedChildren(QSharedPointer<CDBConnection>& connection, CHIntent& object,
                                     const QList<CJoinNoted>& noted, const QHash<QString, int>& rowIds);
    bool reconcileChild(QSharedPointer<CDBConnection>& connection, QSharedPointer<CHIntent> child,
                        const QString& member, int rowId, QMultiHash<int, QString>& links);

    QHash<QString, QVariant*> m_members;
    CHIntent* m_parent;
    QString m_className;
    bool m_activeRecord;
    QStringList m_primaryKeys;

    static QHash<QString, QSharedPointer<CHIntent>>* mp_registeredClasses;
};

Q_DECLARE_METATYPE(QSharedPointer<CHIntent>)

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<QSharedPointer<CHIntent>> HIntentList;
typedef QList<qlonglong> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

// Base of every record and namespace class.
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    explicit CHIntentInheritor(const QString& className) : CHIntent(className) {}
    CHIntentInheritor(const CHIntentInheritor& other) = default;
    CHIntentInheritor& operator=(const CHIntentInheritor& other) = default;
    ~CHIntentInheritor() override {}
    CHIntent* clone() const override = 0;
    CHIntent* instance() const override = 0;
};

// One static object per record class registers its prototype by name before main:
//   static CRegisterHelper<CFoo> _member_CFoo("CFoo");
template <class T> class CRegisterHelper
{
public:
    explicit CRegisterHelper(const QString& name) : m_prototype(new QSharedPointer<CHIntent>(new T()))
    {
        CHIntent::registerClass(name, *m_prototype);
    }
    ~CRegisterHelper() { delete m_prototype; }
    CRegisterHelper(const CRegisterHelper&) = delete;
    CRegisterHelper& operator=(const CRegisterHelper&) = delete;

private:
    QSharedPointer<CHIntent>* m_prototype;
};

#endif
