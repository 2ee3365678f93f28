#include "board/diskopen.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

// What lies at a target's path is opened without waiting on it, and only a
// disk or what stands in for one is taken, then with blocking I/O: a FIFO
// (also through a link, and for writing with no reader), a character
// device, a socket and a folder are refused at once.
TEST(DiskOpen, OnlyADiskOrItsStandInIsTakenAndNothingWaits)
{
    TempDir t;
    write_file(t / "image", std::string(4096, 'x'));
    ASSERT_EQ(symlink("image", (t / "to-image").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (t / "to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir((t / "folder").c_str(), 0700), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = t / "socket";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    std::string why;
    auto loop = LoopDevice::attach(t / "disk.img", 1 << 20, 512, &why);
    const struct {
        std::string path;
        int flags;
        int result; // 0: opened
    } cases[] = {
        {t / "image", O_RDWR, 0},
        {t / "to-image", O_RDONLY, 0},
        {"/dev/null", O_RDWR, 0}, // the "none" target's node
        {loop ? loop->node() : "", O_RDWR, 0},
        {t / "fifo", O_RDONLY, -ENOTBLK},
        {t / "fifo", O_RDWR, -ENOTBLK},
        {t / "fifo", O_WRONLY, -ENXIO}, // no reader: refused by the kernel already
        {t / "to-fifo", O_RDONLY, -ENOTBLK},
        {"/dev/zero", O_RDONLY, -ENOTBLK},
        {sockPath, O_RDWR, -ENXIO},
        {t / "folder", O_RDONLY, -EISDIR},
        {t / "missing", O_RDONLY, -ENOENT},
    };
    for (const auto &c : cases) {
        if (c.path.empty())
            continue; // no loop device here (not root)
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
        // Only a guard: an open that waits on the FIFO is let go by a peer.
        int err = 0;
        std::future<int> opened = std::async(std::launch::async, [&] {
            const int fd = disk_open(c.path.c_str(), c.flags);
            err = errno;
            return fd;
        });
        const bool returned = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!returned)
            close(open((t / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        const int fd = opened.get();
        ASSERT_TRUE(returned) << "the open waited";
        if (c.result != 0) {
            EXPECT_EQ(fd, c.result) << strerror(-fd);
            EXPECT_EQ(err, -c.result) << "errno";
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(-fd);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    close(sock);
}
