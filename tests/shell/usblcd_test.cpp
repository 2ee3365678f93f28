// The USB panel driver and key thread against a recording panel.
#include "board/globals.h"
#include "shell/usblcd.h"
#include "shell/usblcdevent.h"
#include "tests/shell/shell_support.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <clocale>
#include <gtest/gtest.h>
#include <set>
#include <string>

using shelltest::Transfer;

namespace
{

// The key events that reached the window, in order.
std::vector<int> deliveredKeys(shelltest::EventRecorder &window)
{
    std::vector<int> keys;
    window.probe = [&](QEvent *e) {
        if (e->type() == USBLCDKeyEvent::USBLCDKEY_EVENT_TYPE)
            keys.push_back(static_cast<USBLCDKeyEvent *>(e)->key);
    };
    // The key events wait in the queue until this thread runs it; the second call delivers what is
    // still posted to the window.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(&window);
    // The probe refers to the local vector, so it must be gone before the function returns.
    window.probe = nullptr;
    return keys;
}

// Start-up makes 100 echo requests with varying values and then five fixed ones, 105 in total; the
// fixed ones must come in the listed order.
TEST(UsbLcdDriver, StartUpSequence)
{
    shelltest::ScopedPanel scoped;
    ASSERT_EQ(init_usblcd(), 0);
    const std::vector<Transfer> sent = scoped.panel.transfers;
    // Fatal on a mismatch, because the code below indexes the first 100 entries and takes an
    // iterator past them.
    ASSERT_EQ(sent.size(), 105u);
    std::set<int> echoValues;
    for (size_t i = 0; i < 100; ++i) {
        // The value is compared with itself, so this checks the other fields; the set collects the
        // values for the check after the loop.
        EXPECT_EQ(sent[i], (Transfer{0xC0, 0, sent[i].value, 0, 2})) << i;
        echoValues.insert(sent[i].value);
    }
    // Random values may repeat, so 100 of them need not all differ; a constant or a short cycle
    // still fails.
    EXPECT_GT(echoValues.size(), 50u) << "echo values are not random";
    const std::vector<Transfer> rest(sent.begin() + 100, sent.end());
    const std::vector<Transfer> expected = {
        {0xC0, 128, 0, 0, 2},   // firmware version
        {0xC0, 144, 0, 0, 2},   // controllers
        {0xC0, 136, 0, 0, 2},   // keys
        {0x40, 96, 200, 0, 0},  // contrast
        {0x40, 104, 255, 0, 0}, // brightness
    };
    EXPECT_EQ(rest, expected);

    // Display on and clear wait for the first text; releasing drops them.
    release_usblcd();
    EXPECT_FALSE(scoped.panel.isOpen);
    EXPECT_EQ(scoped.panel.transfers.size(), 105u);
}

TEST(UsbLcdDriver, FirstPanelThatOpensIsTheOne)
{
    // An empty failing list lets the opens succeed. The opened list holds the index of each panel
    // tried, failed ones included, which shows where the search stopped.
    struct Case {
        const char *what;
        size_t panels;
        std::vector<bool> failing;
        int result;
        std::vector<size_t> opened;
    };
    const Case cases[] = {
        {"no panel", 0, {}, -1, {}},
        {"first of three opens", 3, {}, 0, {0}},
        {"first fails, second opens, third untouched", 3, {true, false, false}, 0, {0, 1}},
        {"every open fails", 2, {true, true}, -1, {0, 1}},
    };
    for (const Case &c : cases) {
        shelltest::ScopedPanel scoped;
        // The panels share the same two strings, so their index alone tells them apart.
        scoped.panel.panels.assign(c.panels, UsbLcdPanel{"001", "002"});
        scoped.panel.failingOpens = c.failing;
        EXPECT_EQ(init_usblcd(), c.result) << c.what;
        EXPECT_EQ(scoped.panel.opened, c.opened) << c.what;
        // After a failed start the driver stays callable but does nothing: a key query reports no
        // key instead of an error, and a write sends no request.
        if (c.result != 0) {
            EXPECT_TRUE(scoped.panel.transfers.empty()) << c.what;
            EXPECT_EQ(is_key_pressed(), 0) << c.what;
            lcd_write("nothing reaches a closed panel");
            EXPECT_TRUE(scoped.panel.transfers.empty()) << c.what;
        }
    }
}

TEST(UsbLcdDriver, BatchingSendsUpToFourBytesPerRequest)
{
    shelltest::ScopedPanel scoped;
    ASSERT_EQ(init_usblcd(), 0);
    // This empties the panel's record, not the driver's queue, so the waiting start-up commands
    // still show up in the first request below.
    scoped.panel.clear();
    // Three queued start-up commands and one more fill a request.
    lcd_command(LCD_BOTH, 0x80);
    // The request number grows by the byte count less one: four bytes add 3, the final two add 1.
    // The first byte goes in the low half of its field, so "ab" becomes 0x6261. "ef" goes out
    // without waiting for two more bytes.
    lcd_write("abcdef");
    const std::vector<Transfer> expected = {
        {0x40, 56 + 3, 0x010C, 0x8003, 0}, // 0C 01 03 80
        {0x40, 72 + 3, 0x6261, 0x6463, 0}, // a b c d
        {0x40, 72 + 1, 0x6665, 0x6463, 0}, // e f, the rest as it stood
    };
    EXPECT_EQ(scoped.panel.display(), expected);
}

TEST(UsbLcdKeys, OneEventPerPressOnRelease)
{
    struct Case {
        const char *what;
        std::deque<int> readings;
        std::vector<int> events;
    };
    // The readings combine the keys: 1 and 2 for one key, 3 for both. In {2, 3, 3, 0} nothing is
    // sent until the 0 arrives, and then a single event for key 1. A failed read acts like a 0, so
    // it ends a press but cannot begin one.
    const Case cases[] = {
        {"no key", {0, 0, 0}, {}},
        {"key 1 held, then released", {1, 1, 0}, {1}},
        {"key 2, then both, then none: key 1 wins", {2, 3, 3, 0}, {1}},
        {"two presses", {2, 0, 1, 0}, {2, 1}},
        {"a failed read ends a press", {1, -1}, {1}},
        {"failed reads alone are no key", {-1, -1, -1}, {}},
    };
    shelltest::EventRecorder window;
    for (const Case &c : cases) {
        shelltest::ScopedPanel scoped;
        ASSERT_EQ(init_usblcd(), 0);
        scoped.panel.setKeys(c.readings);
        USBLCDKeyThread keys;
        // The thread is not started: calling grabKey once per reading makes the outcome
        // independent of timing.
        for (size_t i = 0; i < c.readings.size(); ++i)
            keys.grabKey();
        EXPECT_EQ(deliveredKeys(window), c.events) << c.what;
    }
}

TEST(UsbLcdKeys, ThreadPollsUntilAskedToStop)
{
    shelltest::EventRecorder window;
    shelltest::ScopedPanel scoped;
    ASSERT_EQ(init_usblcd(), 0);
    scoped.panel.setKeys({0, 0, 2, 2, 0});
    USBLCDKeyThread keys;
    keys.start();
    std::vector<int> seen;
    // Setting the probe after the start loses no event, because posted events are delivered on
    // this thread and it has not run its queue yet.
    window.probe = [&](QEvent *e) {
        if (e->type() == USBLCDKeyEvent::USBLCDKEY_EVENT_TYPE)
            seen.push_back(static_cast<USBLCDKeyEvent *>(e)->key);
    };
    // The long limit is for a slow machine; the wait ends with the first key.
    ASSERT_TRUE(shelltest::waitUntil([&] { return !seen.empty(); }, 60000));
    EXPECT_EQ(seen, std::vector<int>{2});

    QElapsedTimer clock;
    clock.start();
    // stopPolling must return after the thread has ended, and soon: isRunning is checked right
    // after it, with no wait in between.
    keys.stopPolling();
    EXPECT_FALSE(keys.isRunning());
    EXPECT_LT(clock.elapsed(), 500);
    // Polls came every 100 ms or so, not in a busy loop.
    EXPECT_LT(scoped.panel.transfers.size(), 105u + 40u);
    // seen is destroyed before window, so the probe that refers to it is dropped first.
    window.probe = nullptr;
}

TEST(UsbLcdText, StatusLinePadsToTheLongestSoFar)
{
    shelltest::EventRecorder window;
    // Earlier tests of this process printed status lines too.
    USBLCDEvent::resetStatusLineLength();
    testing::internal::CaptureStdout();
    // The second list, when not empty, is printed instead of the first. The flag picks the line
    // end: false gives a carriage return, so the next text draws over this one, true a line feed.
    // After these 10 characters "ab" gets eight blanks and "a,b,c,d,e" one, enough to cover what
    // stood there.
    USBLCDEvent::showTextToUSBLCD({"ignored"}, {"0123456789"}, false);
    USBLCDEvent::showTextToUSBLCD({"ab"}, {}, false);
    USBLCDEvent::showTextToUSBLCD({"a", "b", "c", "d", "e"}, {}, true);
    USBLCDEvent::showTextToUSBLCD({"x"}, {"twelve chars"}, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "0123456789\r"
                   "ab        \r"
                   "a,b,c,d,e \n"
                   "twelve chars\n");
    // Besides printing, each of the four calls posts an event to the window, whatever its flag.
    QCoreApplication::sendPostedEvents(&window);
    EXPECT_EQ(window.types, std::vector<int>(4, 1102));
}

// Image-set titles are not all ASCII; the terminal gets them in the
// encoding of the locale, with "?" for what it cannot write.
TEST(UsbLcdText, StatusLineIsInTheLocalesEncoding)
{
    shelltest::EventRecorder window;
    // A failed assertion must not leave the tests after this one in another locale.
    const auto restore =
        qScopeGuard([saved = std::string(setlocale(LC_CTYPE, nullptr))] { setlocale(LC_CTYPE, saved.c_str()); });
    const QString title = QString::fromUtf8("Debian f\u00fcr B\u00fcro \u65e5\u672c \U0001F600");
    // In the C locale a character becomes one "?", however many code units it has: the emoji, a
    // surrogate pair, gives a single mark.
    const struct {
        const char *locale;
        std::string out;
    } cases[] = {
        {"C.UTF-8", "Debian f\xc3\xbcr B\xc3\xbcro \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\n"},
        {"C", "Debian f?r B?ro ?? ?\n"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr) << c.locale;
        // A longer line remembered from before would add blanks ahead of the line feed.
        USBLCDEvent::resetStatusLineLength();
        testing::internal::CaptureStdout();
        USBLCDEvent::showTextToUSBLCD({QStringLiteral("ignored")}, {title}, true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.locale;
    }
    QCoreApplication::sendPostedEvents(&window);
}

} // namespace
