// Fixtures shared by the test executables: private directories, a fake
// system root, loop devices, fake tools on PATH, shell helpers, and checks
// of files and devices with outside tools.
#pragma once

#include "tests/support/host_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport
{

constexpr long long KiB = 1024, MiB = 1024 * KiB;

// A fresh private directory, removed with everything in it at the end.
class TempDir
{
public:
    explicit TempDir(const char *tag = "t");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return dir; }
    std::string operator/(const std::string &rel) const { return dir + "/" + rel; }

private:
    std::string dir;
};

// Points the system-root seam at a private tree while it lives.
class FakeSysRoot
{
public:
    FakeSysRoot();
    ~FakeSysRoot();

    const std::string &path() const { return root.path(); }
    // Writes a file below the root ("/sys/..."), making its directories.
    void write(const std::string &abs, const std::string &content) const;
    void mkdir(const std::string &abs) const;
    // Creates a symbolic link below the root; target is taken as given.
    void symlink(const std::string &target, const std::string &abs) const;
    // A block device as sysfs shows it: its device directory ("/sys/devices/
    // .../block/<name>") and the class link to it.
    void addBlockDevice(const std::string &name, const std::string &deviceDir) const;
    std::string operator/(const std::string &abs) const { return root.path() + abs; }

private:
    TempDir root{"sysroot"};
};

// Sets the kernel-release seam while it lives ("" = unreadable).
class FakeKernelRelease
{
public:
    explicit FakeKernelRelease(const char *release);
    ~FakeKernelRelease();
};

// A loop device over a backing file; detached when destroyed.
class LoopDevice
{
public:
    // Creates (or reuses) the backing file of the given size and attaches it
    // with `losetup -fP --show [-b sector]`. Empty with a reason when the
    // test is not root or losetup fails.
    static std::optional<LoopDevice> attach(const std::string &backing, long long size, int sectorSize,
                                            std::string *why);
    LoopDevice(LoopDevice &&other) noexcept;
    LoopDevice &operator=(LoopDevice &&) = delete;
    ~LoopDevice();

    const std::string &node() const { return dev; }    // "/dev/loopN"
    std::string name() const { return dev.substr(5); } // "loopN"
    const std::string &backing() const { return file; }
    // Adds the partition nodes of the table now on the device.
    void addPartitions() const;

private:
    LoopDevice(std::string dev, std::string file) : dev(std::move(dev)), file(std::move(file)) {}
    std::string dev;
    std::string file;
};

// A loop device whose backing file lies on a small tmpfs of its own that is
// full: the device takes writes into its page cache and fails them only
// when they are flushed, as a flash does that cannot keep them. It mounts,
// so the test must be in a private mount namespace first
// (VELLIX_PRIVATE_MOUNTS_OR_SKIP). Detached and unmounted when destroyed.
class FullLoopDevice
{
public:
    // Null with a reason when the tmpfs or the device cannot be had.
    static std::unique_ptr<FullLoopDevice> attach(long long size, std::string *why);
    ~FullLoopDevice();
    FullLoopDevice(const FullLoopDevice &) = delete;
    FullLoopDevice &operator=(const FullLoopDevice &) = delete;

    const LoopDevice &loop() const { return *dev; }
    const std::string &node() const { return dev->node(); }

private:
    FullLoopDevice() = default;
    TempDir dir{"fulltmpfs"};
    bool mounted = false;
    std::optional<LoopDevice> dev;
};

// Attaches a FullLoopDevice or skips the test with the reason.
#define VELLIX_FULL_LOOP_OR_SKIP(var, size)                                                                            \
    std::string var##_why;                                                                                             \
    auto var = testsupport::FullLoopDevice::attach((size), &var##_why);                                                \
    if (!var)                                                                                                          \
    GTEST_SKIP() << var##_why

// Why this machine cannot hold a test that needs root, loop devices and a
// mount namespace (a simulated board, a medium under a loop, a mount); empty
// when it can.
std::string board_test_refusal();

// The guard of every board test: the first line of each test that needs
// root, a loop device, a mount or a simulated board, before it lays any
// fixture (for a fixture class or a table of cases, in the test body or in
// SetUp). It skips the test with the reason, so that as a user the suite
// skips such tests instead of failing in a fixture that only root can lay.
#define VELLIX_BOARD_TEST_OR_SKIP()                                                                                    \
    do {                                                                                                               \
        if (const std::string board_test_why_ = testsupport::board_test_refusal(); !board_test_why_.empty())           \
            GTEST_SKIP() << board_test_why_;                                                                           \
    } while (0)

// Skips the current test with a reason unless it runs as root.
#define VELLIX_REQUIRE_ROOT()                                                                                          \
    do {                                                                                                               \
        if (geteuid() != 0)                                                                                            \
            GTEST_SKIP() << "needs root (loop devices, namespaces or mounts)";                                         \
    } while (0)

// Attaches a loop device or skips the test with the reason.
#define VELLIX_LOOP_OR_SKIP(var, backing, size, sector)                                                                \
    std::string var##_why;                                                                                             \
    auto var = testsupport::LoopDevice::attach((backing), (size), (sector), &var##_why);                               \
    if (!var)                                                                                                          \
    GTEST_SKIP() << var##_why

// Moves this test process into a mount namespace of its own, so that
// mounts it makes vanish with it. False with a reason when that fails.
bool enter_private_mount_namespace(std::string *why);

// Skips the current test unless it runs as root in a mount namespace of
// its own.
#define VELLIX_PRIVATE_MOUNTS_OR_SKIP()                                                                                \
    do {                                                                                                               \
        VELLIX_REQUIRE_ROOT();                                                                                         \
        std::string private_mounts_why;                                                                                \
        if (!testsupport::enter_private_mount_namespace(&private_mounts_why))                                          \
            GTEST_SKIP() << private_mounts_why;                                                                        \
    } while (0)

// Runs a command line with /bin/sh; returns the exit code (-1 on a signal)
// and stores the standard output when asked.
int sh(const std::string &command, std::string *out = nullptr);
// Quotes a text for /bin/sh.
std::string shq(const std::string &text);
// The standard output of a command line.
std::string text_of(const std::string &command);
// Every path below the folder as find prints it (".", "./a", ...), sorted.
std::string tree_of(const std::string &dir);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);
// Writes the file, making the folders it lies in.
void put_file(const std::string &path, const std::string &content);
// True when anything, a dangling link too, stands at the path.
bool exists(const std::string &path);
long long file_size_of(const std::string &path); // -1 when there is no file
std::string md5_of(const std::string &path);     // md5sum's line for the file or device

// Deterministic bytes that differ at every offset (not compressible to
// nothing, not a sparse header).
std::string pattern_bytes(size_t n, unsigned seed);

// cmp over a byte range of two files or devices; true when equal.
bool same_range(const std::string &a, long long a_off, const std::string &b, long long b_off, long long n);
// True when n bytes of the file or device from offset on are zeros.
bool zeros(const std::string &path, long long offset, long long n);

// A folder of fake commands put first on PATH while it lives. Each fake
// appends its arguments, one line per call, to <dir>/<name>.calls.
class FakeTools
{
public:
    FakeTools();
    ~FakeTools();
    // The body runs after the call is recorded; default: exit 0.
    void add(const std::string &name, const std::string &body = "exit 0") const;
    // mount and umount that succeed, and a mountpoint that finds nothing
    // mounted.
    void addMountTools() const;
    std::string calls(const std::string &name) const;
    const std::string &dir() const { return folder.path(); }

private:
    TempDir folder{"tools"};
    std::string oldPath;
};

} // namespace testsupport
