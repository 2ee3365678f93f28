// Provisioning against the simulated device: what is read, what is written
// and in which order, the unit sizes, the refusals and the host rescan.
#include "engine/ufs/ufs-rockchip.h"
#include "tests/engine/ufs/ufs_sim.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>

using namespace ufssim;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Log = std::vector<std::string>;

namespace
{
// A UFS host under a fake system root: the bsg node, the scan file of its
// SCSI host and /proc/scsi/scsi.
struct Host {
    // The number appears both in the bsg node's name and in the SCSI host's directory, so a test
    // that passes 3 or 5 also checks that the code under test derives the host from the node. The
    // three files are created empty, which lets a test compare their whole content with what was
    // written to them.
    explicit Host(int number = 0)
        : node("/dev/bsg/ufs-bsg" + std::to_string(number)),
          scan("/sys/class/scsi_host/host" + std::to_string(number) + "/scan")
    {
        root.write(node, "");
        root.write(scan, "");
        root.write("/proc/scsi/scsi", "");
    }
    // An empty string means that no rescan was requested; a successful one leaves "0 - -\n" here.
    std::string scanned() const { return testsupport::read_file(root / scan); }
    std::string removed() const { return testsupport::read_file(root / "/proc/scsi/scsi"); }

    testsupport::FakeSysRoot root;
    std::string node, scan;
};

// What one call of ufs_init() returned and printed. Both streams are kept apart because some
// refusals are reported on stdout and others on stderr.
struct Result {
    int rc;
    std::string out, err;
};

// Runs one provisioning call from start to end with the simulated device in place of SG_IO. The
// device's log is not cleared here, so a second run on the same device appends to the queries of
// the first unless the test empties the log.
Result run(Host &host, Device &dev, int mode)
{
    // The real path below the fake root, which the simulator compares by inode with the descriptor
    // that each query arrives on.
    dev.node = host.root / host.node;
    dev.attach();
    CaptureStdout();
    CaptureStderr();
    const int rc = ufs_init(mode);
    // Braced initializers are evaluated from left to right, so both captures end here in a fixed
    // order, before any expectation below can print.
    Result r{rc, GetCapturedStdout(), GetCapturedStderr()};
    if (dev.last_fd >= 0) {
        // F_GETFD fails with -1 on a closed descriptor, so any other answer means that ufs_init()
        // returned with the node still open.
        EXPECT_EQ(fcntl(dev.last_fd, F_GETFD), -1) << "bsg node left open";
    }
    return r;
}

// The reads that are enough to recognise a provisioned device. 255 is the length the request asks
// for, not the size of the descriptor, because summary() prints the request's length field.
const Log reads_to_state = {"R attr 0x00", "R attr 0x0a", "R desc 0 255"};
// The full read sequence before the first write: the three state reads, then geometry (7),
// configuration (1) and the lock attribute (0x0b). Cases that fail midway expect a prefix of this
// list.
const Log reads_all = {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255", "R desc 1 255", "R attr 0x0b"};

// Takes the first list by value, so the shared constants stay unchanged.
Log concat(Log a, const Log &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns the data of the first descriptor write in the log, even if the device refused it,
// because the simulator logs refused queries too. Without such a write the result is empty, so
// callers check its size before they index into it.
Bytes written_conf(const Device &dev)
{
    for (const Query &q : dev.log)
        if (q.opcode == 2)
            return q.data;
    return {};
}
} // namespace

// Mode 0 ends at the state check when the device is already set up: geometry and configuration are
// not even read, and the SCSI host is not rescanned.
TEST(UfsProvisioning, ModeZeroOnAProvisionedDeviceWritesNothing)
{
    for (bool v31 : {true, false}) {
        SCOPED_TRACE(v31 ? "UFS 3.1" : "UFS 2.1");
        Host host;
        Device dev = v31 ? Device::ufs31(true) : Device::ufs21(true);
        Result r = run(host, dev, 0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(dev.summary(), reads_to_state);
        EXPECT_EQ(r.out, "UFS device stat: 4 LUs, boot LU-1\n");
        EXPECT_EQ(host.scanned(), "");
    }
}

TEST(UfsProvisioning, FreshDeviceGetsConfigurationBootLunClockAndRescan)
{
    // The lengths are the header plus eight unit blocks: 22 + 8 * 26 = 230 and 16 + 8 * 16 = 144.
    // LU0 gets what the other three leave: 32768 - 3 - 3 - 6 = 32756 units for 3.1, and 16384 - 1
    // - 1 - 2 = 16380 for 2.1.
    const struct {
        const char *what;
        std::function<Device(bool)> preset;
        size_t conf_len;
        uint32_t lu0, boot, lu3;
    } cases[] = {
        {"UFS 3.1", Device::ufs31, 230, 32756, 3, 6},
        {"UFS 2.1", Device::ufs21, 144, 16380, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Device dev = c.preset(false);
        Result r = run(host, dev, 0);
        EXPECT_EQ(r.rc, 0);
        // The order matters as much as the content: the configuration that defines the boot units
        // goes first, then the attribute that selects one of them, then the reference clock.
        EXPECT_EQ(dev.summary(),
                  concat(reads_all, {"W desc 1 " + std::to_string(c.conf_len), "W attr 0x00=1", "W attr 0x0a=1"}));
        EXPECT_EQ(host.scanned(), "0 - -\n");
        EXPECT_EQ(r.out, "UFS initialized: 4 LUs, boot LU-1\n");

        // Byte for byte what a provisioned device holds, in the device's
        // own layout: reserved and vendor bytes and units 4 to 7 kept.
        const Bytes conf = written_conf(dev);
        ASSERT_EQ(conf.size(), c.conf_len);
        // The provisioned preset starts from the same filler bytes as the fresh one, so equality
        // also proves that the bytes outside the fields being set were carried over from the
        // descriptor read earlier.
        EXPECT_EQ(conf, c.preset(true).descs[DESC_CONFIG]);
        const uint32_t sizes[] = {c.lu0, c.boot, c.boot, c.lu3};
        for (int n = 0; n < 4; ++n) {
            Unit u = dev.unit(conf, n);
            EXPECT_EQ(u.alloc_units, sizes[n]) << "LU" << n;
            // The field is an exponent: 2^12 = 4096 bytes per block.
            EXPECT_EQ(u.block_size, 12) << "LU" << n;
        }
        // The two boot units must carry different ids, 1 and 2, since the boot attribute written
        // afterwards selects by that id.
        EXPECT_EQ(dev.unit(conf, 1).boot_lun_id, 1);
        EXPECT_EQ(dev.unit(conf, 2).boot_lun_id, 2);

        // Provisioning is idempotent: mode 0 now stops at the state check,
        // mode 1 finds the configuration equal and only rescans.
        dev.log.clear();
        r = run(host, dev, 0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(dev.summary(), reads_to_state);
        dev.log.clear();
        // Emptied so that the rescan line expected below can only come from the mode 1 run and not
        // from the first one.
        testsupport::write_file(host.root / host.scan, "");
        r = run(host, dev, 1);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(dev.summary(), reads_all);
        EXPECT_EQ(host.scanned(), "0 - -\n");
    }
}

// The expected sizes follow from 4 MiB for each boot unit and 8 MiB for LU3, multiplied by the
// factor and rounded up to whole allocation units; LU0 takes the rest.
TEST(UfsProvisioning, UnitSizesFollowTheGeometry)
{
    // Capacity is counted in 512-byte sectors, so 2 * 1024 * 1024 of them make one GiB.
    const uint64_t GiB = 2 * 1024 * 1024; // sectors
    // In the fourth case a unit is 1000 * 3 = 3000 sectors and the device has 1000 of them. A boot
    // unit needs 8192 / 3000, rounded up to 3, LU3 needs 16384 / 3000, rounded up to 6, and LU0
    // keeps 1000 - 12 = 988. In the sixth a unit is 2^32 sectors, so the device has 256 and each
    // small unit still gets one, which leaves 253.
    const struct {
        Geometry geo;
        int rc;
        uint32_t lu0, boot, lu3;
        const char *out;
    } cases[] = {
        {{128 * GiB, 1024, 8, 3, 1024}, 0, 32756, 3, 6, ""},
        {{128 * GiB, 1024, 8, 1, 0}, 0, 32764, 1, 2, ""},
        {{128 * GiB, 1024, 16, 2, 0}, 0, 16380, 1, 2, ""},
        {{3000000, 1000, 3, 1, 0}, 0, 988, 3, 6, ""},        // units that do not divide 4 MiB
        {{1ull << 33, 8192, 1, 1, 0}, 0, 1048572, 1, 2, ""}, // raw capacity beyond 32 bits
        {{1ull << 40, 1u << 31, 2, 1, 0}, 0, 253, 1, 1, ""}, // allocation unit beyond 32 bits
        {{128 * GiB, 1024, 0, 3, 0}, -EINVAL, 0, 0, 0, "Invalid UFS geometry: allocation unit of 0 sectors\n"},
        {{128 * GiB, 0, 8, 3, 0}, -EINVAL, 0, 0, 0, "Invalid UFS geometry: allocation unit of 0 sectors\n"},
        {{8192 * 3, 1024, 8, 1, 0}, -EINVAL, 0, 0, 0, "UFS device too small: 3 units, 4 needed for the boot units\n"},
        {{1ull << 40, 1, 1, 0, 0}, -EINVAL, 0, 0, 0, "UFS device too large: 1099511627776 units\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.geo.raw_capacity << " au " << int(c.geo.au_size) << "x"
                                        << c.geo.segment_size << " F " << int(c.geo.enh1_factor));
        Host host;
        Device dev = Device::ufs31(false);
        dev.set_geometry(c.geo);
        Result r = run(host, dev, 1);
        ASSERT_EQ(r.rc, c.rc);
        if (c.rc) {
            // A geometry that is refused must leave no trace: no write of any kind and no rescan.
            EXPECT_EQ(dev.writes(), 0);
            EXPECT_EQ(host.scanned(), "");
            EXPECT_EQ(r.out, c.out);
            continue;
        }
        // The sizes are read from the bytes that were sent, not from the simulator's state.
        const Bytes conf = written_conf(dev);
        ASSERT_EQ(conf.size(), 230u);
        EXPECT_EQ(dev.unit(conf, 0).alloc_units, c.lu0);
        EXPECT_EQ(dev.unit(conf, 1).alloc_units, c.boot);
        EXPECT_EQ(dev.unit(conf, 2).alloc_units, c.boot);
        EXPECT_EQ(dev.unit(conf, 3).alloc_units, c.lu3);
        // WriteBooster: shared buffer of the geometry's maximum, or the
        // device's own fields when it has none.
        const bool wb = c.geo.wb_max_units != 0;
        EXPECT_EQ(conf[16], wb ? 1 : 0);
        EXPECT_EQ(conf[17], wb ? 1 : 0);
        // Without a maximum in the geometry the old bytes must survive. The fresh preset puts 0x55
        // in byte 18 and leaves the next three at zero, which reads as 0x55000000 in big-endian
        // order.
        EXPECT_EQ(be32(&conf[18]), wb ? c.geo.wb_max_units : 0x55000000u);
    }
}

TEST(UfsProvisioning, AFailedQueryOrBadLayoutStopsBeforeAnyFurtherWrite)
{
    const Log provisioning_writes = {"W desc 1 230", "W attr 0x00=1", "W attr 0x0a=1"};
    // An SG_IO error leaves an empty log because the simulator returns before it records the
    // query. A response code set through the responses map is recorded, so there the failing query
    // is the last entry.
    const struct {
        const char *what;
        std::function<void(Device &)> setup;
        int rc;
        Log log;
        const char *out;
    } cases[] = {
        {"SG_IO fails", [](Device &d) { d.errnos = {EIO}; }, -1, {}, "read bBootLunEn fail. ret = -1\n"},
        {"bBootLunEn unreadable",
         [](Device &d) {
             // The key is opcode and identifier: 3 reads an attribute, 4 writes one, 1 reads a
             // descriptor and 2 writes one. The value goes into the response byte of a reply whose
             // transport succeeded.
             d.responses[{3, 0x00}] = 0xF6;
         },
         -1,
         {"R attr 0x00"},
         "read bBootLunEn fail. ret = -1\n"},
        {"bRefClkFreq unreadable",
         [](Device &d) {
             d.responses[{3, 0x0A}] = 0xF6;
         },
         -1,
         {"R attr 0x00", "R attr 0x0a"},
         "read bRefClkFreq fail. ret = -1\n"},
        {"device descriptor unreadable",
         [](Device &d) {
             d.responses[{1, 0}] = 0xFF;
         },
         -1, reads_to_state, "read device descriptor fail. ret = -1\n"},
        {"geometry unreadable",
         [](Device &d) {
             d.responses[{1, 7}] = 0xFF;
         },
         -1,
         {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255"},
         "read geometry descriptor fail. ret = -1\n"},
        {"configuration unreadable",
         [](Device &d) {
             d.responses[{1, 1}] = 0xFF;
         },
         -1,
         {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255", "R desc 1 255"},
         "read configuration descriptor fail. ret = -1\n"},
        {"configuration of an unofficial length",
         [](Device &d) {
             d.descs[DESC_CONFIG].resize(200);
             // The length byte is changed along with the size, so the descriptor is consistent in
             // itself and only its length of 200 is unexpected.
             d.descs[DESC_CONFIG][0] = 200;
         },
         -2,
         {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255", "R desc 1 255"},
         "read configuration descriptor fail. ret = -2\n"},
        {"unit blocks that do not match the configuration",
         [](Device &d) { d.descs[DESC_DEVICE][0x1B] = 16; },
         -EINVAL,
         {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255", "R desc 1 255"},
         "Unsupported UFS configuration layout: header 22, unit 16, length 230\n"
         "read configuration descriptor fail. ret = -22\n"},
        {"a 3.1 layout announced for a 2.1 configuration",
         [](Device &d) {
             // 144 bytes would be a valid 2.1 configuration, but the device descriptor still
             // announces a header of 22 and units of 26, which add up to 230. The case before it
             // breaks the same sum from the other side: 22 + 8 * 16 = 150.
             d.descs[DESC_CONFIG].resize(144);
             d.descs[DESC_CONFIG][0] = 144;
         },
         -EINVAL,
         {"R attr 0x00", "R attr 0x0a", "R desc 0 255", "R desc 7 255", "R desc 1 255"},
         "Unsupported UFS configuration layout: header 22, unit 26, length 144\n"
         "read configuration descriptor fail. ret = -22\n"},
        {"locked configuration", [](Device &d) { d.attrs[ATTR_CONF_DESCR_LOCK] = 1; }, -1, reads_all,
         "UFS configuration descriptor is locked (bConfigDescrLock 1)\n"},
        {"lock unreadable",
         [](Device &d) {
             d.responses[{3, 0x0B}] = 0xF6;
         },
         -1, reads_all, "read bConfigDescrLock fail. ret = -1\n"},
        {"configuration not written",
         [](Device &d) {
             // The refused write still appears in the log, but the simulator keeps its old
             // configuration.
             d.responses[{2, 1}] = 0xF7;
         },
         -1, concat(reads_all, {"W desc 1 230"}), "write configuration descriptor fail. ret = -1\n"},
        {"bBootLunEn not written",
         [](Device &d) {
             // By this point the new configuration has been accepted, so the failure is reported
             // on a device that is already partly set up; the clock must not be written any more.
             d.responses[{4, 0x00}] = 0xF7;
         },
         -1, concat(reads_all, {"W desc 1 230", "W attr 0x00=1"}), "ufs: set bBootLunEn fail. ret = -1\n"},
        {"bRefClkFreq not written",
         [](Device &d) {
             d.responses[{4, 0x0A}] = 0xF7;
         },
         -1, concat(reads_all, provisioning_writes), "ufs: set bRefClkFreq fail. ret = -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Device dev = Device::ufs31(false);
        c.setup(dev);
        Result r = run(host, dev, 0);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(dev.summary(), c.log);
        EXPECT_EQ(r.out, c.out);
        // No failure on the way may end in a rescan, not even one that comes after the
        // configuration was written.
        EXPECT_EQ(host.scanned(), "");
    }
}

// These cases build the root by hand instead of using Host, which would create a valid node. The
// device is attached all the same, so that a query sent by mistake would be counted.
TEST(UfsProvisioning, NodeProblemsAreReportedBeforeAnyQuery)
{
    // The last case puts a directory where the node should be: it exists, so the access check
    // passes, but opening it for writing gives EISDIR, which is 21.
    const struct {
        const char *what;
        std::function<void(testsupport::FakeSysRoot &)> setup;
        int rc;
        const char *out, *err;
    } cases[] = {
        {"no bsg directory", [](auto &) {}, -ENODEV, "", "Err: Directory cannot be opened!\n"},
        {"no UFS node", [](auto &r) { r.write("/dev/bsg/0:0:0:0", ""); }, -ENODEV, "", ""},
        {"dangling node", [](auto &r) { r.symlink("/nonexistent/ufs", "/dev/bsg/ufs-bsg0"); }, -ENOENT,
         "cannot access device (/dev/bsg/ufs-bsg0).\n", ""},
        {"node that cannot be opened read-write", [](auto &r) { r.mkdir("/dev/bsg/ufs-bsg0"); }, -1,
         "cannot open device (/dev/bsg/ufs-bsg0), errno=21\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeSysRoot root;
        c.setup(root);
        Device dev = Device::ufs31(false);
        dev.attach();
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(ufs_init(0), c.rc);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(dev.sg_io_calls, 0);
    }
}

TEST(UfsProvisioning, FailedRescanKeepsTheConfigurationAndFails)
{
    // The two errors are ENOENT (2) for the missing file and ENOSPC (28), which /dev/full returns
    // for every write. The message has no newline, so the success line follows it directly in the
    // expected text.
    const struct {
        const char *what;
        std::function<void(Host &)> setup;
        const char *out;
    } cases[] = {
        {"no scan file", [](Host &h) { unlink((h.root / h.scan).c_str()); },
         "Failed to open /sys/class/scsi_host/host3/scan, 2UFS initialized: 4 LUs, boot LU-1\n"},
        {"scan file refuses the write", [](Host &h) { h.root.symlink("/dev/full", h.scan); },
         "Failed to write /sys/class/scsi_host/host3/scan, 28UFS initialized: 4 LUs, boot LU-1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A number other than 0 shows in the message that the scan path follows the node's name.
        Host host(3);
        c.setup(host);
        Device dev = Device::ufs31(false);
        Result r = run(host, dev, 0);
        // The call fails although the device is completely provisioned; the two checks below make
        // sure that the result is neither rolled back nor left half done.
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(dev.descs[DESC_CONFIG], Device::ufs31(true).descs[DESC_CONFIG]);
        EXPECT_EQ(dev.attrs[ATTR_BOOT_LUN_EN], 1u);
    }
}

// Mode 2 switches booting off before it touches the configuration. When that first write fails,
// the configuration must stay as it is, as the last case checks.
TEST(UfsProvisioning, ResetRemovesTheUnitsAndClearsTheConfiguration)
{
    // A missing /proc/scsi/scsi is only reported: the reset goes on and returns 0. A null in the
    // removed column means that the file's content is not checked.
    const struct {
        const char *what;
        bool proc_scsi;
        bool boot_lun_fails;
        int rc;
        Log writes;
        const char *removed, *out;
    } cases[] = {
        {"reset",
         true,
         false,
         0,
         {"W attr 0x00=0", "W desc 1 230"},
         "scsi remove-single-device 5 0 0 0\nscsi remove-single-device 5 0 0 1\n"
         "scsi remove-single-device 5 0 0 2\nscsi remove-single-device 5 0 0 3\n",
         "UFS state reset: 0 LUs, boot LU-0\n"},
        {"no /proc/scsi/scsi",
         false,
         false,
         0,
         {"W attr 0x00=0", "W desc 1 230"},
         nullptr,
         "Failed to open /proc/scsi/scsi, 2UFS state reset: 0 LUs, boot LU-0\n"},
        {"bBootLunEn not cleared",
         true,
         true,
         -1,
         {"W attr 0x00=0"},
         nullptr,
         "ufs: clear bBootLunEn fail. ret = -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host(5);
        if (!c.proc_scsi)
            unlink((host.root / "/proc/scsi/scsi").c_str());
        Device dev = Device::ufs31(true);
        if (c.boot_lun_fails)
            dev.responses[{4, 0x00}] = 0xF7;
        // Copied before the run, because a successful write replaces the descriptor in the
        // simulator.
        const Bytes before = dev.descs[DESC_CONFIG];
        Result r = run(host, dev, 2);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(dev.summary(), concat(reads_all, c.writes));
        EXPECT_EQ(r.out, c.out);
        if (c.removed) {
            EXPECT_EQ(host.removed(), c.removed);
        }
        // A reset takes units away, so no rescan is expected even when it succeeds.
        EXPECT_EQ(host.scanned(), "");
        if (c.rc)
            continue;

        const Bytes conf = written_conf(dev);
        ASSERT_EQ(conf.size(), 230u);
        // Starting from the old bytes makes the comparison strict: whatever is not changed below,
        // such as the filler from byte 13 of each unit on, must come back as it was.
        Bytes expected = before;
        expected[3] = 0; // booting off
        // Bytes 16 and 17 are the two flags and 18 to 21 the buffer size.
        for (int i = 16; i < 22; ++i)
            expected[i] = 0; // WriteBooster off
        // Unlike provisioning, the reset covers all eight units, including unit 6, which the
        // preset fills with values of its own.
        for (int n = 0; n < 8; ++n) {
            uint8_t *u = &expected[22 + 26 * n];
            for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12})
                u[i] = 0;
            // The block size is set rather than cleared: unit 6 held 9 and the unused units 0, and
            // all of them must end up with 12.
            u[9] = 12;
        }
        EXPECT_EQ(conf, expected);
    }
}

// Mode 1 always reads everything and rescans; the only thing that depends on the comparison is the
// configuration write. Neither attribute is written again, because both already hold 1.
TEST(UfsProvisioning, ModeOneWritesOnlyWhenAFieldItSetsDiffers)
{
    // The shared size is 1024, stored as 00 00 04 00, so setting byte 21 to 1 makes it 1025 and
    // forces a write. Reserved byte 12 goes from 0xAC to 0 without one, since provisioning does
    // not set that byte.
    const struct {
        const char *what;
        std::function<void(Device &)> drift;
        bool written;
    } cases[] = {
        {"nothing", [](Device &) {}, false},
        {"LU3 size",
         [](Device &d) {
             // Only the size differs from the preset: 5 allocation units instead of 6.
             d.set_unit(3, {1, 0, 0, 3, 5, 1, 12, 2, 0});
         },
         true},
        {"LU0 provisioning type",
         [](Device &d) {
             d.set_unit(0, {1, 0, 0, 0, 32756, 1, 12, 3, 0});
         },
         true},
        {"LU2 context capabilities",
         [](Device &d) {
             // The last value is the context capabilities field, 1 where provisioning wants 0.
             d.set_unit(2, {1, 2, 0, 3, 3, 1, 12, 2, 1});
         },
         true},
        {"shared WriteBooster size", [](Device &d) { d.descs[DESC_CONFIG][21] = 1; }, true},
        {"a reserved header byte", [](Device &d) { d.descs[DESC_CONFIG][12] = 0; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Device dev = Device::ufs31(true);
        c.drift(dev);
        Result r = run(host, dev, 1);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(dev.summary(), c.written ? concat(reads_all, {"W desc 1 230"}) : reads_all);
        EXPECT_EQ(host.scanned(), "0 - -\n");
    }
}

// Units 4 to 7 keep what they hold; LU0 gets only what is left, so the
// configuration never allocates more than the device has.
TEST(UfsProvisioning, TheConfigurationFitsTheDevice)
{
    const uint64_t GiB = 2 * 1024 * 1024; // sectors
    // The geometry gives 32768 units, 12 of which go to LU1 to LU3. In the third case 32757 held
    // units plus 12 come to 32769, just one more than the device has, which is the smallest excess
    // that must be refused.
    const struct {
        const char *what;
        Geometry geo;
        std::vector<std::pair<int, Unit>> units; // held beside the device's own
        int rc;
        uint32_t lu0;
        const char *out;
    } cases[] = {
        {"an enabled unit 5 keeps its units",
         {128 * GiB, 1024, 8, 3, 0},
         {{5, {1, 0, 0, 0, 1000, 1, 12, 2, 0}}},
         0,
         32756 - 1000,
         ""},
        {"two enabled units",
         {128 * GiB, 1024, 8, 3, 0},
         {{4, {1, 0, 0, 0, 100, 1, 12, 2, 0}}, {7, {1, 0, 0, 3, 20, 1, 12, 2, 0}}},
         0,
         32756 - 120,
         ""},
        {"enabled units larger than what is left",
         {128 * GiB, 1024, 8, 3, 0},
         {{4, {1, 0, 0, 0, 32757, 1, 12, 2, 0}}},
         -EINVAL,
         0,
         "UFS device too small: 32768 units, 12 needed for the boot units, 32757 held by units 4 to 7\n"},
        {"boot units of no allocation unit",
         {128 * GiB, 1024, 8, 0, 0},
         {},
         -EINVAL,
         0,
         "Invalid UFS geometry: the boot units would get 0 allocation units (capacity adjustment factor 0)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Device dev = Device::ufs31(false);
        dev.set_geometry(c.geo);
        for (const auto &[n, unit] : c.units)
            dev.set_unit(n, unit);
        Result r = run(host, dev, 1);
        ASSERT_EQ(r.rc, c.rc);
        if (c.rc) {
            EXPECT_EQ(dev.writes(), 0);
            EXPECT_EQ(r.out, c.out);
            continue;
        }
        const Bytes conf = written_conf(dev);
        ASSERT_EQ(conf.size(), 230u);
        EXPECT_EQ(dev.unit(conf, 0).alloc_units, c.lu0);
        uint64_t allocated = 0;
        // Disabled units do not count. Unit 6 of the preset is disabled but has 7 in its size
        // field, and adding it would give 32775.
        for (int n = 0; n < 8; n++)
            if (dev.unit(conf, n).enable)
                allocated += dev.unit(conf, n).alloc_units;
        // Equality rather than an upper limit: LU0 must also leave nothing unused.
        EXPECT_EQ(allocated, 32768u);
        for (const auto &[n, unit] : c.units)
            EXPECT_EQ(dev.unit(conf, n).alloc_units, unit.alloc_units) << n;
    }
}

// Before the first byte the installation asks what the system unit will be:
// the same reads as provisioning, no write, and the size that the written
// configuration then gives LU0.
TEST(UfsProvisioning, PredictionReadsOnlyAndMatchesWhatProvisioningWrites)
{
    // A return value of 1 means that the device is already provisioned and there is nothing to
    // predict.
    const struct {
        const char *what;
        std::function<Device()> make;
        int rc;
        Log reads;
    } cases[] = {
        {"fresh UFS 3.1", [] { return Device::ufs31(false); }, 0, reads_all},
        {"fresh UFS 2.1", [] { return Device::ufs21(false); }, 0, reads_all},
        {"provisioned", [] { return Device::ufs31(true); }, 1, reads_to_state},
        {"locked",
         [] {
             Device d = Device::ufs31(false);
             d.attrs[ATTR_CONF_DESCR_LOCK] = 1;
             return d;
         },
         -1, reads_all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Device dev = c.make();
        // The set-up of run() is repeated here because run() would call ufs_init().
        dev.node = host.root / host.node;
        dev.attach();
        // Copies of the whole state, since counting writes alone would not show a change made in
        // some other way.
        const auto descs = dev.descs;
        const auto attrs = dev.attrs;
        ufs_main_unit unit{};
        CaptureStdout();
        const int rc = ufs_predict_main_unit(&unit);
        GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(dev.summary(), c.reads);
        EXPECT_EQ(dev.writes(), 0);
        EXPECT_TRUE(dev.descs == descs && dev.attrs == attrs) << "the device changed";
        EXPECT_EQ(host.scanned(), "");
        if (rc != 0)
            continue;
        EXPECT_EQ(unit.block_size, 4096);
        // Provisioned now, LU0 holds what was predicted: its units of AU
        // sectors (dSegmentSize x bAllocationUnitSize) of 512 bytes.
        ASSERT_EQ(run(host, dev, 0).rc, 0);
        const Bytes &geo = dev.descs[DESC_GEOMETRY];
        // Widened to 64 bits before multiplying, as an allocation unit may exceed 32 bits.
        const int64_t au = int64_t(be32(&geo[0x0D])) * geo[0x11];
        // For the 3.1 preset this is 32756 * 8192 * 512 = 137388621824 bytes.
        EXPECT_EQ(unit.bytes, int64_t(dev.unit(written_conf(dev), 0).alloc_units) * au * 512);
    }
}
