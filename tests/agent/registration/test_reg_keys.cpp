// When the key import refuses, over the real settings facade.

#include "test_reg_util.h"

#include "importkeyscommandexecutor.h"
#include "securityutilitylinux.h"

using namespace di;

class RegKeys : public RegistrationTest
{
};

TEST_F(RegKeys, KeyImportRefusals)
{
    WYN_RUN_IN_TEST_HOST();
    const QString malformed =
        QStringLiteral("The Import of public keys has failed. The command was not structured correctly.");
    const QString installing =
        QStringLiteral("The Import of public keys has failed since the status is Installing.");
    struct Case
    {
        QString state;
        QStringList folders;
        bool installingLine;
    } cases[] = {
        {"installing", {"/tmp"}, true}, {"Idle", {}, false}, {"Idle", {""}, false}, {"INSTALLING", {}, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state.toStdString());
        start(QStringLiteral("ondemand"), QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(c.state).toUtf8());
        QList<QSharedPointer<CHIntent>> parameters;
        for (const QString& folder : c.folders)
        {
            QSharedPointer<CHIntent> p(new CHIntent());
            p->amm(QStringLiteral("parameter_name"), QStringLiteral("IMPORTKEYS"));
            p->amm(QStringLiteral("parameter_value"), folder);
            parameters << p;
        }
        const int malformedBefore = log().count(malformed);
        const int installingBefore = log().count(installing);
        CImportKeysCommandExecutor executor(
            false, true, *facade, *dataInterface,
            QSharedPointer<CSecurityUtilityLinux>(new CSecurityUtilityLinux()), parameters);
        EXPECT_EQ(executor.execute(), 1);
        EXPECT_EQ(log().count(malformed) - malformedBefore, 1);
        EXPECT_EQ(log().count(installing) - installingBefore, c.installingLine ? 1 : 0);
    }
}
