/*
 * Checks the system facts that Util reports against inputs the tests control. Kernel release, MAC
 * address and memory come from faked sources, while the IP address is asked of real interfaces in
 * a network namespace made for the test. Failure cases also check return codes, and some that the
 * caller's buffer keeps its content.
 */
#include "board/util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <sched.h>

using namespace testsupport;

TEST(UtilSysinfo, KernelVersion)
{
    const struct {
        const char *release;
        int count;
        // A part that is not wholly a number yields no value: 5.10.160-rockchip.1 gives 5, 10, 1,
        // not 160, and places left over are 0.
        std::vector<int> expected;
        bool at419;
    } cases[] = {
        {"6.1.57", 4, {6, 1, 57, 0}, true},
        {"5.10.160-rockchip.1", 4, {5, 10, 1, 0}, true},
        {"5.10.160-rockchip", 4, {5, 10, 0, 0}, true},
        {"4.19.232", 2, {4, 19}, true},
        {"4.4.194", 4, {4, 4, 194, 0}, false},
        {"3.10..0", 4, {3, 10, 0, 0}, false},
    };
    for (const auto &c : cases) {
        FakeKernelRelease release(c.release);
        // One element more than the call is told of: for count 2, got[2] must still be 77
        // afterwards.
        std::vector<int> got(c.count + 1, 77);
        EXPECT_EQ(Util::getKernelVersion(got.data(), c.count), 0);
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + c.count), c.expected) << c.release;
        EXPECT_EQ(got[c.count], 77) << "wrote past the array";
        // The major number decides first: 6.1 passes although 1 is below 19, 4.4 does not.
        EXPECT_EQ(Util::isKernelVersionAtLeast419(), c.at419) << c.release;
    }
    EXPECT_EQ(Util::getKernelVersion(nullptr, 4), -1);
    FakeKernelRelease unreadable("");
    int v[4] = {9, 9, 9, 9};
    EXPECT_EQ(Util::getKernelVersion(v, 4), -2);
    EXPECT_EQ(v[0], 9);
    EXPECT_FALSE(Util::isKernelVersionAtLeast4());
    EXPECT_FALSE(Util::isKernelVersionAtLeast419());
}

TEST(UtilSysinfo, MacAddressAndMemory)
{
    FakeSysRoot root;
    root.write("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    root.write("/sys/class/net/wlan0/address", "short\n");
    char buf[50] = {0};
    EXPECT_EQ(Util::getMacAddress("eth0", buf, 49), 0);
    EXPECT_STREQ(buf, "aa:bb:cc:dd:ee:ff");
    char other[50] = {0};
    EXPECT_EQ(Util::getMacAddress("wlan0", other, 49), -1);
    char untouched[50] = "keep";
    EXPECT_EQ(Util::getMacAddress("eth9", untouched, 49), -1);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(Util::getMacAddress("eth0", buf, 0), -1);

    root.write("/proc/meminfo", "MemTotal:        2045928 kB\nMemFree:          51200 kB\n");
    // Whole megabytes, rounded down: 2045928 / 1024 is about 1997.98.
    EXPECT_EQ(Util::GetMemInfoMB(), 1997);
    EXPECT_EQ(Util::GetFreeMemMB(), 50);
    EXPECT_EQ(Util::BG_COLOR, QColor(238, 238, 238, 255));
}

TEST(UtilSysinfo, IPAddressInPrivateNetworkNamespace)
{
    VELLIX_REQUIRE_ROOT();
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no private network namespace";
    char buf[50] = {0};
    // The loopback interface up, with its address, still never answers.
    std::string loopback;
    ASSERT_EQ(sh(tool("ip") + " link set lo up && " + tool("ip") + " -4 -o addr show dev lo up", &loopback), 0);
    ASSERT_NE(loopback.find("127.0.0.1"), std::string::npos) << loopback;
    EXPECT_EQ(Util::getIPAddress("lo", buf, 49), -1);
    EXPECT_STREQ(buf, "");
    // The address is set while the link is still down, so only the link state differs between the
    // next two lookups.
    if (sh(tool("ip") + " link add vx0 type veth peer name vx1 2>/dev/null && " + tool("ip") +
           " addr add 198.51.100.2/24 dev vx0") != 0)
        GTEST_SKIP() << "cannot make a veth pair";
    EXPECT_EQ(Util::getIPAddress("vx0", buf, 49), -1); // down
    ASSERT_EQ(sh(tool("ip") + " link set vx0 up"), 0);
    EXPECT_EQ(Util::getIPAddress("vx0", buf, 49), 0);
    EXPECT_STREQ(buf, "198.51.100.2");
    // The host's own eth0, if it has one, stays outside the new namespace.
    EXPECT_EQ(Util::getIPAddress("eth0", buf, 49), -1);
    char small[5] = {0};
    // A short buffer truncates the address and still counts as success; the fifth byte is left for
    // the terminator.
    EXPECT_EQ(Util::getIPAddress("vx0", small, 4), 0);
    EXPECT_STREQ(small, "198.");
}
