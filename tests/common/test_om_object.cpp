// The dynamic object: getters, add-or-modify rules, children, registry and copying.

#include "test_om_classes.h"

#include <gtest/gtest.h>

#include <functional>

// These helpers are built during static initialisation, before the tests run, and in the order
// written here. That order matters for COmItem: the registration that comes first supplies the
// prototype, so the repeated name below must stay last.
static CRegisterHelper<COmItem> _member_COmItem("COmItem");
static CRegisterHelper<COmChild> _member_COmChild("COmChild");
static CRegisterHelper<COmParent> _member_COmParent("COmParent");
static CRegisterHelper<COmKeyed> _member_COmKeyed("COmKeyed");
static CRegisterHelper<COmPlain> _member_COmPlain("COmPlain");
static CRegisterHelper<COmUnderscore> _member_COmUnderscore("COmUnderscore");
// A second prototype under a taken name is ignored.
static CRegisterHelper<COmChild> _member_COmItem_again("COmItem");

namespace
{
// Holds a member of each scalar kind, plus the awkward ones: text that is a number, text that is
// not, a list, and a whole number too large for 32 bits.
CHIntent scalars()
{
    CHIntent o("T");
    o.amm("b", true);
    o.amm("n", qlonglong(42));
    o.amm("d", 2.5);
    o.amm("s", QString("42"));
    o.amm("abc", QString("abc"));
    o.amm("sl", QStringList{"x"});
    o.amm("big", (qlonglong(1) << 32) + 5);
    return o;
}
} // namespace

TEST(OmObject, ScalarGettersConvertAsQVariantAndReportFailureValues)
{
    const CHIntent o = scalars();
    bool ok = false;
    EXPECT_EQ(o.gi("s", ok), 42);
    EXPECT_TRUE(ok);
    // ok tells whether a scalar member was found, not whether its text made sense as a number:
    // "abc" gives 0 with ok true.
    EXPECT_EQ(o.gi("abc", ok), 0);
    EXPECT_TRUE(ok);
    // gi keeps the low 32 bits, so 4294967301 comes out as 5; gll returns the full value.
    EXPECT_EQ(o.gi("big", ok), 5);
    EXPECT_EQ(o.gll("big", ok), (qlonglong(1) << 32) + 5);
    EXPECT_EQ(o.gs("n", ok), "42");
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.gs("b", ok), "true");
    EXPECT_EQ(o.gi("b", ok), 1);
    EXPECT_EQ(o.gs("d", ok), "2.5");
    EXPECT_DOUBLE_EQ(o.gd("n", ok), 42.0);

    // Failure values stay exactly as callers expect them.
    for (const QString& name : {QString(), QString("absent")})
    {
        // The failure values are ordinary numbers that a member could also hold, so ok is what
        // tells a failure from a stored value.
        EXPECT_EQ(o.gi(name, ok), -3276890);
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.gll(name, ok), -3276890);
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.gd(name, ok), -65335.0);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(o.gs(name, ok).isNull());
        EXPECT_FALSE(ok);
        EXPECT_FALSE(o.gb(name, ok));
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.type(name), 0);
        EXPECT_FALSE(o.hasMember(name));
    }
    // Scalar getters refuse a list and list getters refuse a scalar; nothing is wrapped or
    // unwrapped on the way.
    EXPECT_EQ(o.gi("sl", ok), -3276890);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(o.gsl("s", ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(OmObject, AddModifyKeepsTheKindOfAMember)
{
    CHIntent o;
    EXPECT_TRUE(o.amm("i", 5));
    // An int is stored as a LongLong, so type() does not tell the two apart.
    EXPECT_EQ(o.type("i"), int(QMetaType::LongLong));
    EXPECT_TRUE(o.amm("r", 1.5));
    EXPECT_TRUE(o.amm("t", QString("x")));
    EXPECT_TRUE(o.amm("f", true));
    // A null C string is stored as an empty text and is not refused.
    EXPECT_TRUE(o.amm("nul", static_cast<const char*>(nullptr)));
    bool ok = false;
    EXPECT_EQ(o.gs("nul", ok), "");
    EXPECT_TRUE(ok);

    // The cases run in order on the same object, so later ones depend on earlier writes. "list to
    // text" expects the text left by "std::string", and i goes from 5 to 3 to -3. Moving a case
    // means working out its expected value again.
    struct
    {
        const char* what;
        bool stored;
        std::function<bool(CHIntent&)> write;
        const char* member;
        QVariant expected;
    } cases[] = {
        {"text to whole", false, [](CHIntent& x) { return x.amm("i", QString("5")); }, "i",
         QVariant(qlonglong(5))},
        {"bool to text", false, [](CHIntent& x) { return x.amm("t", true); }, "t", QVariant(QString("x"))},
        {"whole to real", true, [](CHIntent& x) { return x.amm("r", qlonglong(7)); }, "r", QVariant(7.0)},
        {"real to whole", true, [](CHIntent& x) { return x.amm("i", 3.9); }, "i", QVariant(qlonglong(3))},
        {"neg real to whole", true, [](CHIntent& x) { return x.amm("i", -3.9); }, "i",
         QVariant(qlonglong(-3))},
        {"std::string", true, [](CHIntent& x) { return x.amm("t", std::string("\xc3\xa9")); }, "t",
         QVariant(QString::fromUtf8("\xc3\xa9"))},
        {"list to text", false, [](CHIntent& x) { return x.amm("t", QStringList{"a"}); }, "t",
         QVariant(QString::fromUtf8("\xc3\xa9"))},
        {"empty name", false, [](CHIntent& x) { return x.amm("", 1); }, "", QVariant()},
    };
    for (auto& c : cases)
    {
        // A refused write returns false and must leave the old value in place, which the
        // comparison below checks. Reals written to a whole-number member are cut towards zero:
        // 3.9 gives 3 and -3.9 gives -3.
        EXPECT_EQ(c.write(o), c.stored) << c.what;
        // The empty name has no member to look up, so its case carries an invalid QVariant and
        // stops here.
        if (c.expected.isValid())
        {
            ASSERT_NE(o.pr_findMember(c.member), nullptr) << c.what;
            EXPECT_EQ(*o.pr_findMember(c.member), c.expected) << c.what;
        }
    }
    // The five are i, r, t, f and nul; the refused writes added nothing.
    EXPECT_EQ(o.getMemberList().size(), 5);
}

TEST(OmObject, ChangeMemberToTypeAndChangeBasicToList)
{
    CHIntent o;
    o.amm("t", QString("12"));
    o.amm("n", 12);
    o.amm("sl", QStringList{"a"});
    COmChild kid;
    kid.amm("label", QString("k"));
    o.amm("c", &kid, false);
    EXPECT_TRUE(o.changeMemberToType("t", QMetaType::LongLong));
    bool ok = false;
    EXPECT_EQ(o.gll("t", ok), 12);
    EXPECT_TRUE(o.changeMemberToType("n", QMetaType::QString));
    EXPECT_EQ(o.type("n"), int(QMetaType::QString));
    // The refusals cover a list source, a child source, a list as target and an absent member. The
    // type check after them shows that t kept its kind.
    EXPECT_FALSE(o.changeMemberToType("sl", QMetaType::QString));
    EXPECT_FALSE(o.changeMemberToType("c", QMetaType::QString));
    EXPECT_FALSE(o.changeMemberToType("t", QMetaType::QStringList));
    EXPECT_FALSE(o.changeMemberToType("absent", QMetaType::QString));
    EXPECT_EQ(o.type("t"), int(QMetaType::LongLong));

    o.amm("a", QString("a"));
    EXPECT_TRUE(o.changeBasicToList("a"));
    EXPECT_EQ(o.type("a"), int(QMetaType::QStringList));
    EXPECT_EQ(o.lcount("a"), 1);
    o.amm("seven", 7);
    EXPECT_TRUE(o.changeBasicToList("seven"));
    EXPECT_EQ(o.gil("seven", ok), QList<qlonglong>{7});
    // Holding this handle keeps the old child alive, so its address cannot be reused and the
    // pointer comparison below proves that the list holds a different object.
    QSharedPointer<CHIntent> before = o.gh("c", ok);
    EXPECT_TRUE(o.changeBasicToList("c"));
    ASSERT_EQ(o.lcount("c"), 1);
    QSharedPointer<CHIntent> after = o.ghlAt("c", 0, ok);
    // The child is cloned into the list, so a handle taken before the change no longer reaches the
    // stored object. The clone still has the holder as its parent.
    EXPECT_NE(after.data(), before.data());
    EXPECT_EQ(after->gs("label", ok), "k");
    EXPECT_EQ(after->getParent(), &o);
    // A member that is already a list is refused, not wrapped a second time.
    EXPECT_FALSE(o.changeBasicToList("a"));
    EXPECT_FALSE(o.changeBasicToList("absent"));
}

TEST(OmObject, DefaultMembersPrimaryKeysAndClearing)
{
    CHIntent o("Rec");
    o.amm("h_id", QString("text"));
    o.addDefaultMembers();
    bool ok = false;
    // A text h_id survives addDefaultMembers, whereas the whole number 17 set further down is put
    // back to -1.
    EXPECT_EQ(o.gs("h_id", ok), "text");
    EXPECT_EQ(o.gi("attachable_id", ok), -1);
    EXPECT_EQ(o.type("update_at"), int(QMetaType::QString));
    // amm keeps the kind of an existing member, so the text has to go before h_id can hold a whole
    // number.
    o.removeMember("h_id");
    o.amm("h_id", 17);
    o.addDefaultMembers();
    EXPECT_EQ(o.gi("h_id", ok), -1);

    o.amm("key", QString("k"));
    o.amm("list", QStringList());
    // A primary key must name an existing member that is not a list, and can be added once.
    EXPECT_FALSE(o.addPrimaryKey("absent"));
    EXPECT_FALSE(o.addPrimaryKey("list"));
    EXPECT_TRUE(o.addPrimaryKey("key"));
    EXPECT_FALSE(o.addPrimaryKey("key"));
    o.enableActiveRecord();
    CHIntent holder;
    o.setParent(&holder);
    // Clearing drops the name, the parent and the members but keeps the primary keys and the
    // active-record flag. The key list therefore still names key although that member is gone.
    o.clearHIntent();
    EXPECT_EQ(o.getName(), "");
    EXPECT_EQ(o.getParent(), nullptr);
    EXPECT_TRUE(o.getMemberList().isEmpty());
    EXPECT_EQ(o.getPrimaryKey(), QStringList{"key"});
    EXPECT_TRUE(o.isActiveRecord());
    o.removeDefaultMembers();
    EXPECT_FALSE(o.removeMember("absent"));
}

TEST(OmObject, ListGettersAreExactAndElementGettersCheckTheIndex)
{
    CHIntent o;
    o.amm("sl", QStringList{"a", "b"});
    o.amm("il", QList<qlonglong>{1, 2});
    o.amm("bl", QList<bool>{true});
    o.amm("dl", QList<double>());
    o.amm("t", QString("x"));
    bool ok = false;
    EXPECT_EQ(o.gbl("bl", ok), QList<bool>{true});
    EXPECT_TRUE(ok);
    // Unlike the scalar getters, list getters never convert: asking for another element kind gives
    // an empty list with ok false.
    EXPECT_TRUE(o.gbl("sl", ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(o.gil("sl", ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(o.gsl("il", ok).isEmpty());
    EXPECT_FALSE(ok);
    // -1 lies just below the range and 2 just past the end of both two-element lists.
    for (qlonglong index : {qlonglong(-1), qlonglong(2)})
    {
        // The failure value for a whole-number element is not the one gi uses, so the two cannot
        // be checked alike.
        EXPECT_EQ(o.gilAt("il", index, ok), -32768);
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.gslAt("sl", index, ok), "");
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(o.gdlAt("dl", 0, ok), -65335.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.gilAt("il", 1, ok), 2);
    EXPECT_TRUE(ok);
    // -1 means absent or not a list, while an empty list counts 0.
    EXPECT_EQ(o.lcount("absent"), -1);
    EXPECT_EQ(o.lcount("t"), -1);
    EXPECT_EQ(o.lcount("dl"), 0);

    // append needs an existing list and does not create one.
    EXPECT_FALSE(o.append("x", QString("a")));
    EXPECT_FALSE(o.hasMember("x"));
    EXPECT_TRUE(o.append("sl", "c"));
    EXPECT_TRUE(o.append("il", 3));
    // A real is refused by a whole-number list, although amm would cut it to fit a whole-number
    // member.
    EXPECT_FALSE(o.append("il", 1.5));
    EXPECT_EQ(o.lcount("sl"), 3);
    EXPECT_EQ(o.lcount("il"), 3);

    EXPECT_FALSE(o.lremove("sl", -1));
    // The list now has three elements, so 3 is the first index past its end.
    EXPECT_FALSE(o.lremove("sl", 3));
    EXPECT_FALSE(o.lremove("t", 0));
    EXPECT_TRUE(o.lremove("sl", 0));
    EXPECT_EQ(o.gsl("sl", ok), (QStringList{"b", "c"}));
}

TEST(OmObject, ChildrenAreClonesWithTheHolderAsParent)
{
    CHIntent o("Holder");
    COmChild kid;
    kid.amm("label", QString("one"));
    kid.amm("h_id", 12);
    ASSERT_TRUE(o.amm("c", &kid, false));
    // The holder took a clone, so this later change to kid must not reach it. A handle from gh, by
    // contrast, is the stored object itself, and writes through it are seen by the holder.
    kid.amm("label", QString("changed"));
    bool ok = false;
    QSharedPointer<CHIntent> stored = o.gh("c", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(stored->gs("label", ok), "one");
    EXPECT_EQ(stored->gi("h_id", ok), 12);
    EXPECT_EQ(stored->getParent(), &o);
    EXPECT_NE(dynamic_cast<COmChild*>(stored.data()), nullptr);
    stored->amm("label", QString("through handle"));
    EXPECT_EQ(o.gh("c", ok)->gs("label", ok), "through handle");

    // With reset the stored active-record child counts as not yet saved; its own children keep theirs.
    COmParent parent;
    parent.amm("h_id", 5);
    parent.gh("kid", ok)->amm("h_id", 6);
    o.amm("p", &parent, true);
    EXPECT_EQ(o.gh("p", ok)->gi("h_id", ok), -1);
    EXPECT_EQ(o.gh("p", ok)->gh("kid", ok)->gi("h_id", ok), 6);
    CHIntent plain("Plain");
    plain.amm("h_id", 9);
    o.amm("plain", &plain, true);
    // Without the active-record flag, reset has no effect on h_id, so 9 stays.
    EXPECT_EQ(o.gh("plain", ok)->gi("h_id", ok), 9);

    QSharedPointer<CHIntent> shared(new COmChild());
    // Three entries become two children: the null one is dropped, and the object listed twice is
    // cloned twice.
    QList<QSharedPointer<CHIntent>> list{shared, QSharedPointer<CHIntent>(), shared};
    ASSERT_TRUE(o.amm("list", list, true));
    ASSERT_EQ(o.lcount("list"), 2);
    EXPECT_NE(o.ghlAt("list", 0, ok).data(), o.ghlAt("list", 1, ok).data());
    // A null child is refused by append and by amm, while within a list it is merely skipped.
    EXPECT_FALSE(o.append("list", QSharedPointer<CHIntent>(), true));
    EXPECT_TRUE(o.append("list", shared, true));
    EXPECT_EQ(o.ghl("list", ok).size(), 3);
    EXPECT_FALSE(o.amm("c", list, true)); // a child object is not a child list
    EXPECT_FALSE(o.amm("list", &kid, true));
    EXPECT_FALSE(o.amm("c", static_cast<const CHIntent*>(nullptr), true));
}

TEST(OmObject, TreePathResetAndMembersCopy)
{
    // Builds a chain of three levels in which the middle one is not an active record, to show how
    // far a reset reaches.
    COmParent root;
    root.amm("h_id", 3);
    CHIntent middle("Middle"); // no active-record flag
    middle.amm("h_id", 4);
    COmChild leaf;
    leaf.amm("h_id", 5);
    middle.amm("leaf", &leaf, false);
    // COmParent comes with a kid of its own, which makes way for middle here.
    root.removeMember("kid");
    root.amm("kid", &middle, false);
    bool ok = false;

    // An empty path gives null, not the root itself, and one missing step makes the whole path
    // null.
    EXPECT_TRUE(root.getTreePathHIntent({}).isNull());
    EXPECT_TRUE(root.getTreePathHIntent({"kids"}).isNull());
    EXPECT_TRUE(root.getTreePathHIntent({"kid", "absent"}).isNull());
    QSharedPointer<CHIntent> inner = root.getTreePathHIntent({"kid", "leaf"});
    ASSERT_FALSE(inner.isNull());
    EXPECT_EQ(inner->gi("h_id", ok), 5);

    // The reset passes through middle, which keeps its 4, and still sets the leaf below it to -1.
    // This goes deeper than the reset flag of amm, which leaves the children of the added object
    // alone. inner shows the change because it is a handle to the stored leaf.
    root.resetActiveRecord();
    EXPECT_EQ(root.gi("h_id", ok), -1);
    EXPECT_EQ(root.gh("kid", ok)->gi("h_id", ok), 4);
    EXPECT_EQ(inner->gi("h_id", ok), -1);

    QSharedPointer<CHIntent> source(new CHIntent("S"));
    source->amm("big", qlonglong(1) << 40);
    source->amm("rev__attr", QString("1"));
    source->amm("h_id", 77);
    source->amm("skip", QString("x"));
    source->amm("kid", &leaf, true);
    QSharedPointer<CHIntent> destination(new CHIntent("D"));
    destination->amm("skip", 1);
    // rev__attr and h_id are left out although the skip list does not name them; skip keeps the
    // destination's own 1. The child is cloned, so source and destination do not share it.
    EXPECT_TRUE(CHIntent::membersCopy(source, destination, {"skip"}));
    EXPECT_EQ(destination->gll("big", ok), qlonglong(1) << 40);
    EXPECT_FALSE(destination->hasMember("rev__attr"));
    EXPECT_FALSE(destination->hasMember("h_id"));
    EXPECT_EQ(destination->gi("skip", ok), 1);
    EXPECT_NE(destination->gh("kid", ok).data(), source->gh("kid", ok).data());

    QSharedPointer<CHIntent> untouched(new CHIntent("U"));
    // With big, skip and kid excluded, just rev__attr and h_id remain, and those are not copied.
    // Nothing is written, and the result is false.
    EXPECT_FALSE(source->membersCopy(untouched, {"big", "skip", "kid"}));
    EXPECT_TRUE(untouched->getMemberList().isEmpty());
    EXPECT_FALSE(source->membersCopy(QSharedPointer<CHIntent>(), {}));
}

TEST(OmRegistry, FactoryBuildsFromTheFirstPrototype)
{
    EXPECT_TRUE(CHIntent::isClassRegistered("COmItem"));
    EXPECT_FALSE(CHIntent::isClassRegistered("Nope"));
    EXPECT_TRUE(CHIntent::getRegisteredClass("Nope").isNull());

    // The caller owns what factory returns, hence the scoped pointer. It is a copy of the
    // prototype, so changing it leaves the registry as it was.
    QScopedPointer<CHIntent> item(CHIntent::factory("COmItem", false));
    ASSERT_TRUE(item);
    // This would fail if the second registration, a COmChild under the same name, had replaced the
    // first.
    EXPECT_NE(dynamic_cast<COmItem*>(item.data()), nullptr);
    EXPECT_NE(item.data(), CHIntent::getRegisteredClass("COmItem").data());
    EXPECT_EQ(item->getName(), "COmItem");
    EXPECT_TRUE(item->isActiveRecord());
    EXPECT_EQ(item->getMemberList().size(), 13);

    EXPECT_EQ(CHIntent::factory("Nope", false), nullptr);
    // The second argument decides what an unknown name gives: null when false, a plain empty
    // object with that name when true.
    QScopedPointer<CHIntent> plain(CHIntent::factory("Nope", true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getName(), "Nope");
    EXPECT_TRUE(plain->getMemberList().isEmpty());
    EXPECT_FALSE(plain->isActiveRecord());
}

TEST(OmRegistry, CopiesAreDeepAndAssignmentReplaces)
{
    COmParent source;
    bool ok = false;
    source.gh("kid", ok)->amm("label", QString("orig"));
    source.amm("h_id", 8);
    source.addPrimaryKey("title");
    CHIntent holder;
    source.setParent(&holder);

    COmParent copy(source);
    // A copy keeps the parent pointer of its source, while the copied children point to the copy
    // and not to the source.
    EXPECT_EQ(copy.getParent(), &holder);
    EXPECT_EQ(copy.gi("h_id", ok), 8);
    EXPECT_EQ(copy.getPrimaryKey(), QStringList{"title"});
    QSharedPointer<CHIntent> copiedKid = copy.gh("kid", ok);
    EXPECT_NE(copiedKid.data(), source.gh("kid", ok).data());
    EXPECT_EQ(copiedKid->getParent(), &copy);
    EXPECT_NE(dynamic_cast<COmChild*>(copiedKid.data()), nullptr);
    copiedKid->amm("label", QString("changed"));
    EXPECT_EQ(source.gh("kid", ok)->gs("label", ok), "orig");

    QScopedPointer<CHIntent> cloned(source.clone());
    // clone keeps the derived class even when the result is held through a base pointer.
    EXPECT_NE(dynamic_cast<COmParent*>(cloned.data()), nullptr);

    CHIntent target("Target");
    target.amm("x", 1);
    // Assignment replaces the old members instead of merging, so x disappears, and it takes over
    // the name and the active-record flag as well.
    target = source;
    EXPECT_FALSE(target.hasMember("x"));
    EXPECT_EQ(target.getName(), "COmParent");
    EXPECT_TRUE(target.isActiveRecord());
    CHIntent& self = target;
    // Assigning an object to itself must not lose its members, as clearing the target before
    // copying would; the comparison with source checks this.
    target = self;
    EXPECT_EQ(sortedMembers(target), sortedMembers(source));
}
