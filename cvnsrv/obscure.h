// The credential scrambler. It is an obfuscation that keeps user names and
// passwords out of plain view in memory and in credentials files; it is not
// protection: its constants are in this library and the key travels with the
// data, so anyone can undo it. Real secrets belong under the agent's key
// interface.
#pragma once

#include <cstdint>

// New umalloc Base64 text; null for a null or empty text.
char *EncodeCredentialData(const char *text);
// New umalloc text, or null when not Base64, too short or the check fails.
char *DecodeCredentialData(const char *text);
// Overwrites the text with 0xFF and releases it; null is ignored.
void FreeCredentialDataBuffer(char *buffer);
// Never zero.
uint8_t RandomByte();
