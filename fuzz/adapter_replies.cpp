// Arbitrary controller replies into the REST adapter's reply handling: the
// error body's message identifier, replies parsed into objects, the
// certificate-login settings, the provider listing walk and the virtual
// media device search. Input: a selector byte, then replies separated by
// NUL bytes; each reply is a result byte (index into the client's results)
// and the reply body. Calls beyond the given replies get 404.
#include "global.h"
#include "hintent.h"
#include "redfishlib.h"
#include "zrvadapter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{

const RetCode kResults[] = {0, 0, 0, 0, 17, 19, 20, 21, 22, 31, 71, 98, 123, 124, 16, 1};

struct Reply
{
    RetCode result;
    QByteArray body;
};

QList<Reply> g_replies;
int g_next = 0;

// Answers every call from the fuzzer's replies, in order.
class CReplayClient : public CRedfishLib
{
public:
    CReplayClient() : CRedfishLib(true) {}
    RetCode executeRedfishCall(QString, QString, QString, QByteArray& output, QString& etag, int) override
    {
        if (g_next >= g_replies.size())
            return 71;
        const Reply& r = g_replies.at(g_next++);
        output = r.body;
        etag = QStringLiteral("e");
        return r.result;
    }
    RetCode executeUpdateGZip(QString, char*, int, bool) override { return 0; }
    bool getNimoSecurityState(QString& state) override
    {
        state = QStringLiteral("Production");
        return false;
    }
    RetCode getNimoFirmwareVersion(int& generation, float& version) override
    {
        generation = 5;
        version = 2.72f;
        return 0;
    }
    RetCode getTPMState() override { return 0; }
};

CZRVAdapter::RedfishLibFactory replayFactory()
{
    return [](const QString&, const QString&, bool, const QString&, const QString&,
              const QString&) -> CRedfishLib* { return new CReplayClient(); };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The REST lock lives in a private folder of this run.
    // The REST lock lives in a private folder of this run, under TMPDIR (scripts/fuzz
    // gives each run a folder of its own and removes it).
    QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/fuzz_adapter_XXXXXX"));
    if (::mkdtemp(folder.data()))
        CGlobal::g_engineTmpDir = QDir(QFile::decodeName(folder));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int selector = data[0] % 6;
    g_replies.clear();
    g_next = 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    for (const QByteArray& part : rest.split('\0'))
    {
        if (part.isEmpty())
            continue;
        const uint8_t code = static_cast<uint8_t>(part.at(0));
        g_replies.append({kResults[code % (sizeof(kResults) / sizeof(kResults[0]))], part.mid(1)});
        if (g_replies.size() >= 32)
            break;
    }

    CZRVAdapter adapter(QStringLiteral("/nonexistent"), false, (data[0] & 0x80) == 0, 0, replayFactory());
    QString etag;
    switch (selector)
    {
    case 0:
    {
        QByteArray body;
        adapter.performZRVcalls(QStringLiteral("rawpatch"), QStringLiteral("/p"), body, etag, CHIntent());
        break;
    }
    case 1:
    {
        QSharedPointer<CHIntent> object;
        if (adapter.funcZRVGet(QStringLiteral("/p"), object, etag) == 0 && object.isNull())
            std::abort();
        break;
    }
    case 2:
    {
        bool login = false, strict = false;
        adapter.getCACStatus(login, strict);
        break;
    }
    case 3:
    {
        QString provider, page, type, manager;
        adapter.getZRVLinksForCVNToolsAndOSSettings(provider, page, type, manager);
        break;
    }
    case 4:
    {
        QString uri;
        if (adapter.getVirtualMediaPath(uri, QStringLiteral("DVD")) == 0 && !uri.isEmpty())
        {
            // A found device answers the next search without a request.
            const int before = g_next;
            QString again;
            if (adapter.getVirtualMediaPath(again, QStringLiteral("dvd")) != 0 || again != uri ||
                g_next != before)
                std::abort();
        }
        break;
    }
    default:
    {
        adapter.isMediaMounted(QStringLiteral("Floppy"), etag);
        break;
    }
    }
    return 0;
}
