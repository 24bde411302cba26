#ifndef CVNTOOLSSETTINGSNS_H
#define CVNTOOLSSETTINGSNS_H

#include "hintent.h"

// CCVNToolsSettingsNS: one controller page in transit. Its members are the page's own, so a
// default object is empty and carries no active-record members.
class CCVNToolsSettingsNS : public CHIntentInheritor
{
public:
    CCVNToolsSettingsNS();
    CCVNToolsSettingsNS(const CCVNToolsSettingsNS& other);
    CCVNToolsSettingsNS& operator=(const CCVNToolsSettingsNS& other) = default;
    explicit CCVNToolsSettingsNS(const CHIntentInheritor& other);

    // Checks the page member by member, logging every fault found.
    bool isValid();
    // Whether a baseline URI is one the page accepts ("None", or an http(s)
    // address of an ".iso" image), by the rule of the set command.
    static bool isBaselineUriValid(QString uri);
    // A page read from the controller that fails its checks keeps every member
    // that passes; each one that does not (or is missing) takes the value of the
    // local settings record, logged as a WARN. Left as it is without a local
    // record, or when the local values do not pass either.
    void keepLocalValuesOfInvalidMembers();
    // The baseline URI that a page read from the controller held and that was
    // refused, masked for showing, taken once (by the stage that fails on it);
    // empty when none was refused since, or a later page held a valid one
    // other than "None". The refused URI is not kept (the record holds "None"
    // in its place), so a stage of it names this one.
    static QString takeRefusedBaseline();
    ~CCVNToolsSettingsNS() override;

    CHIntent* clone() const override;
    CHIntent* instance() const override;
};

#endif // CVNTOOLSSETTINGSNS_H
