// Fuzzes the JSON reader: record files and controller replies become CHIntent trees.
#include "hintent.h"

#include <QString>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    try
    {
        QSharedPointer<CHIntent> object = CHIntent::toHIntentFromJson(text);
        if (object)
        {
            // What the agent writes must read back.
            const QString again = object->toJsonFromHIntent();
            QSharedPointer<CHIntent> reread = CHIntent::toHIntentFromJson(again);
            if (!reread && again != QLatin1String("{}"))
                __builtin_trap();
            if (reread && reread->toJsonFromHIntent().size() != again.size())
                __builtin_trap();
        }
    }
    catch (const std::runtime_error&)
    {
        // Nested arrays: the documented conversion error.
    }
    return 0;
}
