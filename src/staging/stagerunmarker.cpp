/*
 * Wraps one file lock of kind StageRunLock and keeps a small note in its file, so that a later
 * holder can read what an earlier one left; the note is read after acquire() and before
 * clearNotes().
 */
#include "stagerunmarker.h"

#include "global.h"
#include "logger.h"
#include "staginglocks.h"

namespace
{
const QByteArray kMediaNote("DVD\n");
} // namespace

CStageRunMarker::CStageRunMarker() : m_lock(StageRunLock, path()) {}

CStageRunMarker::~CStageRunMarker() = default;

bool CStageRunMarker::heldInThisProcess()
{
    return CFileLock::heldInThisProcess(StageRunLock) != nullptr;
}

QString CStageRunMarker::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(StageRunLock.file));
}

bool CStageRunMarker::acquire()
{
    return m_lock.take();
}

QString CStageRunMarker::refusal(const QString& heldElsewhereText) const
{
    return m_lock.refusal(heldElsewhereText);
}

bool CStageRunMarker::notedMediaInsert() const
{
    // The line end is trimmed off the searched word, so the note is found whatever follows it.
    return m_lock.note().contains(kMediaNote.trimmed());
}

void CStageRunMarker::clearNotes()
{
    // Without the lock the note is another holder's, so nothing is written.
    if (m_lock.isHeld() && !m_lock.writeNote(QByteArray()))
        WYN_WARN(QStringLiteral("Unable to clear the stage lock file %1").arg(path()));
}

void CStageRunMarker::noteMediaInsert()
{
    if (m_lock.isHeld() && !m_lock.writeNote(kMediaNote, true))
        WYN_WARN(QStringLiteral("Unable to note the media insert in %1").arg(path()));
}

CStageRunMarker::Inherited::Inherited(CStageRunMarker* marker) : m_handed(marker ? &marker->m_lock : nullptr)
{
}
