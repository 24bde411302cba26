/*
 * Sets up the login record: a default name, empty credentials and key paths, a provider type of 0
 * and a version text. The constructor adds these members before it enables the active record, and
 * the static objects at the end register the class and its member order under the same record
 * name.
 */
#include "wynnimodetails.h"
#include "recordnames.h"
#include "recordmemberorder.h"

CWYNNimoDetails::CWYNNimoDetails()
{
    setName(RecordName::Login);
    amm(QStringLiteral("nimoname"), QStringLiteral("localnimo"));
    amm(QStringLiteral("passphrase"), QStringLiteral(""));
    amm(QStringLiteral("username"), QStringLiteral(""));
    amm(QStringLiteral("password"), QStringLiteral(""));
    amm(QStringLiteral("certificatepath"), QStringLiteral(""));
    amm(QStringLiteral("privatekeypath"), QStringLiteral(""));
    amm(QStringLiteral("privatekeypassword"), QStringLiteral(""));
    amm(QStringLiteral("providertype"), 0);
    amm(QStringLiteral("wynversionDB"), QStringLiteral("2.7.1.0"));
    // A new record starts out as not read.
    amm(QStringLiteral("isread"), false);
    enableActiveRecord();
}

CWYNNimoDetails::CWYNNimoDetails(const CWYNNimoDetails& other) : CHIntentInheritor(other) {}

CWYNNimoDetails::~CWYNNimoDetails() = default;

CHIntent* CWYNNimoDetails::clone() const
{
    return new CWYNNimoDetails(*this);
}

// The result has empty credentials even when this record holds some, so use clone() where the
// present values matter.
CHIntent* CWYNNimoDetails::instance() const
{
    return new CWYNNimoDetails();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CWYNNimoDetails> _member_CWYNNimoDetails(RecordName::Login);

// The order of the members in the record file.
static CRecordMemberOrder _order_CWYNNimoDetails(
    RecordName::Login,
    {QStringLiteral("nimoname"), QStringLiteral("passphrase"), QStringLiteral("username"),
     QStringLiteral("password"), QStringLiteral("certificatepath"), QStringLiteral("privatekeypath"),
     QStringLiteral("privatekeypassword"), QStringLiteral("providertype"), QStringLiteral("wynversionDB"),
     QStringLiteral("isread")});
