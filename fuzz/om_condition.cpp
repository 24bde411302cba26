// Fuzzes the condition parser and the query built from its result.
#include "conditionparser.h"
#include "hintent.h"

#include <QString>

#include <cstdio>

namespace
{
CHIntent& prototype()
{
    static CHIntent* object = []
    {
        CHIntent* o = new CHIntent("Item");
        o->amm("name", QString(""));
        o->amm("count", 0);
        o->amm("flag", false);
        o->enableActiveRecord();
        return o;
    }();
    return *object;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    CConditionParser parser(text);
    const QString normalised = parser.start();
    const QString query = prototype().makeConditionSearchQuery(text, 0, 10, "name", true);
    // A query is built only from a condition that parsed.
    if (!query.isEmpty() && normalised.isEmpty())
        __builtin_trap();
    return 0;
}
