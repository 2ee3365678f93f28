#include "board/log2file.h"
#include "board/seams.h"
#include "tests/support/support.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <QString>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace
{
struct LogTo {
    explicit LogTo(const std::string &path) { seam_set_log_path(path.c_str()); }
    ~LogTo()
    {
        seam_set_log_path(getenv("TMPDIR") ? (std::string(getenv("TMPDIR")) + "/vellix-gui.log").c_str() : nullptr);
    }
};
} // namespace

TEST(Log2File, AppendsExactlyWhatIsFormatted)
{
    TempDir t;
    LogTo log(t / "vellix-gui.log");
    log2file("write %s: %3d%%", "boot.img", 7);
    log2file("\b\b\b\b%3d%%\n", 100);
    log2file("%s", "");
    EXPECT_EQ(read_file(t / "vellix-gui.log"), "write boot.img:   7%\b\b\b\b100%\n");

    // With no creation mask at all the file is still 0644, never writable
    // by everyone.
    unlink((t / "vellix-gui.log").c_str());
    const mode_t saved = umask(0);
    log2file("mode\n");
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat((t / "vellix-gui.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Removed while running: the next message starts a new file.
    unlink((t / "vellix-gui.log").c_str());
    log2file("again\n");
    EXPECT_EQ(read_file(t / "vellix-gui.log"), "again\n");

    // A long message arrives whole.
    std::string big(20000, 'x');
    log2file("%s\n", big.c_str());
    EXPECT_EQ(read_file(t / "vellix-gui.log"), "again\n" + big + "\n");
}

TEST(Log2File, NeverFollowsALinkAndDropsWhenUnwritable)
{
    TempDir t;
    write_file(t / "victim", "precious");
    sh("ln -s " + shq(t / "victim") + " " + shq(t / "vellix-gui.log"));
    {
        LogTo log(t / "vellix-gui.log");
        log2file("overwrite?\n");
    }
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_EQ(text_of("readlink " + shq(t / "vellix-gui.log")), t / "victim\n");
    const std::string before = tree_of(t.path());
    LogTo log(t / "no-such-dir/vellix-gui.log");
    log2file("dropped\n");
    EXPECT_EQ(tree_of(t.path()), before) << "the message created something";
    EXPECT_EQ(read_file(t / "victim"), "precious");
}

TEST(Log2File, AFifoAtThePathNeitherBlocksNorTakesTheMessage)
{
    TempDir t;
    const std::string fifo = t / "vellix-gui.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LogTo log(fifo);
    // No reader: an open that waits for one would never return.
    auto pending = std::async(std::launch::async, [] { log2file("nobody reads\n"); });
    const bool returned = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A reader now lets a blocked open go on, so the test always ends.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    pending.wait();
    EXPECT_TRUE(returned) << "log2file waited for a reader of the FIFO";
    // With a reader there: nothing reaches it either.
    log2file("somebody reads\n");
    char buf[64];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

TEST(Log2File, ConcurrentThreadsKeepLinesWhole)
{
    // Lines far longer than a stdio buffer, from several threads at once: a
    // buffered stream would write each in pieces that others cut into.
    TempDir t;
    LogTo log(t / "vellix-gui.log");
    const int kThreads = 4, kLines = 150;
    const size_t kBody = 20000;
    auto writer = [&](char tag) {
        const std::string body(kBody, tag);
        for (int i = 0; i < kLines; ++i)
            log2file("%c %05d %s\n", tag, i, body.c_str());
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back(writer, char('A' + n));
    for (std::thread &th : threads)
        th.join();
    std::istringstream in(read_file(t / "vellix-gui.log"));
    std::string line;
    std::vector<int> next(kThreads, 0);
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), kBody + 8) << line.substr(0, 40);
        const int who = line[0] - 'A';
        ASSERT_TRUE(who >= 0 && who < kThreads) << line.substr(0, 40);
        ASSERT_EQ(line, std::string(1, line[0]) + " " + QString::asprintf("%05d", next[who]).toStdString() + " " +
                            std::string(kBody, line[0]));
        ++next[who];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}
