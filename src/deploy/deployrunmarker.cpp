/*
 * Ties one file lock, described by LockKind, to the fixed lock file in the work folder. The
 * constructor names the lock, acquire() tries it, and HandedToTheEngine looks the held one up
 * again by its kind, so both sides must use LockKind.
 */
#include "deployrunmarker.h"

#include "global.h"
#include "logger.h"

const CFileLock::Kind CDeployRunMarker::LockKind = {"deploy marker", "deploy.lock", CFileLock::Nesting::None,
                                                    true, 0600};

CDeployRunMarker::CDeployRunMarker() : m_lock(LockKind, path()) {}

CDeployRunMarker::~CDeployRunMarker() = default;

QString CDeployRunMarker::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(LockKind.file));
}

bool CDeployRunMarker::acquire()
{
    return m_lock.take();
}

QString CDeployRunMarker::refusal(const QString& heldElsewhereText) const
{
    return m_lock.refusal(heldElsewhereText);
}

// The deployment's marker is the one this process has held the longest.
CDeployRunMarker::HandedToTheEngine::HandedToTheEngine() : m_handed(CFileLock::heldInThisProcess(LockKind)) {}
