#ifndef QUEUEFUZZ_H
#define QUEUEFUZZ_H

// The fuzzer's bytes read as a JSON object from the controller, as the queue
// walk reads its replies.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "hintent.h"

// Null when the bytes are no object the object model can hold.
inline QSharedPointer<CHIntent> fuzzReply(const uint8_t* data, size_t size)
{
    try
    {
        return CHIntent::toHIntentFromJson(QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)));
    }
    catch (const std::runtime_error&)
    {
        return QSharedPointer<CHIntent>(); // the object model refuses JSON it cannot hold (nested arrays)
    }
}

#endif // QUEUEFUZZ_H
