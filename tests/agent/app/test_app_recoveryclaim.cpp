// The claim on the recovery of an interrupted initialisation, against another
// process that holds the same lock (util-linux flock, which takes the same
// kind of lock): who gets it, how long a process waits, and what it finds
// when the holder is done. The lock is a file of the agent's own: a lock on
// the installer's recovery file, which others can read, holds nothing.

#include "recoveryclaim.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace
{
class RecoveryClaim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        recovery = folder.filePath(QStringLiteral("wyn_recovery.dat"));
        lockFile = folder.filePath(QStringLiteral("recovery.lock"));
        go = folder.filePath(QStringLiteral("go"));
        locked = folder.filePath(QStringLiteral("locked"));
        QFile file(recovery);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void TearDown() override
    {
        if (holder)
        {
            QFile(go).open(QIODevice::WriteOnly);
            holder->waitForFinished(5000);
        }
    }

    // Another process takes the lock, waits for the "go" file, then runs
    // whenDone (a shell line) while it still holds the lock.
    void holdElsewhere(const QString& whenDone)
    {
        holder.reset(new QProcess());
        holder->start(QStringLiteral("flock"),
                      {QStringLiteral("-x"), lockFile, QStringLiteral("-c"),
                       QStringLiteral("touch '%1'; while [ ! -e '%2' ]; do sleep 0.05; done; %3")
                           .arg(locked, go, whenDone)});
        ASSERT_TRUE(holder->waitForStarted());
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(locked) && timer.elapsed() < 10000)
            QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(locked));
    }
    // Lets the other process finish after this many milliseconds.
    void releaseAfter(int ms)
    {
        releaser.reset(QThread::create(
            [this, ms]()
            {
                QThread::msleep(ms);
                QFile(go).open(QIODevice::WriteOnly);
            }));
        releaser->start();
    }
    // Whether another process could take the lock now.
    bool freeForOthers()
    {
        return QProcess::execute(QStringLiteral("flock"),
                                 {QStringLiteral("-n"), lockFile, QStringLiteral("true")}) == 0;
    }

    QTemporaryDir folder;
    QString recovery;
    QString lockFile;
    QString go;
    QString locked;
    std::unique_ptr<QProcess> holder;
    std::unique_ptr<QThread> releaser;
};
} // namespace

TEST_F(RecoveryClaim, NoFileNothingToRecover)
{
    QFile::remove(recovery);
    CRecoveryClaim claim(recovery, lockFile);
    EXPECT_EQ(claim.take(0), CRecoveryClaim::NoRecovery);
    EXPECT_FALSE(QFile::exists(recovery)) << "the claim never makes the file";
}

TEST_F(RecoveryClaim, HeldUntilTheLastClaimOfTheProcessGoes)
{
    {
        auto outer = std::make_unique<CRecoveryClaim>(recovery, lockFile);
        ASSERT_EQ(outer->take(0), CRecoveryClaim::Claimed);
        EXPECT_FALSE(freeForOthers());
        {
            // The service holds it around the deploy-finish run, which takes it again.
            CRecoveryClaim inner(recovery, lockFile);
            EXPECT_EQ(inner.take(0), CRecoveryClaim::Claimed);
        }
        EXPECT_FALSE(freeForOthers());

        // A child started while it is held (the service an import starts)
        // does not keep it.
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("5")});
        ASSERT_TRUE(child.waitForStarted());
        outer.reset();
        EXPECT_TRUE(freeForOthers());
        child.kill();
        child.waitForFinished();
    }
    CRecoveryClaim again(recovery, lockFile);
    EXPECT_EQ(again.take(0), CRecoveryClaim::Claimed);
}

TEST_F(RecoveryClaim, WhatAWaiterFindsWhenTheHolderIsDone)
{
    struct Case
    {
        const char* name;
        QString holderDoes;
        CRecoveryClaim::Outcome outcome;
    } cases[] = {
        // The holder finished the recovery: it deleted the file under the lock.
        {"finished", QStringLiteral("rm -f '%1'").arg(recovery), CRecoveryClaim::NoRecovery},
        // It failed and kept the file for a retry: the waiter takes it over.
        {"failed", QStringLiteral("true"), CRecoveryClaim::Claimed},
        // The installation laid down a new recovery file meanwhile.
        {"replaced", QStringLiteral("rm -f '%1'; : > '%1'").arg(recovery), CRecoveryClaim::Claimed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QFile(recovery).open(QIODevice::WriteOnly);
        QFile::remove(go);
        QFile::remove(locked);
        holdElsewhere(c.holderDoes);
        releaseAfter(600);
        QElapsedTimer waited;
        waited.start();
        {
            CRecoveryClaim claim(recovery, lockFile);
            EXPECT_EQ(claim.take(20000), c.outcome);
            EXPECT_GE(waited.elapsed(), 500) << "it waited for the holder";
            EXPECT_LT(waited.elapsed(), 15000);
            if (c.outcome == CRecoveryClaim::Claimed)
            {
                EXPECT_FALSE(freeForOthers());
            }
        }
        releaser->wait();
        EXPECT_TRUE(holder->waitForFinished(5000));
        holder.reset();
    }
}

TEST_F(RecoveryClaim, WaitEndsAtTheLimitOrWhenGivenUp)
{
    holdElsewhere(QStringLiteral("true"));
    CRecoveryClaim claim(recovery, lockFile);
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(claim.take(700), CRecoveryClaim::StillClaimed);
    EXPECT_GE(waited.elapsed(), 700);
    EXPECT_LT(waited.elapsed(), 5000);

    // A stop request ends the wait long before its limit.
    int asked = 0;
    waited.restart();
    CRecoveryClaim stopping(recovery, lockFile);
    EXPECT_EQ(stopping.take(60000, [&asked]() { return ++asked >= 2; }), CRecoveryClaim::StillClaimed);
    EXPECT_EQ(asked, 2);
    EXPECT_LT(waited.elapsed(), 5000);
    EXPECT_TRUE(QFile::exists(recovery));
}

// Anyone who can read the installer's recovery file (0644) can flock it; such
// a holding stalls nobody, and the claim's own file is root's alone.
TEST_F(RecoveryClaim, AHoldingOnTheRecoveryFileItselfStallsNoOne)
{
    ASSERT_TRUE(QFile::setPermissions(recovery, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
    holder.reset(new QProcess());
    holder->start(QStringLiteral("flock"),
                  {QStringLiteral("-s"), recovery, QStringLiteral("-c"),
                   QStringLiteral("touch '%1'; while [ ! -e '%2' ]; do sleep 0.05; done").arg(locked, go)});
    ASSERT_TRUE(holder->waitForStarted());
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(locked) && timer.elapsed() < 10000)
        QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(locked));

    timer.restart();
    CRecoveryClaim claim(recovery, lockFile);
    EXPECT_EQ(claim.take(5000), CRecoveryClaim::Claimed);
    EXPECT_LT(timer.elapsed(), 1000) << "no wait for a holding of the recovery file";
    struct stat made = {};
    ASSERT_EQ(::stat(QFile::encodeName(lockFile).constData(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u) << "the claim's file is root's alone, and not executable";
}
