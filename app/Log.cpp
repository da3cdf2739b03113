/*
 * Keeps the topic mask and the output stream in process-wide atomics. log() checks the topic,
 * formats into a 2048-byte stack buffer and writes the resulting bytes to the stream SetOutput
 * last stored, dropping the text when none is set.
 */
#include "Log.h"

#include <cstdarg>

#include "TextFormat.h"

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};

bool Log::IsActive(unsigned package)
{
    // Topic 0 (DEBUG_Always) passes whatever the mask holds; any other value passes when one of
    // its bits is active, e.g. 0x101 passes with mask 0x100.
    return package == 0 || (package & package_bitmask.load(std::memory_order_relaxed)) != 0;
}

uint32_t Log::GetMask()
{
    return package_bitmask.load(std::memory_order_relaxed);
}

void Log::log(unsigned package, const char* format, ...)
{
    if (!IsActive(package))
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    const size_t length = formatInto(buffer, sizeof buffer, format, args);
    va_end(args);
    // Acquire pairs with the release store in SetOutput, so a stream set up before SetOutput is
    // seen set up by the logging thread.
    FILE* out = fh.load(std::memory_order_acquire);
    if (out != nullptr)
        fwrite(buffer, 1, length, out);
}

void Log::SetOutput(FILE* stream)
{
    fh.store(stream, std::memory_order_release);
}

void Log::ActivatePackage(unsigned bits)
{
    package_bitmask.fetch_or(bits, std::memory_order_relaxed);
}

void Log::DeactivatePackage(unsigned bits)
{
    package_bitmask.fetch_and(~bits, std::memory_order_relaxed);
}
