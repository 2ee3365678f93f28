#include "board/log2file.h"
#include "board/seams.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <QString>
#include <sstream>
#include <sys/stat.h>
#include <thread>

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
    struct stat st;
    ASSERT_EQ(stat((t / "vellix-gui.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));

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
    LogTo log(t / "no-such-dir/vellix-gui.log");
    log2file("dropped\n"); // returns without effect
    SUCCEED();
}

TEST(Log2File, ConcurrentThreadsKeepLinesWhole)
{
    TempDir t;
    LogTo log(t / "vellix-gui.log");
    const int kLines = 3000;
    auto writer = [&](char tag) {
        std::string body(150, tag);
        for (int i = 0; i < kLines; ++i)
            log2file("%c %05d %s\n", tag, i, body.c_str());
    };
    std::thread a(writer, 'A'), b(writer, 'B');
    a.join();
    b.join();
    std::istringstream in(read_file(t / "vellix-gui.log"));
    std::string line;
    int counts[2] = {0, 0};
    int next[2] = {0, 0};
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 158u) << line;
        int who = line[0] == 'A' ? 0 : 1;
        ASSERT_EQ(line, std::string(1, line[0]) + " " + QString::asprintf("%05d", next[who]).toStdString() + " " +
                            std::string(150, line[0]));
        ++next[who];
        ++counts[who];
    }
    EXPECT_EQ(counts[0], kLines);
    EXPECT_EQ(counts[1], kLines);
}
