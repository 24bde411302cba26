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
    if (!m_lock.take())
        return false;
    if (!g_heldHere)
        g_heldHere = &m_lock;
    return true;
}

QString CDeployRunMarker::refusal(const QString& heldElsewhereText) const
{
    return m_lock.refusal(heldElsewhereText);
}

CDeployRunMarker::HandedToTheEngine::HandedToTheEngine() : m_handed(g_heldHere) {}
