// A simulated board for tests of the whole program: scripts/simboard lays a
// board (its /sys and /proc files, the onboard flash, an installer card and a
// USB drive as loop devices, recording fakes of reboot, poweroff, cardwatch
// and the SysRq trigger) in a private mount namespace and runs the real
// vellix there. This class starts it, reads what the program prints and
// takes it all down again, also when the test fails half way.
#pragma once

#include "tests/support/start_or_skip.h"
#include "tests/support/support.h"

#include <QProcess>

#include <memory>
#include <string>
#include <vector>

namespace testsupport
{

struct SimBoardOptions {
    std::string board = "rk3568-emmc"; // rk3568-emmc, rk3576-ufs, rk3576-emmc, h3-emmc, rk3328-emmc
    std::vector<std::string> args;     // program arguments
    std::vector<std::string> env;      // NAME=VALUE for the program
    std::string cardDir;               // contents of the installer card; "" = one set for the board
    std::string udiskDir;              // contents of the USB drive; "" = one set for the board
    bool noUdisk = false;
    bool udiskUnplugged = false;   // the USB drive is made but plugged in only by plugUdisk(true)
    int udiskMiB = 0;              // size of the USB drive; 0 = the harness's own (256 MiB)
    int flashMiB = 0;              // size of the onboard flash (200 or more); 0 = the harness's own (1 GiB)
    std::string flashOs = "linux"; // linux, android or blank
    // rk3576-ufs: the UFS device fresh from the factory, answering the
    // program's queries and rescan (--ufs-fresh); its configuration locked
    // (--ufs-locked); its main unit one allocation unit short of what its
    // configuration defines after the rescan (--ufs-short).
    bool ufsFresh = false, ufsLocked = false, ufsShort = false;
    bool hdmi = false;
    bool privateNet = false; // own network namespace (for uevent tests)
    std::string program;     // "" = the built vellix
    std::string display;     // X display (":N") the window opens on; "" = offscreen
};

class SimBoard
{
public:
    // Lays the board and starts the program. Null with the reason when it
    // cannot; *skip then tells whether this machine just cannot hold a board
    // (not root, no loop devices) rather than the harness failing.
    static std::unique_ptr<SimBoard> start(const SimBoardOptions &options, std::string *why, bool *skip = nullptr);
    ~SimBoard(); // stops the program, detaches the loop devices, removes the work directory
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    // Waits until the program prints text (stdout and stderr together), at
    // or after offset from of output().
    bool waitForOutput(const std::string &text, int timeoutMs = 30000, size_t from = 0);
    // Waits until something is mounted at the path inside the board (the
    // program or its launcher mounting the card, say).
    bool waitForMount(const std::string &point, int timeoutMs = 120000) const;
    // Waits for the program to end; its exit status, or -1 on a timeout.
    int waitForExit(int timeoutMs = 30000);
    bool running() const;
    // Ends the program (SIGTERM, then SIGKILL) and the board with it.
    void stop();

    std::string output();         // everything printed so far; lines of the harness begin with "simboard: "
    std::string standardOutput(); // the program's standard output alone (the harness prints to standard error)
    std::string log() const;      // the program's log file, /tmp/vellix-gui.log inside
    std::string calls(const std::string &fake) const; // argument lines of reboot, poweroff, halt, shutdown, cardwatch
    std::string sysrq() const;                        // what was written to the SysRq trigger

    const std::string &work() const { return workDir; }
    // The program's /tmp as seen from outside: an outside console client sets
    // TMPDIR to it to reach the program's local socket and shared memory.
    std::string tmpDir() const { return workDir + "/tmp"; }
    // A value of the board description (FLASH_NODE, FLASH_LOOP, CARD_LOOP, UDISK_LOOP, SOC, ...).
    std::string info(const std::string &key) const;
    std::string flashLoop() const { return "/dev/" + info("FLASH_LOOP"); } // outside name of the onboard flash
    long long programPid() const;

    // Runs a /bin/sh command inside the board's namespaces; exit code, output kept when asked.
    int runInside(const std::string &command, std::string *out = nullptr) const;
    // After the program changed a partition table: new partition nodes, sysfs and /proc/partitions.
    int syncPartitions() const;
    // Plugs the USB drive in or pulls it out: it appears in or vanishes from
    // the board's sysfs, /proc/partitions and /dev. Its loop device stays
    // attached and nothing is unmounted; no uevent is sent (the program
    // learns of it from the next USB uevent it takes). 0 on success.
    int plugUdisk(bool in) const;
    // Sends one kernel uevent (fields separated by NUL: "add@/devices/...", "ACTION=add", ...)
    // to the uevent listeners of the board. Needs privateNet, so that it can
    // never reach this machine's own udev; 0 or a negative errno.
    int sendUevent(const std::string &message) const;

    // Why this machine cannot hold a board at all (not root, no free loop
    // device); empty when it can. A test asks before it lays its fixture.
    static std::string cannotHold();

    static std::string script(); // scripts/simboard of this tree
    static std::string vellix(); // the built vellix

private:
    SimBoard() = default;
    void readMore();
    void detachLeftovers() const;

    std::string workDir;
    std::string text;
    std::string outText;
    std::unique_ptr<QProcess> process;
};

} // namespace testsupport

// Starts a simulated board into var, skips the test when this machine cannot
// hold one, and fails it when the board cannot be laid.
#define VELLIX_SIMBOARD_OR_SKIP(var, options) VELLIX_START_OR_SKIP(var, testsupport::SimBoard, options)

// The board tests' guard (VELLIX_BOARD_TEST_OR_SKIP in support.h) under
// the name that the simulated board's tests have used.
#define VELLIX_SIMBOARD_POSSIBLE_OR_SKIP() VELLIX_BOARD_TEST_OR_SKIP()
