/*
 * Scans the arguments left to right, one per call. next() either reports a non-option and steps
 * past it, or matches the option word against the table and takes its value. It then rotates the
 * non-options skipped so far behind what it consumed. After the last call the options lead and the
 * non-options follow, in their original order.
 */
#include "OptionScanner.h"

#include <algorithm>
#include <cstring>

namespace {

size_t leadingHyphens(const char* text, size_t length)
{
    size_t n = 0;
    while (n < length && text[n] == '-')
        ++n;
    return n;
}

}  // namespace

OptionScanner::OptionScanner(int argc, char** argv, std::span<const OptionSpec> table)
    : argc(argc > 0 ? argc : 0), argv(argv), table(table)
{}

const OptionSpec* OptionScanner::match(const char* word, size_t length, bool& ambiguous) const
{
    ambiguous = false;
    for (const OptionSpec& spec : table) {
        if (strlen(spec.word) == length && strncmp(spec.word, word, length) == 0)
            return &spec;
    }
    // A proper prefix selects a multi-letter entry with the same hyphens, if
    // only one such entry starts with it. One-letter entries match exactly only,
    // and a bare run of hyphens names nothing.
    size_t hyphens = leadingHyphens(word, length);
    // Past the exact search, a word made only of hyphens, such as "-" or "--", matches no entry by
    // prefix.
    if (hyphens == length)
        return nullptr;
    const OptionSpec* found = nullptr;
    for (const OptionSpec& spec : table) {
        size_t specLength = strlen(spec.word);
        size_t specHyphens = leadingHyphens(spec.word, specLength);
        // Skips entries with another hyphen count, one-letter entries and entries not longer than
        // the word; e.g. "--he" (2 hyphens, length 4) can select "--help" (length 6).
        if (specHyphens != hyphens || specLength - specHyphens < 2 || specLength <= length)
            continue;
        if (strncmp(spec.word, word, length) != 0)
            continue;
        // A second candidate ends the search, so the caller reports Ambiguous instead of picking
        // one.
        if (found != nullptr) {
            ambiguous = true;
            return nullptr;
        }
        found = &spec;
    }
    return found;
}

void OptionScanner::moveBehind(int start, int count)
{
    // With "prog a -d 5", "a" was skipped (firstNonOption 1), then start 2, count 2: the rotation
    // gives "prog -d 5 a", firstNonOption 3, position 4.
    std::rotate(argv + firstNonOption, argv + start, argv + start + count);
    firstNonOption += count;
    position = start + count;
}

OptionScanner::Result OptionScanner::next()
{
    Result result;
    if (position >= argc)
        return result;
    if (argv[position] == nullptr || argv[position][0] != '-') {
        // Left in place; the next option moves it behind the options.
        result.status = Status::NonOption;
        result.argument = argv[position] != nullptr ? argv[position] : "";
        ++position;
        return result;
    }

    int start = position;
    const char* argument = argv[start];
    result.argument = argument;
    const char* equals = strchr(argument, '=');
    // Only the text before the first '=' is matched, so "--json=1" finds "--json" and then fails
    // as UnexpectedValue.
    size_t wordLength = equals != nullptr ? static_cast<size_t>(equals - argument) : strlen(argument);
    bool ambiguous = false;
    const OptionSpec* spec = match(argument, wordLength, ambiguous);

    int consumed = 1;
    result.status = Status::Error;
    result.fault = ambiguous ? Fault::Ambiguous : Fault::Unknown;
    if (spec != nullptr) {
        result.id = spec->id;
        result.fault = Fault::None;
        if (!spec->takesValue) {
            if (equals == nullptr)
                result.status = Status::Option;
            else
                result.fault = Fault::UnexpectedValue;
        } else if (equals != nullptr) {
            result.value = equals + 1;
            result.status = Status::Option;
        } else if (start + 1 < argc && argv[start + 1] != nullptr && argv[start + 1][0] != '-') {
            result.value = argv[start + 1];
            result.status = Status::Option;
            consumed = 2;
        } else {
            result.fault = Fault::MissingValue;
        }
    }
    // Rejected words are moved as well, so every option word, good or bad, ends up ahead of the
    // non-options.
    moveBehind(start, consumed);
    return result;
}
