/*
 * Holds a page of task settings from the controller and checks it before use. isValid() walks the
 * TaskSettings list and passes each entry to isTaskValid(), which descends from Properties to
 * BaselineSettings and then to TaskResults. One bad task makes the whole page invalid, but the
 * remaining tasks are still checked so that their faults reach the log too.
 */
#include "pnvtasksettingsns.h"

#include "global.h"
#include "logger.h"

CPNVTaskSettingsNS::CPNVTaskSettingsNS()
{
    setName(QStringLiteral("CPNVTaskSettingsNS"));
}

CPNVTaskSettingsNS::CPNVTaskSettingsNS(const CPNVTaskSettingsNS& other) : CHIntentInheritor(other) {}

// Turns a page held as the general base type into this class, so that isValid() can be called on
// it.
CPNVTaskSettingsNS::CPNVTaskSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}

CPNVTaskSettingsNS::~CPNVTaskSettingsNS() = default;

CHIntent* CPNVTaskSettingsNS::clone() const
{
    return new CPNVTaskSettingsNS(*this);
}

CHIntent* CPNVTaskSettingsNS::instance() const
{
    return new CPNVTaskSettingsNS();
}

namespace
{

// Task types that run a program of their own and so need its name and order.
bool hasProgram(const QString& type)
{
    // Case is ignored here, unlike in the task states: "BIOS" and "bios" both require a program
    // name and an order.
    return type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0 ||
           type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0;
}

// Task states are compared exactly: the controller writes them so.
const QStringList& taskStates()
{
    static const QStringList values = {QStringLiteral("Pending"), QStringLiteral("Running"),
                                       QStringLiteral("Failed"), QStringLiteral("Activated"),
                                       QStringLiteral("Idle")};
    return values;
}

// Checks one task from the outside in, since each level is read from the object found before it. A
// missing object or a bad state ends the check at once; only the two program members are checked
// together.
bool isTaskValid(const QSharedPointer<CHIntent>& task)
{
    bool ok = false;
    // A null task skips the read and leaves ok false, so the test below handles it like a task
    // without Properties.
    const QSharedPointer<CHIntent> properties =
        task ? task->gh(QStringLiteral("Properties"), ok) : QSharedPointer<CHIntent>();
    if (!ok || properties.isNull())
    {
        WYN_WARN(QStringLiteral("Unable to read Properties from cvnserversettings/tasksettings namespace"));
        return false;
    }
    const QSharedPointer<CHIntent> baseline = properties->gh(QStringLiteral("BaselineSettings"), ok);
    if (!ok || baseline.isNull())
    {
        WYN_WARN(
            QStringLiteral("Unable to read BaselineSettings from cvnserversettings/tasksettings namespace"));
        return false;
    }
    const QString type = baseline->gs(QStringLiteral("Type"), ok);
    if (!ok)
        return false;
    if (hasProgram(type))
    {
        // Collects the result of both checks before returning, so a task lacking both ProgramName
        // and Order logs two errors in one pass.
        bool programOk = true;
        const QString program = baseline->gs(QStringLiteral("ProgramName"), ok);
        if (!ok || program.isEmpty())
        {
            WYN_ERROR(QStringLiteral("Error in ProgramName value %1 read from cvnserversettings/tasksettings "
                                     "namespace is invalid")
                          .arg(program));
            programOk = false;
        }
        // Only whether the number can be read counts; its value isn't limited, so 0 passes.
        const int order = baseline->gi(QStringLiteral("Order"), ok);
        if (!ok)
        {
            WYN_ERROR(
                QStringLiteral(
                    "Error in Order value %1 read from cvnserversettings/tasksettings namespace is invalid")
                    .arg(order));
            programOk = false;
        }
        if (!programOk)
            return false;
    }
    const QSharedPointer<CHIntent> results = properties->gh(QStringLiteral("TaskResults"), ok);
    if (!ok || results.isNull())
    {
        WYN_WARN(QStringLiteral("Unable to read TaskResults from cvnserversettings/tasksettings namespace"));
        return false;
    }
    const QString state = results->gs(QStringLiteral("TaskState"), ok);
    if (!ok)
    {
        WYN_WARN(QStringLiteral("Unable to read TaskSate from cvnserversettings/tasksettings namespace"));
        return false;
    }
    // "Running" passes, while "running" or an empty text fails.
    if (!taskStates().contains(state, Qt::CaseSensitive))
    {
        WYN_ERROR(
            QStringLiteral("TaskSate value %1 read from cvnserversettings/tasksettings namespace is invalid")
                .arg(state));
        return false;
    }
    return true;
}

} // namespace

bool CPNVTaskSettingsNS::isValid()
{
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> tasks = ghl(QStringLiteral("TaskSettings"), ok);
    // An empty array reads back as an empty text list; it is still no task.
    if (!ok && lcount(QStringLiteral("TaskSettings")) == 0)
        return true;
    // Reached only when the list has entries that could not be read as objects, as the empty case
    // has already returned true.
    if (!ok)
    {
        WYN_WARN(QStringLiteral("Unable to read TaskSettings from cvnserversettings/tasksettings namespace"));
        return false;
    }
    bool valid = true;
    // No early exit: if the second of three tasks is bad, the third is still checked and the
    // result stays false.
    for (const QSharedPointer<CHIntent>& task : tasks)
    {
        if (!isTaskValid(task))
            valid = false;
    }
    return valid;
}
