// The JSON writer: escaping of every character class, layout, misuse.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "JsonWriter.h"

namespace {

// One row of the quoting table; what is streamed into the failure message to name the row.
struct QuoteCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(JsonWriterQuote, EscapesAndRepairs)
{
    const QuoteCase cases[] = {
        {"plain", "TSAnalog8", "\"TSAnalog8\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
        {"embedded zero", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"slash kept", "/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
        {"valid two-byte", "\xC2\xB5V", "\"\xC2\xB5V\""},
        {"valid three-byte", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        {"valid four-byte", "\xF0\x9F\x94\x8C", "\"\xF0\x9F\x94\x8C\""},
        {"stray continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"latin-1 byte", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
        {"truncated sequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong three-byte", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    // quote is static, so each row is checked without building a document.
    for (const QuoteCase& c : cases)
        EXPECT_EQ(JsonWriter::quote(c.input), c.expected) << c.what;
}

TEST(JsonWriter, NestedDocumentLayout)
{
    JsonWriter w;
    w.beginObject();
    // key and value return the writer, which lets the calls chain.
    w.key("serial_number").value("40F5849A");
    // The largest 32-bit unsigned value must print unsigned, and the int64_t must keep its minus
    // sign.
    w.key("build").value(4294967295u);
    w.key("offset").value(int64_t{-12});
    w.key("ok").value(true);
    w.key("error").null();
    // A null C string is written as JSON null, not as an empty string.
    w.key("none").value(static_cast<const char*>(nullptr));
    // An empty array stays on one line as [], while a non-empty one puts each element on its own
    // line, indented two spaces per nesting level.
    w.key("empty").beginArray().endArray();
    // A key is escaped the same way as a string value.
    w.key("list").beginArray().value(1).beginObject().key("k\"").value("v").endObject().endArray();
    w.endObject();
    // complete() turns true once the outermost container is closed.
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.text(), "{\n"
                        "  \"serial_number\": \"40F5849A\",\n"
                        "  \"build\": 4294967295,\n"
                        "  \"offset\": -12,\n"
                        "  \"ok\": true,\n"
                        "  \"error\": null,\n"
                        "  \"none\": null,\n"
                        "  \"empty\": [],\n"
                        "  \"list\": [\n"
                        "    1,\n"
                        "    {\n"
                        "      \"k\\\"\": \"v\"\n"
                        "    }\n"
                        "  ]\n"
                        "}\n");
}

TEST(JsonWriter, EmptyObjectAndIncompleteDocument)
{
    // A fresh writer is not complete, and neither is one with an object still open.
    JsonWriter w;
    EXPECT_FALSE(w.complete());
    w.beginObject();
    EXPECT_FALSE(w.complete());
    w.endObject();
    EXPECT_TRUE(w.complete());
    // An empty object prints compactly as {} followed by the trailing newline.
    EXPECT_EQ(w.text(), "{}\n");
}

// Each misuse gets a fresh writer, and each one must throw std::logic_error instead of producing
// text.
TEST(JsonWriter, MisuseThrowsInsteadOfWritingBrokenJson)
{
    {
        JsonWriter w;
        w.beginObject();
        EXPECT_THROW(w.value(1), std::logic_error) << "member without key";
    }
    {
        JsonWriter w;
        w.beginArray();
        EXPECT_THROW(w.key("k"), std::logic_error) << "key inside an array";
    }
    {
        JsonWriter w;
        w.beginObject().key("k");
        EXPECT_THROW(w.key("again"), std::logic_error) << "two keys in a row";
        EXPECT_THROW(w.endObject(), std::logic_error) << "close with a dangling key";
    }
    {
        JsonWriter w;
        w.beginObject();
        EXPECT_THROW(w.endArray(), std::logic_error) << "mismatched bracket";
    }
    {
        JsonWriter w;
        // Once the top-level object is closed, the writer accepts neither a second document nor
        // another close.
        w.beginObject().endObject();
        EXPECT_THROW(w.beginObject(), std::logic_error) << "second document";
        EXPECT_THROW(w.endObject(), std::logic_error) << "close past the top";
    }
}

}  // namespace
