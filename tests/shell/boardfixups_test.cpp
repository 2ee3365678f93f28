#include "shell/boardfixups.h"

#include "backup/restorescript.h"
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "shell/globals.h"
#include "tests/shell/shell_test_support.h"
#include "tests/support/restored_disk.h"
#include "tests/support/support.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/mount.h>

using namespace testsupport;

namespace
{
class RunningBoard
{
public:
    explicit RunningBoard(const char *soc) : saved(gCurrentBoardInfo)
    {
        board.CPUName = QString::fromLatin1(soc);
        gCurrentBoardInfo = &board;
    }
    ~RunningBoard() { gCurrentBoardInfo = saved; }

private:
    BoardHardwareInfo board;
    BoardHardwareInfo *saved;
};

class DebugOutput
{
public:
    DebugOutput() : level(debugLevel())
    {
        setDebugLevel(1);
        text().clear();
        old = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &m) { text() += m.toStdString() + "\n"; });
    }
    ~DebugOutput()
    {
        qInstallMessageHandler(old);
        setDebugLevel(level);
    }
    static std::string &text()
    {
        static std::string t;
        return t;
    }

private:
    int level;
    QtMessageHandler old;
};

std::string region(const std::string &head, size_t size = BoardFixups::REGION_SIZE)
{
    std::string r = head;
    r.resize(size, '\0');
    return r;
}

std::string envRegion(const std::string &entries)
{
    return region(std::string("\x12\x34\x56\x78", 4) + entries);
}
} // namespace

// The stored MAC addresses are cleared only where the board keeps them and
// only when the region is what it should be; nothing else of the flash
// changes, and no boot-loader environment tool is run.
TEST(MacReset, ClearsRecognisedRegionsOnly)
{
    FakeTools tools;
    tools.add("fw_setenv");
    tools.add("fw_printenv");
    const qint64 vendor = BoardFixups::VENDOR_STORAGE_OFFSET;
    const qint64 env = BoardFixups::RK3399_UBOOT_ENV_OFFSET;
    const struct {
        const char *what;
        const char *soc;
        qint64 offset;
        std::string bytes;
        bool cleared;
    } cases[] = {
        {"vendor storage", "RK3588", vendor, region("DVKR\x01\x02 mac 12:34:56"), true},
        {"vendor storage, lower-case r", "RK3588", vendor, region("DVKr\x01\x02"), false},
        {"vendor storage on RK3399", "rk3399", vendor, region("DVKR"), true},
        {"not a Rockchip board", "H3", vendor, region("DVKR"), false},
        {"environment entry", "RK3399", env, envRegion(std::string("bootcmd=run x\0ethaddr=aa:bb:cc:dd:ee:ff\0", 40)),
         true},
        {"first entry, mixed case", "RK3399", env, envRegion(std::string("EthAddr=AA:BB\0\0", 15)), true},
        {"other name ending alike", "RK3399", env, envRegion(std::string("myethaddr=aa:bb\0\0", 17)), false},
        {"inside a value", "RK3399", env, envRegion(std::string("bootargs=x ethaddr=aa\0\0", 23)), false},
        {"split by a NUL", "RK3399", env, envRegion(std::string("eth\0addr=aa\0\0", 13)), false},
        {"environment on another board", "RK3588", env, envRegion(std::string("ethaddr=aa\0\0", 12)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string flash = dir / "flash";
        std::string image(env + BoardFixups::REGION_SIZE + 4096, '\x5a');
        image.replace(c.offset, c.bytes.size(), c.bytes);
        write_file(flash, image);
        RunningBoard board(c.soc);

        // The debug dump reads and never writes.
        {
            DebugOutput debug;
            BoardFixups::dumpRockchipVendorStorage(QString::fromStdString(flash));
            if (c.offset == vendor && QString(c.soc).toUpper().startsWith("RK")) {
                EXPECT_NE(debug.text().find(QByteArray::fromStdString(c.bytes).toHex().toStdString()),
                          std::string::npos);
                EXPECT_NE(debug.text().find(c.bytes.rfind("DVKR", 0) == 0 ? "it is a valid rockchip"
                                                                          : "it is not a valid Rockchip"),
                          std::string::npos)
                    << debug.text();
            }
        }
        ASSERT_EQ(read_file(flash), image);

        BoardFixups::resetRockchipUbootMacAddress(QString::fromStdString(flash));
        BoardFixups::resetRK3399MacAddress(QString::fromStdString(flash));
        std::string expected = image;
        if (c.cleared)
            expected.replace(c.offset, BoardFixups::REGION_SIZE, std::string(BoardFixups::REGION_SIZE, '\0'));
        EXPECT_TRUE(read_file(flash) == expected);
    }
    // A flash too short to hold the regions, or none at all, is left alone.
    TempDir dir;
    const std::string shortFlash = dir / "short";
    write_file(shortFlash, std::string(vendor + 100, 'D'));
    RunningBoard board("RK3399");
    BoardFixups::resetRockchipUbootMacAddress(QString::fromStdString(shortFlash));
    BoardFixups::resetRK3399MacAddress(QString::fromStdString(dir / "missing"));
    EXPECT_EQ(read_file(shortFlash), std::string(vendor + 100, 'D'));
    EXPECT_EQ(tools.calls("fw_setenv") + tools.calls("fw_printenv"), "");
}

namespace
{
const char kInterfaces[] = "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
                           "# Include files from /etc/network/interfaces.d:\n"
                           "source-directory /etc/network/interfaces.d\n\nauto lo\niface lo inet loopback\n\n"
                           "allow-hotplug wlan0\niface wlan0 inet dhcp\n"
                           "        wpa-conf /etc/wpa_supplicant/wpa_supplicant.conf\n\n\n";
const char kEth0[] = "auto eth0\nallow-hotplug eth0\niface eth0 inet dhcp\n\n";

std::string listing(const std::string &dir)
{
    std::string out;
    sh("cd " + shq(dir) + " && find . | sort", &out);
    return out;
}

} // namespace

TEST(DhcpSwitch, WritesBothFilesWhole)
{
    FakeSysRoot root;
    root.write("/etc/network/interfaces", "iface eth0 inet static\n  address 10.0.0.2\n");
    root.write("/etc/network/interfaces.d/eth0", "old eth0\n");
    EXPECT_TRUE(BoardFixups::dhcp(false));
    EXPECT_EQ(read_file(root / "/etc/network/interfaces"), kInterfaces);
    EXPECT_EQ(read_file(root / "/etc/network/interfaces.d/eth0"), kEth0);
    EXPECT_EQ(listing(root / "/etc/network"), ".\n./interfaces\n./interfaces.d\n./interfaces.d/eth0\n");
}

TEST(DhcpSwitch, MissingEthernetFolderIsReported)
{
    FakeSysRoot root;
    root.mkdir("/etc/network");
    QString box;
    QTimer::singleShot(200, [&box] {
        if (auto *b = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            box = b->windowTitle() + "|" + b->text();
            b->accept();
        }
    });
    EXPECT_FALSE(BoardFixups::dhcp(true));
    EXPECT_EQ(box, QStringLiteral("Error|Unable to write network configuration!"));
    EXPECT_EQ(read_file(root / "/etc/network/interfaces"), kInterfaces);
    EXPECT_FALSE(BoardFixups::dhcp(false));
}

// A write that fails half-way (a full file system) leaves the old files as
// they were and no temporary file behind.
TEST(DhcpSwitch, FailedWriteKeepsTheOldFiles)
{
    VELLIX_REQUIRE_ROOT();
    std::string why;
    if (!enter_private_mount_namespace(&why))
        GTEST_SKIP() << why;
    FakeSysRoot root;
    root.mkdir("/etc/network");
    const std::string net = root / "/etc/network";
    ASSERT_EQ(mount("tmpfs", net.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    root.write("/etc/network/interfaces", "old interfaces\n");
    root.write("/etc/network/interfaces.d/eth0", "old eth0\n");
    sh("dd if=/dev/zero of=" + shq(net + "/fill") + " bs=4k >/dev/null 2>&1");
    EXPECT_FALSE(BoardFixups::dhcp(false));
    EXPECT_EQ(read_file(net + "/interfaces"), "old interfaces\n");
    EXPECT_EQ(read_file(net + "/interfaces.d/eth0"), "old eth0\n");
    EXPECT_EQ(listing(net), ".\n./fill\n./interfaces\n./interfaces.d\n./interfaces.d/eth0\n");
    umount(net.c_str());
}
