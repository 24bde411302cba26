#include "deployrunmarker.h"

#include "global.h"
#include "logger.h"

const CFileLock::Kind CDeployRunMarker::LockKind = {"deploy marker", "deploy.lock", CFileLock::Nesting::None,
                                                    true, 0600};

namespace
{
// The marker this process's deployment holds.
const CFileLock* g_heldHere = nullptr;
} // namespace

CDeployRunMarker::CDeployRunMarker() : m_lock(LockKind, path()) {}

CDeployRunMarker::~CDeployRunMarker()
{
    if (g_heldHere == &m_lock)
        g_heldHere = nullptr;
}

QString CDeployRunMarker::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(LockKind.file));
}

bool CDeployRunMarker::acquire()
{
    if (m_lock.isHeld())
        return true;
    const CFileLock::Result result = m_lock.tryLock();
    m_failed = result == CFileLock::Failed;
    if (m_failed)
        WYN_ERROR(m_lock.error());
    if (result != CFileLock::Taken)
        return false;
    if (!g_heldHere)
        g_heldHere = &m_lock;
    return true;
}

QString CDeployRunMarker::refusal(const QString& heldElsewhereText) const
{
    return m_failed ? m_lock.error() + QStringLiteral("; nothing was done") : heldElsewhereText;
}

CDeployRunMarker::HandedToTheEngine::HandedToTheEngine() : m_handed(g_heldHere) {}
