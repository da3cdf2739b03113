/*
 * Formats a message into a 2048-byte buffer, cutting longer text, and routes errors to
 * error_message and the rest to info_message unless muted.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>

#include "TextFormat.h"

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (muted)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    formatInto(buffer, sizeof buffer, format, args);
    va_end(args);
    if (level == MSG_ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}
