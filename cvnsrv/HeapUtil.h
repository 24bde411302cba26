// Allocation wrappers of the channel library: they throw std::bad_alloc
// instead of returning null. Every buffer the library hands out is released
// with ufree.
#pragma once

#include <cstddef>
#include <string>

void *umalloc(std::size_t size);
void *ucalloc(std::size_t count, std::size_t size);
void *urealloc(void *pointer, std::size_t size);
void ufree(void *pointer);

// Copy of a NUL-terminated text in a umalloc buffer; null gives "".
char *ustrdup(const char *text);
char *ASCIItoTSTR(const char *text);
char *UTF8toTSTR(const char *text);

// Writes zero into every byte; the compiler may not drop it.
void SecureZeroMemory(void *pointer, std::size_t length);

namespace cvnsrv {
std::wstring UTF8toCStrW(const char *text);
}
