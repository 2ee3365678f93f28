// The install events: their fixed type numbers, what each posting function
// puts into its event, and the discard callback's translation.
#include "tests/engine/install/sdupdate_support.h"

using namespace sdtest;

// Posts install events through the same functions the install code calls, collects them in a sink
// and compares their fields with literal values. Events must arrive in the order they were posted,
// since each check picks its event by index. The type numbers are also checked on their own, as is
// the callback that turns discard reports into low-format events.
TEST(SDUpdateEvents, PostingFunctionsFillTheirEventsInOrder)
{
    EventSink sink;
    TargetDevice boot = target(1, "mmcblk2");
    boot.model = QStringLiteral("onboard");
    const TargetDevice system = target(4, "sda");

    postProgressMessage(true, QStringLiteral("/set/boot.img"), QStringLiteral("boot"), 42, 5, 3);
    postSpeedMessage(QStringLiteral("/set/boot.img"), QStringLiteral("boot"), 1000, 4000, 12.5);
    postLowFormatMessage(true, 7);
    postErrorMessage(QStringLiteral("Image file x too big."));
    postFinishMessage(boot, system);
    sink.deliver();

    // Fatal on a wrong count, because the indexes below would otherwise run past the end.
    ASSERT_EQ(sink.events.size(), 5u);
    const Event &p = sink.events[0];
    EXPECT_EQ(p.type, 1100);
    EXPECT_TRUE(p.erasing);
    EXPECT_EQ(p.percent, 42);
    EXPECT_EQ(p.image, "/set/boot.img");
    EXPECT_EQ(p.part, "boot");
    EXPECT_EQ(p.count, 5);
    EXPECT_EQ(p.index, 3);
    EXPECT_FALSE(p.isError);
    EXPECT_TRUE(p.message.isEmpty());

    const Event &s = sink.events[1];
    EXPECT_EQ(s.type, 1101);
    EXPECT_EQ(s.done, 1000);
    EXPECT_EQ(s.total, 4000);

    EXPECT_EQ(sink.events[2].type, 1110);
    EXPECT_TRUE(sink.events[2].active);
    EXPECT_EQ(sink.events[2].percent, 7);

    const Event &e = sink.events[3];
    EXPECT_EQ(e.type, 1100);
    // Errors share type 1100 with progress, so only this flag tells them apart; the progress
    // fields stay at zero or empty.
    EXPECT_TRUE(e.isError);
    EXPECT_EQ(e.message, "Image file x too big.");
    EXPECT_EQ(e.percent, 0);
    EXPECT_TRUE(e.image.isEmpty());

    const Event &f = sink.events[4];
    EXPECT_EQ(f.type, 1111);
    EXPECT_EQ(f.boot.devName, "mmcblk2");
    EXPECT_EQ(f.boot.model, "onboard");
    EXPECT_EQ(f.system.type, 4);
    EXPECT_EQ(f.system.devName, "sda");
}

TEST(SDUpdateEvents, TypeNumbersAreFixed)
{
    // Literals on the right make a renumbering fail here. All four lie above QEvent::User (1000),
    // the range Qt leaves to applications.
    EXPECT_EQ(SDUpdateThreadEvent::SDUPDATE_EVENT_TYPE, 1100);
    EXPECT_EQ(SDUpdateThreadSpeedEvent::SDUPDATE_SPEED_EVENT_TYPE, 1101);
    EXPECT_EQ(SDUpdateThreadLowFormatEvent::SDUPDATE_LOWFORMAT_EVENT_TYPE, 1110);
    EXPECT_EQ(SDUpdateFinishThreadEvent::SDUPDATE_FINISH_EVENT_TYPE, 1111);
    EXPECT_EQ(SDUpdateThreadEvent().type(), 1100);
    EXPECT_EQ(SDUpdateFinishThreadEvent().type(), 1111);
}

TEST(SDUpdateEvents, DiscardCallbackPostsActiveUntilTheClosingReport)
{
    EventSink sink;
    lowformat_callback("x", 3, 2, 0, 25);
    // Reaching 100 percent does not end the discard: with a fourth argument of 0 the event stays
    // active.
    lowformat_callback("x", 3, 2, 0, 100);
    lowformat_callback("x", 3, 2, 1, 100);
    sink.deliver();
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_TRUE(sink.events[0].active);
    EXPECT_EQ(sink.events[0].percent, 25);
    EXPECT_TRUE(sink.events[1].active);
    EXPECT_EQ(sink.events[1].percent, 100);
    EXPECT_FALSE(sink.events[2].active);
    // The closing report passes 100, but its event carries 0 together with the cleared active
    // flag.
    EXPECT_EQ(sink.events[2].percent, 0);
}
