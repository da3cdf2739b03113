// A small streaming JSON writer: builds one document into a string, with
// commas, indentation and string escaping handled here so that listings never
// assemble JSON by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
public:
    // Containers. Inside an object every value is preceded by key().
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text);  // null pointer writes null
    JsonWriter& value(int64_t number);
    JsonWriter& value(uint64_t number);
    JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
    JsonWriter& value(unsigned number) { return value(static_cast<uint64_t>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();

    // The document so far; complete once every container has been closed.
    const std::string& text() const { return out; }
    bool complete() const { return stack.empty() && started; }

    // `text` as a JSON string literal, quotes included. Bytes that are not
    // valid UTF-8 (module names come from devices) become U+FFFD, so the
    // output always parses.
    static std::string quote(std::string_view text);

private:
    enum class Scope { Object, Array };
    struct Level {
        Scope scope;
        bool empty = true;
        bool keyPending = false;
    };
    void beforeValue();
    void newline();
    void close(Scope scope, char bracket);

    std::string out;
    std::vector<Level> stack;
    bool started = false;
};
