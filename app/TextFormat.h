// printf-style formatting into a caller's fixed buffer, shared by the log and the display.
#ifndef UPDATER_TEXTFORMAT_H
#define UPDATER_TEXTFORMAT_H

#include <cstdarg>
#include <cstddef>

// Formats into buffer (size > 0) and returns the length of the text it holds: a text longer than
// the buffer is cut, and a format error leaves an empty text.
size_t formatInto(char* buffer, size_t size, const char* format, va_list args);

#endif
