/*
 * Builds the install state that CPNVData nests under its InstallState member. The constructor sets
 * the defaults, and the static objects at the end register the class by name and fix the order of
 * its members, also under the parent's member name InstallState.
 */
#include "pnvinstallstate.h"
#include "recordmemberorder.h"

CPNVInstallState::CPNVInstallState()
{
    setName(QStringLiteral("CPNVInstallState"));
    // The empty default is typed as a list of objects, not of texts, so the member starts out with
    // the element type its entries have.
    amm(QStringLiteral("AdditionalMessageIDs"), QList<QSharedPointer<CHIntent>>(), true);
    amm(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral(""));
    amm(QStringLiteral("InstalledStateTimestamp"), QStringLiteral(""));
    amm(QStringLiteral("MessageID"), QStringLiteral(""));
    // The one text here with a default that isn't empty: a record no install has touched reads
    // "Uninitialized" and not "".
    amm(QStringLiteral("State"), QStringLiteral("Uninitialized"));
    enableActiveRecord();
}

CPNVInstallState::CPNVInstallState(const CPNVInstallState& other) : CHIntentInheritor(other) {}

CPNVInstallState::~CPNVInstallState() = default;

CHIntent* CPNVInstallState::clone() const
{
    return new CPNVInstallState(*this);
}

CHIntent* CPNVInstallState::instance() const
{
    return new CPNVInstallState();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CPNVInstallState> _member_CPNVInstallState(QStringLiteral("CPNVInstallState"));

// The order of the members in the record file.
static CRecordMemberOrder _order_CPNVInstallState(QStringLiteral("CPNVInstallState"),
                                                  {QStringLiteral("AdditionalMessageIDs"),
                                                   QStringLiteral("InstallOrStageOccurredViaMode"),
                                                   QStringLiteral("InstalledStateTimestamp"),
                                                   QStringLiteral("MessageID"), QStringLiteral("State")},
                                                  {QStringLiteral("InstallState")});
