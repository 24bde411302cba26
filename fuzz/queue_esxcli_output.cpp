// Fuzzes the esxcli output parser: any console text gives one of the known
// result codes with its message name, and the downgrade answer is consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "esxclioutputparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEsxcliOutputParser parser;
    parser.process(QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)),
                   CEsxcliOutputParser::EsxcliInstallation);
    int code = -1;
    QString id;
    if (parser.getDeployResults(code, id) != 0)
        abort();
    switch (code)
    {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 100:
        break;
    default:
        abort();
    }
    if (id.isEmpty())
        abort();
    QString impacted;
    if (parser.isComponentDowngradeRequired(impacted) && impacted.isEmpty())
        abort();
    return 0;
}
