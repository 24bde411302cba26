#ifndef SELFUPDATERETURNCODE_H
#define SELFUPDATERETURNCODE_H

#include <QString>

// The return code that the installation of the agent hands to DEPLOYFINISH
// ("wynreturncode"): 1 is a successful installation; every other value (0,
// 95, a text that is no number) is a failed one. Both the agent's own road and
// the controller queue's road read it here, so that they never disagree.
inline bool selfUpdateSucceeded(const QString& returnCodeText)
{
    bool ok = false;
    const int code = returnCodeText.trimmed().toInt(&ok);
    return ok && code == 1;
}

#endif
