/*
 * Writes one JSON document into the string out and keeps a stack of open containers to place
 * commas, two-space indentation and the colon after keys. Each value passes through beforeValue.
 * It requires that object members follow key() and that only one top-level value exists, and
 * otherwise it throws std::logic_error. close checks that the container being closed matches the
 * open one. Strings go through quote, which escapes control characters and replaces bytes that are
 * not valid UTF-8.
 */
#include "JsonWriter.h"

#include <cstdio>
#include <stdexcept>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
size_t utf8SequenceLength(std::string_view s)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 raises the floor of the second byte to A0, which rules out overlong forms. ED lowers
        // its ceiling to 9F, which rules out surrogates.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 raises the floor to 90 against overlong forms, and F4 lowers the ceiling to 8F so
        // that no value exceeds U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Continuation bytes 80 to BF, C0, C1 and F5 to FF never start a sequence.
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end of the text is rejected before
    // its missing bytes are read. Example: C3 A9 passes with length 2, while E0 80 80 fails
    // because 80 is below A0.
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

}  // namespace

std::string JsonWriter::quote(std::string_view text)
{
    std::string q;
    q.reserve(text.size() + 2);
    q += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\b': q += "\\b"; break;
        case '\f': q += "\\f"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04X", c);
                q += escaped;
            } else if (c >= 0x80) {
                const size_t length = utf8SequenceLength(text.substr(i));
                if (length == 0) {
                    // Only the offending byte is replaced and scanning resumes at the next one, so
                    // each invalid byte yields one U+FFFD.
                    q += kReplacement;
                    ++i;
                    continue;
                }
                q.append(text.substr(i, length));
                i += length;
                continue;
            } else {
                q += static_cast<char>(c);
            }
        }
        ++i;
    }
    q += '"';
    return q;
}

void JsonWriter::newline()
{
    out += '\n';
    // Indents two spaces per open container, so the members of an object nested in the top-level
    // object start at column 4.
    out.append(2 * stack.size(), ' ');
}

// Misuse (a value where a key is due, a second document) is a programming
// error in the caller; throwing keeps it from producing JSON that does not parse.
void JsonWriter::beforeValue()
{
    if (stack.empty()) {
        if (started)
            throw std::logic_error("JsonWriter: a second top-level value");
        started = true;
        return;
    }
    Level& level = stack.back();
    // Inside an object, key() has already written the separator, the newline and the name, so the
    // value only clears keyPending.
    if (level.scope == Scope::Object) {
        if (!level.keyPending)
            throw std::logic_error("JsonWriter: object member without a key");
        level.keyPending = false;
        return;
    }
    // Array elements get a comma from the second one on, then a new indented line.
    if (!level.empty)
        out += ',';
    level.empty = false;
    newline();
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    // A key is refused outside an object, and also right after another key whose value has not
    // been written yet.
    if (stack.empty() || stack.back().scope != Scope::Object || stack.back().keyPending)
        throw std::logic_error("JsonWriter: key outside an object");
    Level& level = stack.back();
    if (!level.empty)
        out += ',';
    level.empty = false;
    level.keyPending = true;
    newline();
    out += quote(name);
    out += ": ";
    return *this;
}

JsonWriter& JsonWriter::beginObject()
{
    beforeValue();
    out += '{';
    stack.push_back({Scope::Object});
    return *this;
}

JsonWriter& JsonWriter::beginArray()
{
    beforeValue();
    out += '[';
    stack.push_back({Scope::Array});
    return *this;
}

void JsonWriter::close(Scope scope, char bracket)
{
    // Closing while a key still awaits its value is also treated as unbalanced.
    if (stack.empty() || stack.back().scope != scope || stack.back().keyPending)
        throw std::logic_error("JsonWriter: unbalanced container");
    const bool empty = stack.back().empty;
    // The level is popped before newline(), so the closing bracket is indented to the parent's
    // depth. An empty container closes on its own line, as {} or [].
    stack.pop_back();
    if (!empty)
        newline();
    out += bracket;
    // Closing the top-level container ends the document with a newline.
    if (stack.empty())
        out += '\n';
}

JsonWriter& JsonWriter::endObject()
{
    close(Scope::Object, '}');
    return *this;
}

JsonWriter& JsonWriter::endArray()
{
    close(Scope::Array, ']');
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    beforeValue();
    out += quote(text);
    return *this;
}

JsonWriter& JsonWriter::value(const char* text)
{
    return text == nullptr ? null() : value(std::string_view(text));
}

JsonWriter& JsonWriter::value(int64_t number)
{
    beforeValue();
    out += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t number)
{
    beforeValue();
    out += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag)
{
    beforeValue();
    out += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    out += "null";
    return *this;
}
