// Standard Base64 (RFC 4648, "=" padding, no line breaks).
#pragma once

#include <cstddef>

// umalloc buffer: prefix (may be null), encoding, NUL. Null for length 0.
char *Base64Encode(const void *data, std::size_t length, const char *prefix);
// umalloc buffer with the decoded bytes (plus a NUL after them); null for
// empty or invalid input.
unsigned char *Base64Decode(const char *text, std::size_t length, std::size_t *outLength);
