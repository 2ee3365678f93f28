// Cancelling an installation: the thread stops at the writer's next chunk,
// releases the device and ends without an error or finish event.
#include "tests/engine/engine_support.h"
#include "tests/engine/install/sdupdate_support.h"

#include <QThread>

using namespace sdtest;
using enginetest::ChunkSize;
// Cancels an install thread at two moments and checks what it leaves behind. One run writes to a
// loop device until a progress event shows an image partly written; it is then cancelled from the
// test's thread and must end soon with its device closed. The other is cancelled before it starts,
// and the device's checksum must stay the same.
TEST(SDUpdateCancel, CancelDuringALargeWriteEndsTheRunQuietly)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 512 * MiB, 512);
    InstallSet set;
    set.node("mmcblk2", loop->node());
    // Two images of 240 MiB of holes: cheap to read, long enough to write
    // in 256 KiB chunks that the cancel lands inside them.
    for (const char *name : {"big1.img", "big2.img"}) {
        set.file(name, "");
        ASSERT_EQ(truncate(set.path(name).c_str(), 240 * MiB), 0);
    }
    // Each image fills its partition exactly, and the two are adjacent: 0x100000 + 0xf000000 =
    // 0xf100000. The second ends at 481 MiB, inside the 512 MiB disk.
    set.file("partmap.txt", "flash=mmc,0:a:raw:0x100000,0xf000000:big1.img;\n"
                            "flash=mmc,0:b:raw:0xf100000,0xf000000:big2.img;\n");
    ChunkSize chunk(256 * 1024);

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    thread.start();
    QElapsedTimer clock;
    clock.start();
    bool writing = false;
    // A run that ends early or hangs leaves this loop too, and the assertion below then reports
    // it.
    while (!writing && clock.elapsed() < 60000 && !thread.isFinished()) {
        sink.deliver();
        for (const Event &e : sink.events)
            writing = writing || (e.type == 1100 && e.percent > 0 && e.percent < 100);
        if (!writing)
            QThread::usleep(200);
    }
    ASSERT_TRUE(writing) << "the write never reported progress";
    // A running thread must ignore new devices; the same call after the wait must take effect.
    thread.updateDeviceChanged(target(4, "sdx"), target(5, "sdy"));
    EXPECT_EQ(thread.bootDevice.devName, "mmcblk2") << "devices changed while running";
    thread.requestCancel();
    QElapsedTimer stop;
    stop.start();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_LT(stop.elapsed(), 5000) << "the thread took long to stop";
    // The thread has ended, so this also collects the last events it posted.
    sink.deliver();

    for (const Event &e : sink.events) {
        EXPECT_FALSE(e.type == 1100 && e.isError) << e.message.toStdString();
        EXPECT_NE(e.type, 1111);
    }
    const std::vector<std::string> steps = summary(sink.events);
    ASSERT_FALSE(steps.empty());
    EXPECT_NE(steps.back().find(" bad-percent"), std::string::npos) << "the last step was not cut short";
    EXPECT_EQ(mmc_fd, -1) << "the device was left open";

    thread.updateDeviceChanged(target(4, "sdx"), target(5, "sdy"));
    EXPECT_EQ(thread.bootDevice.devName, "sdx");
    EXPECT_EQ(thread.systemDevice.devName, "sdy");
}

TEST(SDUpdateCancel, CancelBeforeTheStartWritesNothing)
{
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", pattern_bytes(MiB, 51));
    const std::string before = md5_of(device);
    set.file("a.img", std::string(4096, 'a'));
    set.file("partmap.txt", "flash=mmc,0:a:raw:0x10000,0x10000:a.img;\n");

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    // The request must outlast the start of the run: otherwise a.img would land at 64 KiB and
    // change the checksum.
    thread.requestCancel();
    ASSERT_TRUE(run_to_end(thread, sink));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(md5_of(device), before);
}
