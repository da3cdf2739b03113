/*
 * Wraps vsnprintf so callers get the stored text length, clamped to size minus one, never a
 * negative count.
 */
#include "TextFormat.h"

#include <cstdio>

size_t formatInto(char* buffer, size_t size, const char* format, va_list args)
{
    const int n = vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
