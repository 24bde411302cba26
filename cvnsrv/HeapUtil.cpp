/*
 * Wraps the C heap so that callers need no null checks, and builds the text copies on top of it.
 * Blocks come from malloc, calloc or realloc, so they must go back through ufree and not delete.
 */
#include "HeapUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>

void *umalloc(std::size_t size)
{
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *ucalloc(std::size_t count, std::size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *urealloc(void *pointer, std::size_t size)
{
    // If this throws, the old block is still allocated and still belongs to the caller.
    void *p = std::realloc(pointer, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void ufree(void *pointer)
{
    std::free(pointer);
}

char *ustrdup(const char *text)
{
    if (!text)
        text = "";
    std::size_t n = std::strlen(text);
    char *copy = static_cast<char *>(umalloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

char *ASCIItoTSTR(const char *text)
{
    return ustrdup(text);
}

char *UTF8toTSTR(const char *text)
{
    return ustrdup(text);
}

void SecureZeroMemory(void *pointer, std::size_t length)
{
    if (!pointer)
        return;
    volatile unsigned char *p = static_cast<volatile unsigned char *>(pointer);
    while (length--)
        *p++ = 0;
}

namespace cvnsrv {
std::wstring UTF8toCStrW(const char *)
{
    return std::wstring();
}
} // namespace cvnsrv
