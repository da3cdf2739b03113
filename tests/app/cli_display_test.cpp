// Console display: which stream each message reaches, and the bar, spinner
// and erase sequences drawn on a terminal (a pseudo-terminal here) but never
// into a pipe or file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileText.h"
#include "CLI_Display.h"

namespace {

// Collects what arrives on fd. It waits up to firstWaitMs for the first chunk and then 200 ms for
// each later one. It stops on a timeout, a poll error, a wake-up without readable data, or end of
// file, so it returns once the writer has been quiet for 200 ms.
std::string readAll(int fd, int firstWaitMs)
{
    std::string out;
    int wait = firstWaitMs;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0)
            break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
        wait = 200;
    }
    return out;
}

// Points file descriptor `target` (1 or 2) somewhere else for the life of
// the object.
class Redirect {
public:
    // saved holds a duplicate of the stream's own descriptor so restore() can put it back.
    // Flushing all stdio buffers first sends text written earlier to the old destination rather
    // than the new one.
    Redirect(int target, int replacement) : target(target), saved(dup(target))
    {
        fflush(nullptr);
        dup2(replacement, target);
    }
    ~Redirect() { restore(); }
    void restore()
    {
        // saved becomes -1 after the first restore, so later calls, including the destructor's, do
        // nothing.
        if (saved < 0)
            return;
        fflush(nullptr);
        dup2(saved, target);
        close(saved);
        saved = -1;
    }

private:
    int target;
    int saved;
};

// Standard output on a raw pseudo-terminal; text() returns what reached it.
// A reader drains the terminal all along, so a flood of output is seen in
// full instead of blocking the writer.
class PtyStdout {
public:
    // Raw mode turns off echo and output processing, so a "\n" is not turned into "\r\n" and
    // text() sees exactly the bytes the display wrote.
    PtyStdout()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        redirect = std::make_unique<Redirect>(1, slave);
        // The reader keeps the terminal drained while the test writes. received is read elsewhere
        // only after finish() has joined this thread.
        reader = std::thread([this] {
            while (!stop.load())
                received += readAll(master, 20);
        });
    }
    ~PtyStdout()
    {
        finish();
        redirect.reset();
        close(slave);
        close(master);
    }
    // Output is restored first so nothing more reaches the terminal. Then the reader is stopped,
    // and whatever is still queued is drained with a first wait of up to one second.
    std::string text()
    {
        redirect->restore();
        finish();
        return received + readAll(master, 1000);
    }

private:
    void finish()
    {
        stop.store(true);
        if (reader.joinable())
            reader.join();
    }

    int master = -1;
    int slave = -1;
    std::unique_ptr<Redirect> redirect;
    std::atomic<bool> stop{false};
    std::string received;
    std::thread reader;
};

// A stream (1 or 2) captured into a temporary file.
class FileCapture {
public:
    // Members are initialised in declaration order, so file exists before redirect takes its
    // descriptor.
    explicit FileCapture(int target) : file(tmpfile()), redirect(target, fileno(file)) {}
    ~FileCapture() { fclose(file); }
    std::string text()
    {
        // Restoring flushes and detaches the stream before the file is read back, so the text is
        // complete.
        redirect.restore();
        return readFileText(file);
    }

private:
    FILE* file;
    Redirect redirect;
};

// Carriage return, 88 blanks, carriage return: what the display writes whenever it clears its
// line.
const std::string kErase = "\r" + std::string(88, ' ') + "\r";

TEST(CliDisplayMessages, LevelsChooseTheStream)
{
    struct Case {
        int level;
        bool toStderr;
    };
    // Level 1 is expected on standard error, and levels 0 and 7 on standard output, each followed
    // by one newline.
    const Case cases[] = {{0, false}, {1, true}, {7, false}};
    for (const Case& c : cases) {
        CLI_Display display;
        FileCapture out(1);
        FileCapture err(2);
        display.message(static_cast<UpdaterDisplayInterface::Level>(c.level), "line %d of %s", 3, "text");
        std::string outText = out.text();
        std::string errText = err.text();
        EXPECT_EQ(c.toStderr ? "" : "line 3 of text\n", outText) << c.level;
        EXPECT_EQ(c.toStderr ? "line 3 of text\n" : "", errText) << c.level;
    }
}

TEST(CliDisplayMessages, LongTextIsCutTo2047Characters)
{
    CLI_Display display;
    std::string longText(3000, 'x');
    FileCapture out(1);
    display.message(UpdaterDisplayInterface::MSG_INFO, "%s", longText.c_str());
    // 3000 characters in, 2047 out, plus the newline the display adds.
    EXPECT_EQ(std::string(2047, 'x') + "\n", out.text());
}

TEST(CliDisplayMessages, MutedDisplayPrintsNoMessagesButStillDraws)
{
    CLI_Display display;
    display.mute_messages(true);
    {
        FileCapture err(2);
        PtyStdout pty;
        display.message(UpdaterDisplayInterface::MSG_INFO, "hidden");
        display.message(UpdaterDisplayInterface::MSG_ERROR, "hidden");
        display.display_progress(false);
        // Muting silences messages at every level, but hiding the bar still writes the erase
        // sequence.
        EXPECT_EQ(kErase, pty.text());
        EXPECT_EQ("", err.text());
    }
    display.mute_messages(false);
    FileCapture out(1);
    display.message(UpdaterDisplayInterface::MSG_INFO, "shown");
    EXPECT_EQ("shown\n", out.text());
}

TEST(CliDisplayDrawing, NothingIsDrawnIntoAFile)
{
    CLI_Display display;
    FileCapture out(1);
    // On a file every drawing call leaves no bytes, while a message that follows is still written.
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_progress(1.0, "Label");
    display.update_spinner(true, "Downloading");
    display.update_spinner(true, nullptr);
    display.update_spinner(false, "Downloading");
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::MSG_INFO, "still printed");
    EXPECT_EQ("still printed\n", out.text());
}

TEST(CliDisplayDrawing, NothingIsDrawnIntoAPipe)
{
    CLI_Display display;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    {
        // The redirect ends with this block, before the write end is closed, so no writer remains
        // and readAll cannot wait on the pipe.
        Redirect redirect(1, fds[1]);
        display.update_progress(0.25, nullptr);
        display.update_spinner(true, nullptr);
        display.display_progress(false);
    }
    close(fds[1]);
    EXPECT_EQ("", readAll(fds[0], 100));
    close(fds[0]);
}

// Expected bar text, for example bar(34, 34, " 50") is "[" plus 34 "=", ">", 34 blanks and "] (
// 50% ) ".
std::string bar(int equals, int spaces, const char* percent)
{
    return "[" + std::string(equals, '=') + ">" + std::string(spaces, ' ') + "] (" + percent + "% ) ";
}

TEST(CliDisplayDrawing, ProgressBarOnTerminal)
{
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    };
    // With a label the bar is 69 - strlen(label) - 4 wide; at 100 % the
    // space field is one wider than the bar leaves.
    const Case cases[] = {
        {0.0, nullptr, "\r" + bar(0, 68, "  0")},
        {0.5, nullptr, "\r" + bar(34, 34, " 50")},
        {0.999, nullptr, "\r" + bar(68, 0, " 99")},
        {1.0, nullptr, "\r" + bar(69, 1, "100")},
        {0.5, "Downloading", "\r (Downloading) " + bar(27, 26, " 50")},
        {1.0, "Downloading", "\r (Downloading) " + bar(54, 1, "100")},
        {260.0 / 1004.0, nullptr, "\r" + bar(17, 51, " 25")},
        // Out-of-range fractions are held to the bar's ends.
        {-0.5, nullptr, "\r" + bar(0, 68, "  0")},
        {1.5, nullptr, "\r" + bar(69, 1, "100")},
    };
    // The rows fit equals = fraction × width rounded down and spaces = width − equals − 1, with
    // width 69 unlabelled. For example, 0.999 × 69 = 68.93 gives 68 and 0, and 260/1004 × 69 ≈
    // 17.9 gives 17 and 51. With "Downloading", width is 69 − 11 − 4 = 54, so 0.5 gives 27 and 26.
    // The percentage is rounded down too (0.999 shows 99).
    CLI_Display display;
    for (const Case& c : cases) {
        PtyStdout pty;
        // One display serves every row, and no two consecutive rows expect the same text, so each
        // row is drawn even though repeats are skipped.
        display.update_progress(c.fraction, c.label);
        EXPECT_EQ(c.expected, pty.text()) << c.fraction << " " << (c.label ? c.label : "");
    }
}

TEST(CliDisplayDrawing, BarIsRedrawnOnlyWhenItsTextChanges)
{
    CLI_Display display;
    {
        PtyStdout pty;
        // 40,000 pieces of a 1 MiB image: one redraw per visible step.
        for (int piece = 0; piece <= 40000; ++piece)
            display.update_progress(piece / 40000.0, "Firmware");
        // Each labelled draw starts with "\r (", so counting that marker counts redraws across the
        // 40,001 calls.
        std::string text = pty.text();
        size_t draws = 0;
        for (size_t at = text.find("\r ("); at != std::string::npos; at = text.find("\r (", at + 1))
            ++draws;
        // 61 bar widths and 101 percentages, many changing together.
        EXPECT_LE(draws, 162u);
        EXPECT_GE(draws, 101u);
        // Well under the output a redraw per call would give, so unchanged bars are skipped.
        EXPECT_LE(text.size(), 16384u);
        EXPECT_NE(std::string::npos, text.find("\r (Firmware) ["));
        EXPECT_NE(std::string::npos, text.find("(100% ) "));
    }
    {
        CLI_Display fresh;
        PtyStdout pty;
        fresh.update_progress(0.5, nullptr);
        fresh.update_progress(0.5, nullptr);
        // The second identical call writes nothing.
        EXPECT_EQ("\r" + bar(34, 34, " 50"), pty.text());
    }
    {
        // A message moves the cursor to a fresh line: the same bar is drawn again.
        CLI_Display fresh;
        PtyStdout pty;
        fresh.update_progress(0.5, nullptr);
        fresh.info_message("Block 2");
        fresh.update_progress(0.5, nullptr);
        // The message is written straight after the bar without an erase. The bar drawn next
        // matches the previous one, yet it appears again.
        EXPECT_EQ("\r" + bar(34, 34, " 50") + "Block 2\n" + "\r" + bar(34, 34, " 50"), pty.text());
    }
}

TEST(CliDisplayDrawing, EraseOnlyWhenHiding)
{
    CLI_Display display;
    PtyStdout pty;
    display.display_progress(true);
    display.display_progress(false);
    display.update_spinner(false, "Verifying Update");
    // Two erases: showing the bar writes nothing, while hiding it and stopping the spinner each
    // clear the line.
    EXPECT_EQ(kErase + kErase, pty.text());
}

// Eight frames: the dots grow from one to five and shrink back to two, then the cycle repeats.
const std::vector<std::string> kFrames = {".", "..", "...", "....", ".....", "....", "...", ".."};

// Calls update_spinner count times, taking the displays in turn. It then splits the terminal text
// into frames of head, dots and six blanks followed by "\r".
std::vector<std::string> drawFrames(std::vector<CLI_Display*> displays, int count, const char* label)
{
    PtyStdout pty;
    for (int i = 0; i < count; ++i)
        displays[static_cast<size_t>(i) % displays.size()]->update_spinner(true, label);
    std::string text = pty.text();
    std::string head = label ? std::string("\r (") + label + ") " : std::string("\r ");
    std::string tail = "      \r";
    std::vector<std::string> frames;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, head.size(), head) != 0)
            break;
        size_t end = text.find(tail, pos + head.size());
        if (end == std::string::npos)
            break;
        frames.push_back(text.substr(pos + head.size(), end - pos - head.size()));
        pos = end + tail.size();
    }
    // Parsing stops at the first piece that does not fit the pattern, so any leftover output fails
    // here.
    EXPECT_EQ(text.size(), pos) << "unparsed spinner output";
    return frames;
}

TEST(CliDisplayDrawing, SpinnerCyclesThroughEightFramesSharedByAllDisplays)
{
    CLI_Display first;
    CLI_Display second;
    // The two displays alternate through 16 calls, two full cycles. A single unbroken sequence
    // shows they advance one shared counter.
    std::vector<std::string> frames = drawFrames({&first, &second}, 16, "Downloading");
    ASSERT_EQ(16u, frames.size());
    // The counter is process-wide: accept any starting frame, then the cycle.
    bool matched = false;
    // Tries each of the eight starting frames until one fits every captured frame.
    for (size_t offset = 0; offset < kFrames.size() && !matched; ++offset) {
        matched = true;
        for (size_t i = 0; i < frames.size(); ++i)
            matched = matched && frames[i] == kFrames[(offset + i) % kFrames.size()];
    }
    EXPECT_TRUE(matched) << ::testing::PrintToString(frames);
}

TEST(CliDisplayDrawingDeathTest, SpinnerStartsWithOneDotInAFreshProcess)
{
    // With this style the child runs the test binary again, so spinner steps taken by earlier
    // tests in this process are not counted.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test from the start, so its counter is fresh.
    EXPECT_EXIT(
        {
            CLI_Display first;
            CLI_Display second;
            std::vector<std::string> frames = drawFrames({&first, &first, &first, &first, &second}, 9, nullptr);
            std::vector<std::string> expected = kFrames;
            expected.push_back(".");
            _exit(frames == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
