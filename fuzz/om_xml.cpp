// Fuzzes the three XML readers: engine reports and manifests (normal form), the typed
// form, and the reader into registered classes.
#include "hintent.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QSharedPointer<CHIntent> object;
    switch (data[0] % 3)
    {
    case 0:
        object = CHIntent::toHIntentFromNormalXML(text);
        break;
    case 1:
        object = CHIntent::toHIntent(text);
        break;
    default:
        object = CHIntent::iToHIntentFromNormalXML(text);
        break;
    }
    // A class named "NULL" stands for no object in the typed form.
    if (object && object->getName() != QLatin1String("NULL"))
    {
        // A tree that was read can be written again in both forms and read back.
        const QString typed = object->toXml(false);
        if (!CHIntent::toHIntent(typed))
            __builtin_trap();
        (void)object->toXml(true);
    }
    return 0;
}
