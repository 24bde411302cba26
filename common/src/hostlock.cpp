/*
 * Passes each call on to one CFileLock whose file lies in CGlobal::g_engineTmpDir under the kind's
 * own file name, so processes using the same kind meet on the same file.
 */
#include "hostlock.h"

#include "global.h"
#include "logger.h"

CHostLock::CHostLock(const CFileLock::Kind& kind) : m_lock(kind, path(kind)) {}

QString CHostLock::path(const CFileLock::Kind& kind)
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(kind.file));
}

bool CHostLock::tryAcquire()
{
    return m_lock.take();
}

bool CHostLock::acquire(int waitLimitMs)
{
    return m_lock.take(waitLimitMs);
}

QString CHostLock::refusal(const QString& heldElsewhereText) const
{
    return m_lock.refusal(heldElsewhereText);
}

CHostLock::HandedOn::HandedOn(const CFileLock::Kind& kind)
{
    if (!CFileLock::heldHere(kind, path(kind)))
        return;
    m_share = new CHostLock(kind);
    if (m_share->tryAcquire())
        m_handed = new CFileLock::HandedToChildren(&m_share->lock());
}

CHostLock::HandedOn::~HandedOn()
{
    // m_handed was given the lock inside m_share, so it goes first.
    delete m_handed;
    delete m_share;
}
