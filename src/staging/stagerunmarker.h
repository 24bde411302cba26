#ifndef STAGERUNMARKER_H
#define STAGERUNMARKER_H

// CStageRunMarker: how another process tells whether a stage is running. A
// stage holds an exclusive lock on "stage.lock" in the agent's work folder for
// its whole run; the kernel drops it with the process, however that ended. The
// engine's dry run keeps it while that very process runs (recorded in the
// file by its pid and start time; nothing the stage or the engine starts
// inherits it, such as a mount helper that stays), so a stage killed while its
// engine works stays marked until the engine ends too. A "Staging" request
// state whose lock is free was left by a stage that is gone.
//
// The file also notes what a recovery would have to undo: the stage notes the
// virtual DVD before it asks the controller to insert the bundle.

#include "filelock.h"

#include <QString>

class CStageRunMarker
{
public:
    CStageRunMarker();
    ~CStageRunMarker();
    CStageRunMarker(const CStageRunMarker&) = delete;
    CStageRunMarker& operator=(const CStageRunMarker&) = delete;

    // The lock file.
    static QString path();

    // Takes the lock without waiting: true when this object holds it now,
    // false when another stage holds it or the file cannot be opened
    // (failed(), logged).
    [[nodiscard]] bool acquire();
    bool isHeld() const { return m_lock.isHeld(); }
    bool failed() const { return m_lock.failed(); }
    // What a refused caller says: the file's error when it failed, else the
    // text for a stage running elsewhere.
    QString refusal(const QString& heldElsewhereText) const;
    // Whether a marker of this process holds the lock (a stage runs here).
    static bool heldInThisProcess();

    // What the previous holder noted (read before the notes are cleared).
    bool notedMediaInsert() const;
    // A fresh run: forgets the previous holder's notes.
    void clearNotes();
    // Notes that this stage is about to have the bundle inserted.
    void noteMediaInsert();

    // While one exists, the engine started (and named to
    // CFileLock::HandedToChildren::programStarted) keeps the lock.
    class Inherited
    {
    public:
        explicit Inherited(CStageRunMarker* marker);

    private:
        CFileLock::HandedToChildren m_handed;
    };

private:
    CFileLock m_lock;
};

#endif // STAGERUNMARKER_H
