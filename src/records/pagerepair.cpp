#include "pagerepair.h"

#include "baseconstants.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "recordsyncstate.h"
#include "secretmask.h"

#include <QHash>
#include <QMetaType>
#include <QRegularExpression>

namespace
{

const QString Absent = QStringLiteral("absent");

QSharedPointer<CHIntent> childOf(const CHIntent& holder, const QString& name)
{
    bool ok = false;
    return holder.type(name) == CHIntent::m_hsharedptr_id ? holder.gh(name, ok) : QSharedPointer<CHIntent>();
}

// `source` with its member `name` replaced by the page's `value` of it.
CHIntent withMember(const CHIntent& source, const CHIntent& from, const QString& name)
{
    CHIntent trial(source);
    CHIntent::copyMember(trial, from, name);
    return trial;
}

} // namespace

QString CPageRepair::shown(const CHIntent& holder, const QString& name)
{
    const int t = holder.type(name);
    bool ok = false;
    QString text;
    if (t == 0)
        return Absent;
    if (t == QMetaType::Bool)
        text = holder.gb(name, ok) ? QStringLiteral("true") : QStringLiteral("false");
    else if (t == QMetaType::Int || t == QMetaType::LongLong)
        text = QString::number(holder.gll(name, ok));
    else if (t == QMetaType::Double)
        text = QString::number(holder.gd(name, ok));
    else if (t == QMetaType::QString)
        text = holder.gs(name, ok);
    else if (const QSharedPointer<CHIntent> child = childOf(holder, name))
        text = child->toJsonFromHIntent().simplified();
    else
        text = QStringLiteral("a list of %1").arg(holder.lcount(name));
    // Shown in the run log: a line break of a stored value never starts an entry
    // of its own, and escaped first, it never ends a URI before its password
    // does. A baseline member is one URI: masked to its last "@" whatever it holds.
    text = CLogger::escapeControls(text);
    if (t == QMetaType::QString && name.contains(QLatin1String("Baseline"), Qt::CaseInsensitive))
        return CSecretMask::maskUriValue(text);
    return CSecretMask::maskUriUserInfo(text);
}

QString CPageRepair::describe(const QList<Replaced>& replaced)
{
    QStringList parts;
    for (const Replaced& r : replaced)
        parts << QStringLiteral("%1 (%2 -> %3)").arg(r.member, r.pageValue, r.sourceValue);
    return parts.join(QStringLiteral(", "));
}

QList<CPageRepair::Replaced> CPageRepair::takeValidMembers(CHIntent& page, const CHIntent& source,
                                                           const Check& valid, bool takeMissing)
{
    QList<Replaced> replaced;
    if (!valid(source))
        return replaced;
    CHIntent mended(page);
    for (const QString& name : page.getMemberList())
    {
        if (valid(withMember(source, page, name)))
            continue;
        const QSharedPointer<CHIntent> pageChild = childOf(page, name);
        const QSharedPointer<CHIntent> sourceChild = childOf(source, name);
        if (!pageChild || !sourceChild)
        {
            replaced.append({name, shown(page, name), shown(source, name)});
            CHIntent::copyMember(mended, source, name);
            continue;
        }
        // A child object: its fields are tried one by one in the same way.
        QSharedPointer<CHIntent> child(sourceChild->clone());
        for (const QString& field : pageChild->getMemberList())
        {
            QSharedPointer<CHIntent> trialChild(sourceChild->clone());
            CHIntent::copyMember(*trialChild, *pageChild, field);
            CHIntent trial(source);
            trial.amm(name, trialChild, true);
            if (valid(trial))
                CHIntent::copyMember(*child, *pageChild, field);
            else
                replaced.append(
                    {name + QLatin1Char('.') + field, shown(*pageChild, field), shown(*sourceChild, field)});
        }
        for (const QString& field : sourceChild->getMemberList())
        {
            if (!pageChild->hasMember(field))
                replaced.append({name + QLatin1Char('.') + field, Absent, shown(*sourceChild, field)});
        }
        mended.amm(name, child, true);
    }
    for (const QString& name : source.getMemberList())
    {
        if (page.hasMember(name))
            continue;
        // Without takeMissing only what the checks need is added.
        CHIntent without(source);
        without.removeMember(name);
        if (!takeMissing && valid(without))
            continue;
        replaced.append({name, Absent, shown(source, name)});
        CHIntent::copyMember(mended, source, name);
    }
    if (!valid(mended))
        return QList<Replaced>();
    const QString className = page.getName();
    page = mended;
    page.setName(className);
    return replaced;
}

QSharedPointer<CHIntent> CPageRepair::localSource(const QString& recordName, CHIntent initial,
                                                  const Check& valid, const QString& what)
{
    const QSharedPointer<CHIntent> local = CJSONInterface::readRecordFile(recordName);
    if (!local)
        return local;
    // The record's own bookkeeping is no member of the page.
    for (CHIntent* object : {local.data(), &initial})
        CRecordSyncState::dropBookkeeping(*object);
    if (valid(*local))
        return local;
    // A record that fails its checks too (written by an older version, or by
    // hand) is mended from the initial values first, so that a member invalid
    // on both sides takes its initial value instead of blocking every later
    // read of the page.
    const QList<Replaced> mended = takeValidMembers(*local, initial, valid, true);
    if (!mended.isEmpty())
        WYN_WARN(QStringLiteral("The local %1 are not valid either; the initial values are used for: %2")
                     .arg(what, describe(mended)));
    return local;
}
