/*
 * Exercises the aStream layer over Script, a fake transport whose get, put, write and delete
 * procedures play out queued bytes and result codes and record what they receive. ScriptStream
 * ties one stream's lifetime to one test. Reads must keep bytes in the stream's ring buffer across
 * aErrNotReady, and the ring grows as needed. Writes choose between put and block write. Further
 * tests cover record and zero-terminated text reads and writes, Flush, Destroy and file-backed
 * streams. drain and the ring counters show what a stream still holds after each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "TempDir.h"
#include "aStream.h"

namespace {

// A transport that plays a script: each step hands out one byte or answers one result code.
struct Script {
    // One scripted answer: a result code, plus the byte handed out when that code is aErrNone.
    struct Step {
        aErr result;
        uint8_t byte;
    };
    std::deque<Step> steps;
    // Returned once the queue is empty, to every later get; the default aErrEOF is what lets drain
    // stop.
    aErr whenEmpty = aErrEOF;
    // Counts every get, answers from whenEmpty included, so a test can tell whether a read was
    // served from the ring alone.
    int getCalls = 0;

    std::string putBytes;
    int putCalls = 0;
    aErr putResult = aErrNone;
    // Once putCalls reaches this value, each put is still counted but fails with putResult and
    // keeps no byte: with 2, two bytes are stored and the third put fails.
    int failPutAfter = -1;  // put fails from this call on (-1: never)

    // One string per block write, so one five-byte write can be told from five single-byte ones.
    std::vector<std::string> writes;
    aErr writeResult = aErrNone;

    int deleteCalls = 0;
    aErr deleteResult = aErrNone;

    Script& bytes(const std::string& text)
    {
        for (char c : text)
            steps.push_back({aErrNone, static_cast<uint8_t>(c)});
        return *this;
    }
    // A step that yields no byte; the one get that returns it consumes it, so the next get moves
    // on to the following bytes.
    Script& then(aErr result)
    {
        steps.push_back({result, 0});
        return *this;
    }

    static aErr get(uint8_t* out, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        ++s->getCalls;
        if (s->steps.empty())
            return s->whenEmpty;
        const Step step = s->steps.front();
        s->steps.pop_front();
        // *out is written only for aErrNone, so failing steps leave the caller's byte alone.
        if (step.result == aErrNone)
            *out = step.byte;
        return step.result;
    }
    static aErr put(const uint8_t* byte, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        if (s->failPutAfter >= 0 && s->putCalls >= s->failPutAfter) {
            ++s->putCalls;
            return s->putResult;
        }
        ++s->putCalls;
        s->putBytes.push_back(static_cast<char>(*byte));
        return aErrNone;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        // The block is recorded even when writeResult is a failure.
        s->writes.emplace_back(reinterpret_cast<const char*>(data), length);
        return s->writeResult;
    }
    static aErr destroy(void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        ++s->deleteCalls;
        return s->deleteResult;
    }
};

// Owns a stream over a script for the length of one test.
class ScriptStream {
public:
    // A false flag passes a null procedure, so the stream lacks that ability; delete is always
    // passed. The script must outlive the wrapper, because the destructor's aStream_Destroy calls
    // Script::destroy on it.
    explicit ScriptStream(Script& script, bool get = true, bool put = true, bool write = true)
        : stream_(aStream_Create(get ? Script::get : nullptr, put ? Script::put : nullptr,
                                 write ? Script::write : nullptr, Script::destroy, &script))
    {}
    ~ScriptStream()
    {
        // Skips destruction when aStream_Create gave back null.
        if (stream_ != nullptr)
            aStream_Destroy(&stream_);
    }
    aStream* get() const { return stream_; }

private:
    aStream* stream_;
};

std::string text(const uint8_t* data, size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Everything the stream still yields until it stops delivering bytes.
std::string drain(aStream* stream)
{
    // Reads one byte at a time, so each byte comes from the ring or from one get; it stops at the
    // first result other than aErrNone, which with the default whenEmpty is aErrEOF once the
    // script is spent.
    std::string rest;
    uint8_t byte = 0;
    while (aStream_Read(stream, &byte, 1) == aErrNone)
        rest.push_back(static_cast<char>(byte));
    return rest;
}

TEST(StreamRead, NotReadyKeepsTheBytesForTheNextRead)
{
    Script script;
    script.bytes("abc").then(aErrNotReady);
    ScriptStream s(script);
    uint8_t buffer[5];
    memset(buffer, '.', sizeof buffer);
    // Three bytes arrive, then aErrNotReady. The read fails as a whole, and the three bytes wait
    // in the ring instead of being copied out.
    EXPECT_EQ(aStream_Read(s.get(), buffer, 5), aErrNotReady);
    EXPECT_EQ(text(buffer, 5), ".....") << "caller's buffer untouched";
    const int callsBefore = script.getCalls;
    EXPECT_EQ(aStream_Read(s.get(), buffer, 3), aErrNone);
    EXPECT_EQ(text(buffer, 3), "abc");
    // An unchanged getCalls shows the three bytes came from the ring without another get.
    EXPECT_EQ(script.getCalls, callsBefore) << "served from the ring";
}

TEST(StreamRead, CompletesWhenTheRestArrives)
{
    Script script;
    script.bytes("abc").then(aErrNotReady).then(aErrNotReady).bytes("de");
    ScriptStream s(script);
    uint8_t buffer[5];
    // Each aErrNotReady step is used up by one read, so the second read stops too while "abc"
    // stays in the ring; the third gets "de" and completes all five.
    EXPECT_EQ(aStream_Read(s.get(), buffer, 5), aErrNotReady);
    EXPECT_EQ(aStream_Read(s.get(), buffer, 5), aErrNotReady);
    EXPECT_EQ(aStream_Read(s.get(), buffer, 5), aErrNone);
    EXPECT_EQ(text(buffer, 5), "abcde");
}

TEST(StreamRead, EndAndFailureOfTheSource)
{
    struct Case {
        const char* name;
        aErr stop;
        aErr expected;
        const char* buffer;  // caller's buffer afterwards
        const char* rest;    // what a later read still gets
    } cases[] = {
        {"end copies what arrived", aErrEOF, aErrEOF, "ab..", "xy"},
        {"failure drops what was taken", aErrIO, aErrIO, "....", "xy"},
        {"other codes pass through", aErrConnection, aErrConnection, "....", "xy"},
    };
    // Only aErrEOF copies the bytes taken so far ("ab") into the buffer. Other stop codes are
    // returned as they are, and the taken bytes are lost, since drain finds just "xy". The stop
    // step is always consumed, so the later read reaches "xy".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.bytes("ab").then(c.stop).bytes("xy");
        ScriptStream s(script);
        uint8_t buffer[4];
        memset(buffer, '.', sizeof buffer);
        EXPECT_EQ(aStream_Read(s.get(), buffer, 4), c.expected);
        EXPECT_EQ(text(buffer, 4), c.buffer);
        EXPECT_EQ(drain(s.get()), c.rest);
    }
}

TEST(StreamRead, RefusesBadArguments)
{
    Script script;
    ScriptStream s(script);
    ScriptStream writeOnly(script, false, true, true);
    uint8_t buffer[2];
    // A zero-filled aStream given only a get procedure lacks what aStream_Create sets up, and
    // reading it must fail as a parameter error.
    aStream forged;
    memset(&forged, 0, sizeof forged);
    forged.getProc = Script::get;
    forged.procRef = &script;

    EXPECT_EQ(aStream_Read(nullptr, buffer, 1), aErrParam);
    EXPECT_EQ(aStream_Read(s.get(), nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Read(&forged, buffer, 1), aErrParam) << "no marker";
    EXPECT_EQ(aStream_Read(writeOnly.get(), buffer, 1), aErrMode);
    EXPECT_EQ(aStream_Read(s.get(), buffer, 0), aErrNone);
    // Neither the refused calls nor the zero-length read reached the script.
    EXPECT_EQ(script.getCalls, 0);
}

TEST(StreamRing, GrowsBy512AndKeepsOrder)
{
    std::string input;
    for (int i = 0; i < 600; ++i)
        input.push_back(static_cast<char>('A' + i % 26));
    Script script;
    script.bytes(input).then(aErrNotReady);
    ScriptStream s(script);
    std::vector<uint8_t> buffer(601);
    // 600 bytes then aErrNotReady. The ring must hold all 600, and growing in steps of 512 gives
    // 1024, since one step holds only 512.
    ASSERT_EQ(aStream_Read(s.get(), buffer.data(), 601), aErrNotReady);
    EXPECT_EQ(s.get()->bufferedCount, 600u);
    EXPECT_EQ(s.get()->bufferSize, 1024u);
    const int callsBefore = script.getCalls;
    ASSERT_EQ(aStream_Read(s.get(), buffer.data(), 600), aErrNone);
    EXPECT_EQ(text(buffer.data(), 600), input);
    // The whole 600-byte read is served from the ring and empties it.
    EXPECT_EQ(script.getCalls, callsBefore);
    EXPECT_EQ(s.get()->bufferedCount, 0u);
}

TEST(StreamRing, StartsAt512)
{
    Script script;
    script.bytes("xyz").then(aErrNotReady);
    ScriptStream s(script);
    // The ring is allocated only when a read has bytes to keep.
    EXPECT_EQ(s.get()->buffer, nullptr) << "no ring before a byte is given back";
    uint8_t buffer[4];
    ASSERT_EQ(aStream_Read(s.get(), buffer, 4), aErrNotReady);
    EXPECT_EQ(s.get()->bufferSize, 512u);
    EXPECT_EQ(s.get()->bufferedCount, 3u);
}

// Reads of varying sizes against a source that pauses at varying places: the ring wraps and
// grows many times, and the bytes must come out exactly as they went in.
TEST(StreamRing, WrapsAndGrowsWithoutLosingOrReorderingBytes)
{
    Script script;
    std::string input;
    // A fixed seed makes the piece lengths, bytes and read sizes the same on every run.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int chunk = 0; chunk < 200; ++chunk) {
        std::string piece;
        // Pieces of 1 to 700 bytes, each followed by aErrNotReady, so reads stop at varying
        // points.
        const unsigned length = next() % 700 + 1;
        for (unsigned i = 0; i < length; ++i)
            piece.push_back(static_cast<char>(next() & 0xFF));
        input += piece;
        script.bytes(piece).then(aErrNotReady);
    }
    // Once the script is spent, reads answer aErrNotReady instead of aErrEOF. The loop ends only
    // when every byte has arrived or the attempt limit is hit.
    script.whenEmpty = aErrNotReady;
    ScriptStream s(script);
    std::string output;
    std::vector<uint8_t> buffer(1100);
    for (int attempt = 0; attempt < 100000 && output.size() < input.size(); ++attempt) {
        const size_t left = input.size() - output.size();
        // Read sizes of 1 to 1100, never more than is still owed, since asking past the end could
        // only return aErrNotReady.
        const size_t want = std::min<size_t>(next() % 1100 + 1, left);
        const aErr result = aStream_Read(s.get(), buffer.data(), want);
        if (result == aErrNone)
            output.append(reinterpret_cast<const char*>(buffer.data()), want);
        else
            ASSERT_EQ(result, aErrNotReady);
        // The ring never fills completely. Before it exists, bufferSize is 0, and taking the max
        // with 1 then requires bufferedCount to be 0.
        ASSERT_LT(s.get()->bufferedCount, std::max<size_t>(s.get()->bufferSize, 1));
    }
    ASSERT_EQ(output.size(), input.size());
    const auto mismatch = std::mismatch(output.begin(), output.end(), input.begin());
    EXPECT_TRUE(mismatch.first == output.end()) << "first difference at byte " << (mismatch.first - output.begin());
    // One step cannot hold reads of up to 1100 bytes gathered across pauses, so the ring must have
    // grown.
    EXPECT_GT(s.get()->bufferSize, size_t{aSTREAM_RING_STEP}) << "the ring had to grow";
}

TEST(StreamWrite, ChoosesBetweenPutAndWrite)
{
    struct Case {
        const char* name;
        bool put, write;
        size_t length;
        int putCalls;
        size_t writeCalls;
        aErr expected;
    } cases[] = {
        {"one byte, both: put", true, true, 1, 1, 0, aErrNone},
        {"two bytes, both: write", true, true, 2, 0, 1, aErrNone},
        {"many bytes, put only", true, false, 5, 5, 0, aErrNone},
        {"one byte, write only", false, true, 1, 0, 1, aErrNone},
        {"nothing to write", true, true, 0, 0, 0, aErrNone},
        {"neither procedure", false, false, 3, 0, 0, aErrMode},
    };
    const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
    // A single byte goes through put when both procedures exist, and longer data through write.
    // Put alone is called once per byte, and write alone also takes a single byte. Zero length
    // calls nothing and succeeds; with neither procedure the result is aErrMode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        ScriptStream s(script, true, c.put, c.write);
        EXPECT_EQ(aStream_Write(s.get(), data, c.length), c.expected);
        EXPECT_EQ(script.putCalls, c.putCalls);
        ASSERT_EQ(script.writes.size(), c.writeCalls);
        if (c.writeCalls == 1) {
            EXPECT_EQ(script.writes[0], text(data, c.length));
        }
        if (c.putCalls > 0) {
            EXPECT_EQ(script.putBytes, text(data, c.length));
        }
    }
}

TEST(StreamWrite, StopsAtTheFirstFailedPut)
{
    Script script;
    script.failPutAfter = 2;
    script.putResult = aErrWrite;
    ScriptStream s(script, true, true, false);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(aStream_Write(s.get(), data, 5), aErrWrite);
    // With failPutAfter 2, the first two puts store bytes 1 and 2 and the third fails. Write stops
    // there, so putCalls is 3, not 5.
    EXPECT_EQ(script.putCalls, 3);
    EXPECT_EQ(script.putBytes.size(), 2u);

    Script blockFails;
    blockFails.writeResult = aErrIO;
    ScriptStream b(blockFails);
    // A block write failure is passed back unchanged.
    EXPECT_EQ(aStream_Write(b.get(), data, 5), aErrIO);
}

TEST(StreamWrite, RefusesBadArguments)
{
    Script script;
    ScriptStream s(script);
    const uint8_t byte = 1;
    EXPECT_EQ(aStream_Write(nullptr, &byte, 1), aErrParam);
    EXPECT_EQ(aStream_Write(s.get(), nullptr, 1), aErrParam);
}

struct RecordCase {
    const char* name;
    std::string input;
    aErr stop;  // what the source answers after the input
    std::string separator;
    size_t maxSize;
    aErr expected;
    std::string record;
    std::string rest;
};

TEST(StreamRecord, ReadsUpToTheSeparatorOrTheSizeLimit)
{
    // "ab\r\ncd" with "\r\n" yields "ab" and leaves "cd", so the separator is consumed but not
    // stored. With maxSize 4, "abcdefg" gives "abcd" and leaves "efg" unread. Bytes before an end
    // still make a record, but an end with nothing read returns aErrEOF. A transport failure loses
    // the bytes taken.
    const RecordCase cases[] = {
        {"two-byte separator", "ab\r\ncd", aErrEOF, "\r\n", 16, aErrNone, "ab", "cd"},
        {"size limit without separator", "abcdefg", aErrEOF, "\r\n", 4, aErrNone, "abcd", "efg"},
        {"separator interrupted by a stored byte", "a\rb\n", aErrEOF, "\r\n", 16, aErrNone, "ab", ""},
        {"source ends after stored bytes", "abc", aErrEOF, "\n", 16, aErrNone, "abc", ""},
        {"source ends at once", "", aErrEOF, "\n", 16, aErrEOF, "", ""},
        {"empty record", "\nxy", aErrEOF, "\n", 16, aErrNone, "", "xy"},
        {"separator at the size limit", "abcd\n", aErrEOF, "\n", 4, aErrNone, "abcd", "\n"},
        {"transport failure", "ab", aErrIO, "\n", 16, aErrIO, "", ""},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.bytes(c.input).then(c.stop);
        ScriptStream s(script);
        // Four spare bytes filled with '.' show whether anything was stored past maxSize.
        std::vector<uint8_t> record(c.maxSize + 4, '.');
        // 999 is a sentinel that every failed call must leave as it is.
        size_t length = 999;
        EXPECT_EQ(aStream_ReadRecord(s.get(), record.data(), &length, c.maxSize,
                                     reinterpret_cast<const uint8_t*>(c.separator.data()), c.separator.size()),
                  c.expected);
        if (c.expected == aErrNone) {
            EXPECT_EQ(text(record.data(), length), c.record);
            EXPECT_EQ(record[c.maxSize], '.') << "nothing stored past maxSize";
        } else {
            EXPECT_EQ(length, 999u) << "length untouched on failure";
        }
        EXPECT_EQ(drain(s.get()), c.rest);
    }
}

TEST(StreamRecord, NotReadyMidSeparatorLosesNothing)
{
    Script script;
    script.bytes("ab\r").then(aErrNotReady).bytes("\ncd");
    ScriptStream s(script);
    const uint8_t separator[] = {'\r', '\n'};
    uint8_t record[16];
    size_t length = 0;
    // "ab\r" is taken, then aErrNotReady: all three bytes, partial separator included, go back to
    // the ring.
    EXPECT_EQ(aStream_ReadRecord(s.get(), record, &length, sizeof record, separator, 2), aErrNotReady);
    EXPECT_EQ(s.get()->bufferedCount, 3u) << "the separator byte is kept too";
    // The second call replays the ring, gets "\n" from the script and completes the separator.
    ASSERT_EQ(aStream_ReadRecord(s.get(), record, &length, sizeof record, separator, 2), aErrNone);
    EXPECT_EQ(text(record, length), "ab");
    EXPECT_EQ(drain(s.get()), "cd");
}

TEST(StreamRecord, RefusesBadArguments)
{
    Script script;
    script.bytes("abc");
    ScriptStream s(script);
    ScriptStream writeOnly(script, false, true, true);
    uint8_t record[8];
    const uint8_t separator = '\n';
    size_t length = 0;
    EXPECT_EQ(aStream_ReadRecord(nullptr, record, &length, 8, &separator, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.get(), nullptr, &length, 8, &separator, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.get(), record, &length, 8, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.get(), record, &length, 8, &separator, 0), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.get(), record, &length, 0, &separator, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(writeOnly.get(), record, &length, 8, &separator, 1), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(s.get(), record, nullptr, 8, &separator, 1), aErrNone) << "length is optional";
    // Only the call with a null length passes the checks; it takes "abc" plus one more get that
    // answers aErrEOF, four calls in all.
    EXPECT_EQ(script.getCalls, 4);
}

TEST(StreamRecord, WriteAppendsTheSeparator)
{
    Script script;
    ScriptStream s(script, true, true, false);
    const uint8_t record[] = {'a', 'b'};
    const uint8_t separator[] = {'\r', '\n'};
    EXPECT_EQ(aStream_WriteRecord(s.get(), record, 2, separator, 2), aErrNone);
    // An empty record still writes the separator.
    EXPECT_EQ(aStream_WriteRecord(s.get(), record, 0, separator, 2), aErrNone);
    EXPECT_EQ(script.putBytes, "ab\r\n\r\n");
    EXPECT_EQ(aStream_WriteRecord(s.get(), nullptr, 2, separator, 2), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(s.get(), record, 2, nullptr, 2), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(s.get(), record, 2, separator, 0), aErrParam);
    // The refused calls put nothing.
    EXPECT_EQ(script.putBytes, "ab\r\n\r\n");
}

TEST(StreamCString, ReadsZeroTerminatedTextWithinTheBuffer)
{
    struct Case {
        const char* name;
        std::string input;
        size_t size;
        aErr expected;
        const char* textRead;
        std::string rest;
    } cases[] = {
        {"whole text", std::string("hello\0world", 11), 16, aErrNone, "hello", "world"},
        {"cut to size - 1", std::string("abcdef\0", 7), 4, aErrNone, "abc", std::string("def\0", 4)},
        {"empty text", std::string("\0x", 2), 4, aErrNone, "", "x"},
        {"text ends with the source", "abc", 8, aErrNone, "abc", ""},
        {"one-byte buffer cannot hold text", "abc", 1, aErrParam, "", "abc"},
        {"no buffer size", "abc", 0, aErrParam, "", "abc"},
    };
    // The zero terminator is consumed with the text, so "world" remains. At most size - 1
    // characters are read: size 4 takes "abc" and leaves "def\0". The end of the source also ends
    // the text. Sizes 0 and 1 leave no room and are refused before anything is read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.bytes(c.input);
        ScriptStream s(script);
        char buffer[16];
        memset(buffer, '.', sizeof buffer);
        EXPECT_EQ(aStream_ReadCString(s.get(), buffer, c.size), c.expected);
        if (c.expected == aErrNone) {
            EXPECT_STREQ(buffer, c.textRead);
        }
        EXPECT_EQ(drain(s.get()), c.rest);
    }
}

TEST(StreamCString, RecordsUseTheSeparatorText)
{
    Script script;
    script.bytes("key=value\r\nnext\r\n");
    ScriptStream s(script);
    char buffer[32];
    ASSERT_EQ(aStream_ReadCStringRecord(s.get(), buffer, sizeof buffer, "\r\n"), aErrNone);
    EXPECT_STREQ(buffer, "key=value");
    ASSERT_EQ(aStream_ReadCStringRecord(s.get(), buffer, sizeof buffer, "\r\n"), aErrNone);
    EXPECT_STREQ(buffer, "next");
    // The source is spent, so the third record read ends with aErrEOF.
    EXPECT_EQ(aStream_ReadCStringRecord(s.get(), buffer, sizeof buffer, "\r\n"), aErrEOF);
    EXPECT_EQ(aStream_ReadCStringRecord(s.get(), buffer, sizeof buffer, ""), aErrParam);
    EXPECT_EQ(aStream_ReadCStringRecord(s.get(), buffer, sizeof buffer, nullptr), aErrParam);
}

TEST(StreamCString, WritesCarryTheirTerminatingZero)
{
    Script script;
    ScriptStream s(script, true, true, false);
    EXPECT_EQ(aStream_WriteCString(s.get(), "hi"), aErrNone);
    EXPECT_EQ(aStream_WriteCString(s.get(), ""), aErrNone);
    EXPECT_EQ(aStream_WriteCStringRecord(s.get(), "abc", "\r\n"), aErrNone);
    // Each text is followed by its zero: "hi" gives 3 bytes, "" gives 1, and "abc" with "\r\n"
    // gives "abc\r\n" and a zero, 10 bytes in all.
    EXPECT_EQ(script.putBytes, std::string("hi\0\0abc\r\n\0", 10));
    EXPECT_EQ(aStream_WriteCString(s.get(), nullptr), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(s.get(), nullptr, "\n"), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(s.get(), "x", nullptr), aErrParam);
}

TEST(StreamFlush, CopiesUntilTheSourceStops)
{
    struct Case {
        const char* name;
        aErr stop;
        int failPutAfter;
        aErr expected;
        std::string copied;
    } cases[] = {
        {"end of source", aErrEOF, -1, aErrNone, "abc"},
        {"source failure", aErrIO, -1, aErrIO, "abc"},
        {"source not ready", aErrNotReady, -1, aErrNotReady, "abc"},
        {"put failure", aErrEOF, 1, aErrWrite, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script source;
        source.bytes("abc").then(c.stop);
        Script sink;
        sink.failPutAfter = c.failPutAfter;
        sink.putResult = aErrWrite;
        ScriptStream from(source);
        // The sink has only put, so every copied byte goes through put.
        ScriptStream to(sink, false, true, false);
        // Flush reads the source until it stops and puts each byte into the sink. aErrEOF counts
        // as success, and other stop codes are returned. A failed put returns its code after only
        // "a" was copied.
        EXPECT_EQ(aStream_Flush(from.get(), to.get()), c.expected);
        EXPECT_EQ(sink.putBytes, c.copied);
    }
}

TEST(StreamFlush, IgnoresTheRingAndChecksModes)
{
    Script source;
    source.bytes("ab").then(aErrNotReady).bytes("cd");
    Script sink;
    ScriptStream from(source);
    ScriptStream to(sink, false, true, false);
    uint8_t buffer[3];
    ASSERT_EQ(aStream_Read(from.get(), buffer, 3), aErrNotReady);  // "ab" now in the ring
    // Flush reads only through the source's get, so "ab" stays in the ring and only "cd" reaches
    // the sink; the spent source then answers aErrEOF, which counts as success.
    EXPECT_EQ(aStream_Flush(from.get(), to.get()), aErrNone);
    EXPECT_EQ(sink.putBytes, "cd");

    // These wrappers share the scripts above, each lacking only the procedure Flush needs from it.
    ScriptStream cannotRead(source, false, true, true);
    ScriptStream cannotWrite(sink, true, false, false);
    EXPECT_EQ(aStream_Flush(cannotRead.get(), to.get()), aErrMode);
    EXPECT_EQ(aStream_Flush(from.get(), cannotWrite.get()), aErrMode);
    EXPECT_EQ(aStream_Flush(nullptr, to.get()), aErrParam);
    EXPECT_EQ(aStream_Flush(from.get(), nullptr), aErrParam);
}

TEST(StreamDestroy, CallsDeleteOnceAndClearsTheHandle)
{
    const aErr deleteResults[] = {aErrNone, aErrIO};
    for (aErr deleteResult : deleteResults) {
        Script script;
        script.deleteResult = deleteResult;
        script.bytes("a").then(aErrNotReady);
        aStream* stream = aStream_Create(Script::get, nullptr, nullptr, Script::destroy, &script);
        ASSERT_NE(stream, nullptr);
        uint8_t buffer[2];
        ASSERT_EQ(aStream_Read(stream, buffer, 2), aErrNotReady);  // ring allocated
        // Destroy returns the delete procedure's own result and clears the handle even when that
        // result is a failure.
        EXPECT_EQ(aStream_Destroy(&stream), deleteResult);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(script.deleteCalls, 1);
        // A cleared handle is refused without calling delete again.
        EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
        EXPECT_EQ(script.deleteCalls, 1);
    }
    // A stream with no procedures at all can still be created and destroyed.
    aStream* bare = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(aStream_Destroy(&bare), aErrNone);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
}

TEST(StreamFile, WrittenBytesReadBackInOrder)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("bytes.bin");
    std::string expected;
    // A pattern of i*31 cut to eight bits, 3000 bytes long so it spans the three writes below.
    for (int i = 0; i < 3000; ++i)
        expected.push_back(static_cast<char>(i * 31));

    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_NE(out, nullptr);
    const auto* data = reinterpret_cast<const uint8_t*>(expected.data());
    EXPECT_EQ(aStream_Write(out, data, 1), aErrNone);         // put
    EXPECT_EQ(aStream_Write(out, data + 1, 1999), aErrNone);  // block write
    EXPECT_EQ(aStream_Write(out, data + 2000, 1000), aErrNone);
    uint8_t byte = 0;
    // A file output stream cannot be read, so Read answers aErrMode.
    EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode) << "output streams cannot be read";
    EXPECT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Write(in, data, 2), aErrMode) << "input streams cannot be written";
    std::vector<uint8_t> back(expected.size());
    // All 3000 bytes come back in one read, and the next read finds the end.
    ASSERT_EQ(aStream_Read(in, back.data(), back.size()), aErrNone);
    EXPECT_EQ(text(back.data(), back.size()), expected);
    EXPECT_EQ(aStream_Read(in, &byte, 1), aErrEOF);
    EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST(StreamFile, FailuresLeaveTheVariableAlone)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A sentinel that is never dereferenced; it shows whether a failed create wrote to the
    // variable.
    aStream* const marker = reinterpret_cast<aStream*>(0x1);
    const struct {
        const char* name;
        bool output;
        std::string path;
        bool nullPath;
    } cases[] = {
        {"missing input file", false, dir.file("missing"), false},
        {"output into a missing directory", true, dir.file("no/such/file"), false},
        {"null input path", false, "", true},
        {"null output path", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aStream* stream = marker;
        const char* path = c.nullPath ? nullptr : c.path.c_str();
        const aErr result = c.output ? aStream_CreateFileOutput(path, &stream) : aStream_CreateFileInput(path, &stream);
        // Every failure, a null path included, is reported as aErrResource.
        EXPECT_EQ(result, aErrResource);
        EXPECT_EQ(stream, marker);
    }
    // A null place for the result is also reported as aErrResource.
    EXPECT_EQ(aStream_CreateFileOutput(dir.file("x").c_str(), nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(dir.file("x").c_str(), nullptr), aErrResource);
}

}  // namespace
