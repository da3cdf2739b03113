// Debug log topics: which lines the mask lets through, and what is written.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "FileText.h"
#include "Log.h"

namespace {

// Each test starts with no topic bits set and with output going to a fresh temporary file.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::DeactivatePackage(0xFFFFFFFF);
        file = tmpfile();
        Log::SetOutput(file);
    }
    void TearDown() override
    {
        // Output is detached before the file is closed, and the mask is cleared so that no topic
        // stays active for later tests.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        fclose(file);
    }
    std::string text() { return readFileText(file); }
    FILE* file = nullptr;
};

struct MaskCase {
    unsigned mask;
    unsigned topic;
    bool written;
};

TEST_F(LogTest, TopicMustShareABitWithTheMask)
{
    // Topic 0 is written under any mask, even 0. Any other topic is written only when it shares at
    // least one bit with the mask, so mask 0x21 lets topic 0x21 through.
    const MaskCase cases[] = {
        {0, 0, true},
        {0, DEBUG_ServerComm, false},
        {0x20, DEBUG_ServerComm, true},
        {0x21, 0x21, true},
        {0x21, DEBUG_Updater, true},
        {0x21, DEBUG_Attributes, false},
        {DEBUG_APP, DEBUG_APP | DEBUG_Updater, true},
        {DEBUG_iMXSerial, DEBUG_iMXSerial, true},
        {0xFFFFFFFF, 0, true},
    };
    for (const MaskCase& c : cases) {
        Log::DeactivatePackage(0xFFFFFFFF);
        Log::ActivatePackage(c.mask);
        // Rewinding and truncating empties the file, so text() sees only this case's line.
        rewind(file);
        ASSERT_EQ(0, ftruncate(fileno(file), 0));
        Log::log(c.topic, "line %u\n", c.topic);
        EXPECT_EQ(c.written ? "line " + std::to_string(c.topic) + "\n" : "", text())
            << "mask " << c.mask << " topic " << c.topic;
    }
}

TEST_F(LogTest, ActivationAccumulatesAndDeactivationClearsOnlyItsBits)
{
    // Activations OR into the mask, so the two calls give 0x21.
    Log::ActivatePackage(0x1);
    Log::ActivatePackage(0x20);
    EXPECT_EQ(0x21u, Log::GetMask());
    Log::DeactivatePackage(0x1);
    EXPECT_EQ(0x20u, Log::GetMask());
    Log::log(DEBUG_Updater, "no\n");
    Log::log(DEBUG_ServerComm, "yes\n");
    EXPECT_EQ("yes\n", text());
}

TEST_F(LogTest, WritesExactlyTheFormattedText)
{
    Log::log(0, "a%sb", "-");
    Log::log(0, "%c", 'z');
    EXPECT_EQ("a-bz", text());
}

TEST_F(LogTest, LongLinesAreCutTo2047Characters)
{
    // 5000 characters in, 2047 expected out.
    std::string longText(5000, 'q');
    Log::log(0, "%s", longText.c_str());
    EXPECT_EQ(std::string(2047, 'q'), text());
}

TEST_F(LogTest, NoOutputStreamWritesNothing)
{
    // With no stream set, the line is dropped rather than held: it does not appear once the file
    // is attached again.
    Log::SetOutput(nullptr);
    Log::log(0, "dropped\n");
    Log::SetOutput(file);
    EXPECT_EQ("", text());
}

}  // namespace
