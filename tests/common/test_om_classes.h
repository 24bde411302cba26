// Record classes used by the object-model tests.
#pragma once

#include "hintent.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// Defines small record classes that the tests save, load, query and join, together with a sample
// tree and a comparison of trees. Each constructor names its class and declares members through
// amm, where the type of the default value sets the member's kind. clone copies a record with its
// current values and instance makes a fresh one with defaults; both return a new object.
// expectSameTree walks two trees member by member and reports the path at which they differ.
class COmItem : public CHIntentInheritor
{
public:
    COmItem()
    {
        setName("COmItem");
        amm("name", QString(""));
        amm("count", 0);
        amm("ratio", 0.0);
        amm("enabled", false);
        amm("tags", QStringList());
        amm("numbers", QList<qlonglong>());
        amm("reals", QList<double>());
        amm("flags", QList<bool>());
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new COmItem(*this); }
    CHIntent* instance() const override { return new COmItem(); }
};

class COmChild : public CHIntentInheritor
{
public:
    COmChild()
    {
        setName("COmChild");
        amm("label", QString(""));
        amm("value", 0);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new COmChild(*this); }
    CHIntent* instance() const override { return new COmChild(); }
};

class COmParent : public CHIntentInheritor
{
public:
    COmParent()
    {
        setName("COmParent");
        amm("title", QString(""));
        COmChild kid;
        // The local kid ends with the constructor, while the tests reach this member later through
        // gh("kid").
        amm("kid", &kid, true);
        // The list starts empty and is not tied to one class: the tests append both COmChild and
        // COmItem records.
        amm("kids", QList<QSharedPointer<CHIntent>>(), true);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new COmParent(*this); }
    CHIntent* instance() const override { return new COmParent(); }
};

class COmKeyed : public CHIntentInheritor
{
public:
    COmKeyed()
    {
        setName("COmKeyed");
        amm("key", QString(""));
        amm("extra", 0);
        enableActiveRecord();
        // The key makes key_h_STRING a NOT NULL column and gives the table the index
        // COmKeyed_index; COmItem, which has no key, gets no such index.
        addPrimaryKey("key");
    }
    CHIntent* clone() const override { return new COmKeyed(*this); }
    CHIntent* instance() const override { return new COmKeyed(); }
};

// A class that is registered but not an active record, with a default whole number.
class COmPlain : public CHIntentInheritor
{
public:
    COmPlain()
    {
        setName("COmPlain");
        amm("m", 10);
        amm("on", false);
    }
    CHIntent* clone() const override { return new COmPlain(*this); }
    CHIntent* instance() const override { return new COmPlain(); }
};

// Two members whose names differ only in underscores.
class COmUnderscore : public CHIntentInheritor
{
public:
    COmUnderscore()
    {
        setName("COmUnderscore");
        amm("a_b", QString(""));
        amm("ab", QString(""));
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new COmUnderscore(*this); }
    CHIntent* instance() const override { return new COmUnderscore(); }
};

inline QStringList sortedMembers(const CHIntent& o)
{
    // Sorting makes a comparison of two member lists independent of the order in which they come.
    QStringList l = o.getMemberList();
    l.sort();
    return l;
}

// A tree with every member kind, nested children and lists.
inline QSharedPointer<CHIntent> everyKind()
{
    QSharedPointer<CHIntent> o(new CHIntent("anonymous"));
    o->amm("flag", true);
    o->amm("whole", qlonglong(-42));
    o->amm("real", 0.1);
    // A real without a fraction must stay a real and not turn into a whole number.
    o->amm("realWhole", 2.0);
    o->amm("big", 1234567.0);
    // The space after \x07 ends the hex escape; \xc3\xa9 is one accented letter in UTF-8.
    o->amm("text", QString::fromUtf8("line\nquote\" back\\ tab\t bell\x07 \xc3\xa9"));
    // The word null and an empty text are ordinary list elements here.
    o->amm("texts", QStringList{"a", "null", ""});
    o->amm("wholes", QList<qlonglong>{1, -2, 3});
    o->amm("reals", QList<double>{0.5, 3.0, 1e-7});
    o->amm("truths", QList<bool>{true, false});
    CHIntent child("Schedule");
    child.amm("at", QString("now"));
    CHIntent grand("inner");
    grand.amm("depth", 2);
    child.amm("inner", &grand, false);
    o->amm("Schedule", &child, false);
    QList<QSharedPointer<CHIntent>> items;
    for (int i = 0; i < 2; ++i)
    {
        QSharedPointer<CHIntent> item(new CHIntent("items"));
        item->amm("i", i);
        items << item;
    }
    o->amm("items", items, false);
    // Quote and backslash in a member name need the same care as in a value.
    o->amm("we\"ird\\name", QString("v"));
    return o;
}

// Recurses into children and list elements, adding "/name" to the path each time. Elements of one
// list share a path, as no index is added. A fatal check leaves only the current level, so the
// caller goes on with its next member.
inline void expectSameTree(const CHIntent& a, const CHIntent& b, const QString& where = QString())
{
    ASSERT_EQ(sortedMembers(a), sortedMembers(b)) << where.toStdString();
    bool ok = false;
    for (const QString& name : a.getMemberList())
    {
        const QString at = where + "/" + name;
        // The types must agree first: the branch below is chosen from a alone and then reads b
        // with the same getter.
        ASSERT_EQ(a.type(name), b.type(name)) << at.toStdString();
        if (a.type(name) == CHIntent::m_hsharedptr_id)
            expectSameTree(*a.gh(name, ok), *b.gh(name, ok), at);
        else if (a.type(name) == CHIntent::m_hintentlist_id)
        {
            // Equal counts are required before the loop, which runs to a's count and indexes b as
            // well.
            ASSERT_EQ(a.lcount(name), b.lcount(name)) << at.toStdString();
            for (int i = 0; i < a.lcount(name); ++i)
                expectSameTree(*a.ghlAt(name, i, ok), *b.ghlAt(name, i, ok), at);
        }
        else if (a.type(name) == CHIntent::m_intlist_id)
            EXPECT_EQ(a.gil(name, ok), b.gil(name, ok)) << at.toStdString();
        else if (a.type(name) == CHIntent::m_doublelist_id)
            EXPECT_EQ(a.gdl(name, ok), b.gdl(name, ok)) << at.toStdString();
        else if (a.type(name) == CHIntent::m_boollist_id)
            EXPECT_EQ(a.gbl(name, ok), b.gbl(name, ok)) << at.toStdString();
        else
            EXPECT_EQ(*a.pr_findMember(name), *b.pr_findMember(name)) << at.toStdString();
    }
}
