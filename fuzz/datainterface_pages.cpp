// Fuzzes the manager's request page as the data interface takes it from the
// controller: the REST adapter's read of the page, the page check, the
// overwrite rule of the report and the installation options.
#include "constants.h"
#include "global.h"
#include "operatingsystemsettingsns.h"
#include "redfishlib.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

namespace
{

QByteArray g_page;

// A client that answers every read with the fuzzed page and refuses the rest.
class CPageClient : public CRedfishLib
{
public:
    CPageClient() : CRedfishLib(true) {}
    RetCode executeRedfishCall(QString operation, QString, QString, QByteArray& output, QString& etag,
                               int) override
    {
        if (operation != REST_GET)
            return 71;
        output = g_page;
        etag = QStringLiteral("fuzz");
        return output.contains('{') ? 0 : 22;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir work;
    CGlobal::g_engineTmpDir = QDir(work.path());
    static CZRVAdapter adapter(work.path(), false, true, 0,
                               [](const QString&, const QString&, bool, const QString&, const QString&,
                                  const QString&) -> CRedfishLib* { return new CPageClient(); });
    g_page = QByteArray(reinterpret_cast<const char*>(data), int(size));

    CZRVInterface dataInterface(adapter, false, 0);
    if (!dataInterface.checkOSSettingsExists())
        return 0;
    const RetCode checked = dataInterface.validatePNVNameSpace();
    if (checked != 0 && checked != 1)
        __builtin_trap();
    QString etag;
    COperatingSystemSettingsNS page;
    dataInterface.getOperatingSystemSettingsNS(page, etag, false);
    COperatingSystemSettingsNS cached(page);
    CZRVInterface::isOverWriteOSSettingsNSState(page, cached);
    if (dataInterface.compareOSSettingsNSState(page, cached) > 0)
        __builtin_trap();
    QSharedPointer<CHIntent> options;
    dataInterface.setInstallForceType(page, options);
    if (!options || options->getMemberList().size() != 4)
        __builtin_trap();
    return 0;
}
