/*
 * These tests drive the block device calls against plain files, character devices and loop
 * devices, checking return values, log text and the bytes left behind. Two ways of holding a
 * device are covered: mmc_open keeps one descriptor in the shared mmc_fd until mmc_release, while
 * the global_ calls leave the descriptor with the caller. Writes and discards need that open
 * first. Discard progress arrives through a plain callback and is collected in a shared list,
 * which a test clears before the calls whose reports it compares.
 */
#include "engine/writers/mmc.h"

#include "engine/tables/gpt.h"
#include "engine/tables/part.h"
#include "engine/writers/fs_write.h"
#include "tests/engine/engine_support.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <utility>

using namespace testsupport;
using namespace enginetest;

namespace
{
// The arguments of one progress callback, comparable by value so that a whole run of reports is
// checked with a single EXPECT_EQ, order included.
struct DiscardReport {
    std::string name;
    int count, index, finished, percent;
    bool operator==(const DiscardReport &o) const
    {
        return name == o.name && count == o.count && index == o.index && finished == o.finished && percent == o.percent;
    }
};
// Global because the callback takes no context argument. Reports pile up across calls, so clear it
// before a discard whose reports are compared.
std::vector<DiscardReport> discard_reports;
void record_discard(const char *name, int count, int index, int finished, int percent)
{
    discard_reports.push_back({name, count, index, finished, percent});
}

// Sets the discard step for one scope. The destructor also runs when a failed ASSERT returns
// early, so a small step does not reach later tests.
struct DiscardStep {
    explicit DiscardStep(int64_t bytes) { mmc_set_discard_step(bytes); }
    ~DiscardStep() { mmc_set_discard_step(0); }
};

// Builds the expected sequence: one unfinished report for each percent, then a closing one with
// finished 1 and percent 0. The name, count and index must match the "lf", 3, 2 that the tests
// pass to mmc_discard.
std::vector<DiscardReport> progress_then_finish(std::vector<int> percents)
{
    std::vector<DiscardReport> out;
    for (int p : percents)
        out.push_back({"lf", 3, 2, 0, p});
    out.push_back({"lf", 3, 2, 1, 0});
    return out;
}
} // namespace

TEST(Mmc, OpenReleaseKeepsNoDescriptorAndTakesFdZero)
{
    TempDir t;
    write_file(t / "a", std::string(4096, 'a'));
    write_file(t / "b", std::string(4096, 'b'));

    mmc_release(); // nothing open: nothing happens, also twice
    mmc_release();
    EXPECT_EQ(mmc_fd, -1);

    // Counted after the releases above, so any difference later comes from the opens below.
    const int baseline = open_fd_count();
    int fa = mmc_open((t / "a").c_str());
    ASSERT_GE(fa, 0);
    EXPECT_EQ(mmc_fd, fa);
    int fb = mmc_open((t / "b").c_str()); // the first descriptor is given up
    ASSERT_GE(fb, 0);
    EXPECT_EQ(mmc_fd, fb);
    EXPECT_EQ(open_fd_count(), baseline + 1);
    mmc_release();
    EXPECT_EQ(mmc_fd, -1);
    EXPECT_EQ(open_fd_count(), baseline);

    // Descriptor 0 is a descriptor like any other.
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    // POSIX open returns the lowest free descriptor, so closing 0 makes the next open return 0. A
    // release that took only positive numbers for open ones would leak it.
    close(0);
    EXPECT_EQ(mmc_open((t / "a").c_str()), 0);
    mmc_release();
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "fd 0 left open";
    EXPECT_EQ(global_mmc_open((t / "b").c_str()), 0);
    global_mmc_release(0);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "fd 0 left open";
    // Puts stdin back, as later tests share this process.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    global_mmc_release(-1); // no descriptor: nothing happens
}

TEST(Mmc, MissingPathsAndFailedOpens)
{
    TempDir t;
    Log log;
    const std::string missing = t / "missing";
    const char *m = missing.c_str();
    char buf[16];
    // The calls run here, in list order, while the array is filled. The log therefore holds all
    // five lines before the first check.
    const std::pair<const char *, int> results[] = {
        {"mmc_open", mmc_open(m)},
        {"mmc_read", mmc_read(m, 0, sizeof buf, buf)},
        {"global_mmc_open", global_mmc_open(m)},
        {"global_mmc_read", global_mmc_read(m, 0, sizeof buf, buf)},
        {"file_test", file_test(m)},
    };
    for (const auto &[what, ret] : results)
        EXPECT_EQ(ret, -ENOENT) << what;
    EXPECT_EQ(mmc_fd, -1);
    std::string line = "cannot access file (" + missing + ").\n";
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += line;
    EXPECT_EQ(log.text(), expected);

    EXPECT_EQ(file_test(nullptr), -2);
    EXPECT_EQ(file_test(t.path().c_str()), 0);

    // A directory exists but cannot be opened for writing.
    Log again;
    // A failed open gives plain -1 with errno in the log only, unlike a missing path, which gives
    // -ENOENT.
    EXPECT_EQ(mmc_open(t.path().c_str()), -1);
    EXPECT_EQ(mmc_fd, -1);
    EXPECT_EQ(global_mmc_open(t.path().c_str()), -1);
    line = "cannot open file (" + t.path() + "), errno=" + std::to_string(EISDIR) + "\n";
    EXPECT_EQ(again.text(), line + line);
}

TEST(Mmc, WriteAndReadAtOffsets)
{
    TempDir t;
    const std::string f = t / "dev";
    write_file(f, std::string(65536, '.'));
    char hello[] = "hello";
    char back[8] = {};

    EXPECT_EQ(mmc_write(f.c_str(), 0, 5, hello), -1); // nothing open
    ASSERT_GE(mmc_open(f.c_str()), 0);
    EXPECT_EQ(mmc_write(f.c_str(), 60000, 5, hello), 5);
    EXPECT_EQ(mmc_read(f.c_str(), 60000, 5, back), 5);
    EXPECT_STREQ(back, "hello");
    // The file has 65536 bytes, so 65536 - 65534 = 2 remain.
    EXPECT_EQ(mmc_read(f.c_str(), 65534, 5, back), 2); // short at the end, as the kernel says

    Log log;
    EXPECT_EQ(mmc_write(f.c_str(), -1, 5, hello), -1);
    EXPECT_EQ(log.text(), "cannot seek file (" + f + ", -1), errno=" + std::to_string(EINVAL) + "\n");
    EXPECT_EQ(mmc_read(f.c_str(), -1, 5, back), -1);
    mmc_release();

    int fd = global_mmc_open(f.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(global_mmc_write(fd, f.c_str(), 100, 5, hello), 5);
    global_mmc_blkfls_buf(fd); // a regular file has no buffer cache to drop: logged only
    global_mmc_release(fd);
    EXPECT_EQ(read_file(f).substr(100, 5), "hello");
    EXPECT_TRUE(log.has("\t\tmmc_blkfls_buf failed\n"));
}

TEST(Mmc, CapacityOfFilesAndCharacterDevices)
{
    TempDir t;
    write_file(t / "img", std::string(1000000, 'x'));
    int blk = -1, ss = 777;
    // Counted in whole 512-byte sectors, rounded down: 1000000 / 512 = 1953.125 gives 1953.
    EXPECT_EQ(get_disk_capacity((t / "img").c_str(), &blk, &ss), 1953);
    EXPECT_EQ(blk, 0);
    EXPECT_EQ(ss, 777); // not written for a non-device
    // Reset so that the 0 expected below must come from this call and not from the one before.
    blk = -1;
    EXPECT_EQ(get_disk_capacity("/dev/null", &blk, nullptr), 0);
    EXPECT_EQ(blk, 0);
    Log log;
    EXPECT_EQ(get_disk_capacity((t / "none").c_str(), &blk, &ss), -1);
    EXPECT_EQ(log.text(), "Fail, open " + (t / "none") + "\n");
}

TEST(Mmc, DiscardOfAFileFailsAndStillFinishes)
{
    TempDir t;
    write_file(t / "img", std::string(512 * 1024, 'x'));
    DiscardStep step(128 * 1024);
    ASSERT_GE(mmc_open((t / "img").c_str()), 0);
    Log log;
    discard_reports.clear();
    // The first argument names no file made here: the discard acts on the descriptor opened above.
    int ret = mmc_discard("unused", 0, 300 * 1024, "lf", 3, 2, record_discard);
    EXPECT_LT(ret, 0);
    // The first step fails, so no percent was made, and the discard ends
    // there: no later request can hide the failure.
    EXPECT_EQ(discard_reports, progress_then_finish({}));
    const std::string failed = "\t\t[lf] ioctl BLKDISCARD failed, start: 0,  len: 307200 \n";
    const std::string text = log.text();
    ASSERT_NE(text.find(failed), std::string::npos);
    // Searching again from one past the first match proves that the failure was logged once.
    EXPECT_EQ(text.find(failed, text.find(failed) + 1), std::string::npos);
    EXPECT_TRUE(log.has("\t\t[lf] mmc_discard finish, ret=-1, start: 0,  len: 307200 \n"));
    EXPECT_EQ(mmc_rrpart("unused"), -1);
    mmc_release();
    EXPECT_EQ(read_file(t / "img"), std::string(512 * 1024, 'x'));
}

TEST(Mmc, LoopDevicesAt512And4096ByteSectors)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (int sector : {512, 4096}) {
        SCOPED_TRACE("sector size " + std::to_string(sector));
        TempDir t;
        const long long size = 4 * 1024 * 1024;
        const std::string content = pattern_bytes(size, sector);
        write_file(t / "backing", content);
        VELLIX_LOOP_OR_SKIP(loop, t / "backing", size, sector);
        const char *node = loop->node().c_str();

        std::string out;
        ASSERT_EQ(sh(tool("blockdev") + " --getsize64 --getss " + shq(loop->node()), &out), 0);
        long long bytes = 0;
        int ss = 0;
        ASSERT_EQ(sscanf(out.c_str(), "%lld %d", &bytes, &ss), 2);
        int blk = -1, got_ss = 0;
        // The unit stays 512 bytes whatever the device's own sector size: 4 MiB gives 8192 in both
        // rounds.
        EXPECT_EQ(get_disk_capacity(node, &blk, &got_ss), bytes / 512);
        EXPECT_EQ(blk, 1);
        EXPECT_EQ(got_ss, ss);
        EXPECT_EQ(ss, sector);

        DiscardStep step(128 * 1024);
        ASSERT_GE(mmc_open(node), 0);
        // The percents fit steps done over whole steps: 300 / 128 gives 2, hence 0/2, 1/2 and 2/2.
        // The ranges do not overlap, and starts and lengths are multiples of 4096 to suit the
        // larger sector size.
        const struct {
            int64_t start, len;
            std::vector<int> percents;
        } cases[] = {
            {64 * 1024, 300 * 1024, {0, 50, 100}}, // 128 + 128 + 44 KiB
            {1024 * 1024, 128 * 1024, {0}},        // one step: no 100
            {2 * 1024 * 1024, 0, {}},              // nothing issued
            {3 * 1024 * 1024, 100 * 1024, {}},     // shorter than a step: one request
        };
        for (const auto &c : cases) {
            discard_reports.clear();
            EXPECT_EQ(mmc_discard(node, c.start, c.len, "lf", 3, 2, record_discard), 0) << c.start;
            EXPECT_EQ(discard_reports, progress_then_finish(c.percents)) << c.start;
        }
        EXPECT_EQ(mmc_discard(node, 0, 0, "lf", 3, 2, nullptr), 0); // a null callback is not called
        EXPECT_EQ(mmc_rrpart(node), 0);
        mmc_release();

        // The discarded ranges read as zeros; everything around them is kept.
        std::string now(size, '\0');
        // Reading needs no prior mmc_open: the descriptor was released just above.
        ASSERT_EQ(mmc_read(node, 0, size, now.data()), size);
        std::string expected = content;
        for (const auto &c : cases)
            expected.replace(c.start, c.len, c.len, '\0');
        EXPECT_TRUE(now == expected);
    }
}

// Writes that only the page cache took: the release is where a flash that
// cannot keep them says so, for the table writer's writes as for an image
// writer's, and for the caller-held descriptor too. The same writes on a
// device with room release cleanly.
TEST(Mmc, ReleaseReportsWritesTheFlashCouldNotKeep)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir t;
    write_file(t / "small.img", pattern_bytes(1000, 7)); // unaligned: written through the page cache
    const long long size = 8 * MiB;
    const mbr_part parts[] = {{2048, 4096}};
    const struct {
        const char *what;
        std::function<int(const char *)> write; // not negative when the page cache took it
    } cases[] = {
        {"MBR table",
         [&](const char *node) { return disk_part_table_make(node, size / 512, 512, parts, 1, mmc_write); }},
        {"GPT table",
         [&](const char *node) { return gpt_part_table_make(node, size / 512, 512, nullptr, 0, mmc_write); }},
        {"image",
         [&](const char *node) {
             FILE *f = fopen((t / "small.img").c_str(), "rb");
             const int ret = write_image(node, 4096, 1000, f, 1000, "small.img", "p", 1, 1);
             fclose(f);
             return ret;
         }},
        {"caller-held descriptor",
         [&](const char *node) {
             // Opens its own descriptor, so the loop below must not call mmc_open for this case. A
             // short write becomes -1000, which matches neither expected result.
             const int fd = global_mmc_open(node);
             const int put = global_mmc_write(fd, node, 4096, 1000, pattern_bytes(1000, 8).data());
             const int released = global_mmc_release(fd);
             return put == 1000 ? released : -1000;
         }},
    };
    std::optional<LoopDevice> roomy = LoopDevice::attach(t / "roomy", size, 512, nullptr);
    ASSERT_TRUE(roomy);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Attached anew for each case, so one case's failed writes cannot affect the next; the
        // roomy device is shared.
        VELLIX_FULL_LOOP_OR_SKIP(full, size);
        const bool ownDescriptor = std::string(c.what) == "caller-held descriptor";
        for (const std::string &node : {roomy->node(), full->node()}) {
            const bool cannotKeep = node == full->node();
            if (ownDescriptor) {
                EXPECT_EQ(c.write(node.c_str()), cannotKeep ? -EIO : 0) << node;
                continue;
            }
            ASSERT_GE(mmc_open(node.c_str()), 0);
            // The write must succeed even on the full device, since the page cache takes it. The
            // error appears only when the pages go out to the device, so the release has to report
            // it.
            ASSERT_GE(c.write(node.c_str()), 0) << node;
            EXPECT_EQ(mmc_release(), cannotKeep ? -EIO : 0) << node;
            // The descriptor is given up even when the release returns an error.
            EXPECT_EQ(mmc_fd, -1);
        }
    }
}
