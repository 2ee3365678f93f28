/*
 * Turns a set of options into one run of the harness script and lets a test follow and steer it.
 * start() makes a work directory, launches the script on it and polls until the pid file there
 * names the program. After that the child's pipes, gathered by readMore() into text and outText,
 * and the files in the work directory, read anew when asked, tell the state of the board.
 * Partition syncs, plugging and commands inside go through further runs of the script on the same
 * directory, while a uevent is sent by a forked child.
 */
#include "tests/support/simboard.h"

#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{

std::string SimBoard::script()
{
    return std::string(VELLIX_SOURCE_DIR) + "/scripts/simboard";
}

std::string SimBoard::vellix()
{
    return std::string(VELLIX_BINARY_DIR) + "/bin/vellix";
}

std::string SimBoard::cannotHold()
{
    return board_test_refusal();
}

// Every failure fills *why, which must not be null; skip may be. A failure after the object exists
// returns through its destructor, so a half-laid board is taken down as well.
std::unique_ptr<SimBoard> SimBoard::start(const SimBoardOptions &o, std::string *why, bool *skip)
{
    bool ignored = false;
    if (!skip)
        skip = &ignored;
    *skip = false;
    if (const std::string reason = cannotHold(); !reason.empty()) {
        *skip = true;
        *why = reason;
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<SimBoard> board(new SimBoard);
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, which
    // is why it gets the string's own buffer.
    std::string dir = std::string(base && *base ? base : "/tmp") + "/simboard-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = "cannot make a work directory";
        return nullptr;
    }
    // Set only once the directory exists: the destructor deletes whatever this names.
    board->workDir = dir;

    // The arguments go to the script as a list, with no shell between, so they need no shq()
    // quoting as the sh() calls below do.
    QStringList args{QStringLiteral("--work"),     q(dir),
                     QStringLiteral("--board"),    q(o.board),
                     QStringLiteral("--flash-os"), q(o.flashOs),
                     QStringLiteral("--program"),  q(o.program.empty() ? vellix() : o.program),
                     QStringLiteral("--rereadpt"), q(std::string(VELLIX_BINARY_DIR) + "/bin/simboard-rereadpt"),
                     QStringLiteral("--mkdtimg"),  q(std::string(VELLIX_BINARY_DIR) + "/bin/mkdtimg")};
    // A launcher given as the program still reaches the built one.
    if (!o.program.empty())
        args << QStringLiteral("--keep") << q(std::string(VELLIX_BINARY_DIR) + "/bin");
    // From here on an option left empty, zero or false adds nothing to the command line and the
    // harness's default holds; a udiskMiB of 64 adds "--udisk-size 64".
    if (!o.cardDir.empty())
        args << QStringLiteral("--card") << q(o.cardDir);
    if (!o.udiskDir.empty())
        args << QStringLiteral("--udisk") << q(o.udiskDir);
    if (o.udiskMiB > 0)
        args << QStringLiteral("--udisk-size") << QString::number(o.udiskMiB);
    if (o.flashMiB > 0)
        args << QStringLiteral("--flash-size") << QString::number(o.flashMiB);
    if (o.noUdisk)
        args << QStringLiteral("--no-udisk");
    if (o.ufsFresh)
        args << QStringLiteral("--ufs-fresh");
    if (o.ufsLocked)
        args << QStringLiteral("--ufs-locked");
    if (o.ufsShort)
        args << QStringLiteral("--ufs-short");
    if (o.udiskUnplugged)
        args << QStringLiteral("--udisk-unplugged");
    if (o.hdmi)
        args << QStringLiteral("--hdmi");
    if (o.privateNet)
        args << QStringLiteral("--net");
    // The command line says just that there is a window; the display's name travels in the
    // environment set below.
    if (!o.display.empty())
        args << QStringLiteral("--window");
    for (const std::string &e : o.env)
        args << QStringLiteral("--env") << q(e);
    // Separates the harness's options from the program's arguments, which may begin with dashes
    // too.
    args << QStringLiteral("--");
    for (const std::string &a : o.args)
        args << q(a);

    board->process = std::make_unique<QProcess>();
    // Merged channels would put standard error into outText, which has to hold standard output
    // alone.
    board->process->setProcessChannelMode(QProcess::SeparateChannels);
    if (!o.display.empty()) {
        // Setting an environment replaces the inherited one whole, so it starts as a copy of this
        // process's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), q(o.display));
        board->process->setProcessEnvironment(env);
    }
    // When the test process dies, the harness is told to take the board down.
    board->process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    board->process->start(q(script()), args);
    // These 10 seconds cover the launch of the script; laying the board has the longer deadline
    // below.
    if (!board->process->waitForStarted(10000)) {
        *why = "cannot start " + script();
        return nullptr;
    }
    // Ready once the program runs inside, or failed when the harness ended.
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        if (board->programPid() > 0) {
            // The seed and checksums of the default images, in the test's
            // output, so that a failed run can be replayed byte for byte.
            board->readMore();
            std::istringstream lines(board->text);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("simboard: image set ", 0) == 0)
                    std::cerr << line << "\n";
            return board;
        }
        if (board->process->state() == QProcess::NotRunning) {
            // Takes in the last output before the reason is built from it. A normal exit with 77
            // means skip; exit 1 or a crash means failure.
            board->readMore();
            *skip = board->process->exitStatus() == QProcess::NormalExit && board->process->exitCode() == 77;
            *why = "the board could not be laid: " + board->text;
            return nullptr;
        }
        board->process->waitForReadyRead(100);
        board->readMore();
    }
    *why = "the board took too long to come up";
    return nullptr;
}

// The order matters: programs may write reports until they are stopped, and both the teardown and
// the report check need the directory that is deleted last.
SimBoard::~SimBoard()
{
    stop();
    detachLeftovers();
    // A finding of a sanitizer in a program on the board fails the test that
    // laid it, also one that never looked at how the program ended.
    const std::string reports = workDir + "/sanitizer";
    // A missing report folder lists as empty, since the error of ls is thrown away, and so counts
    // as no finding.
    if (!workDir.empty() && !text_of("ls -A " + shq(reports) + " 2>/dev/null").empty())
        ADD_FAILURE() << "a sanitizer reported in a program on the simulated board:\n"
                      << text_of("for f in " + shq(reports) + "/*; do echo \"== $f\"; cat \"$f\"; done");
    if (!workDir.empty())
        sh("rm -rf -- " + shq(workDir));
}

// Takes what has arrived without waiting. Standard output is appended before standard error, so
// text keeps the order within a channel but not between the two.
void SimBoard::readMore()
{
    if (!process)
        return;
    const std::string out = process->readAllStandardOutput().toStdString();
    outText += out;
    text += out + process->readAllStandardError().toStdString();
}

// Searches the gathered text, so a match split over two reads is found, and so is one printed
// before the call. To wait for new output, pass the earlier size of output() as from.
bool SimBoard::waitForOutput(const std::string &wanted, int timeoutMs, size_t from)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readMore();
        if (text.find(wanted, from) != std::string::npos)
            return true;
        // Tested after reading and searching, so the last words of an ended process still count
        // and a timeout of 0 makes one check.
        if (deadline.hasExpired() || !process || process->state() == QProcess::NotRunning)
            return false;
        process->waitForReadyRead(100);
    }
}

bool SimBoard::waitForMount(const std::string &point, int timeoutMs) const
{
    // The board's mount table, as its program sees it, read from outside.
    const std::string table = "/proc/" + std::to_string(programPid()) + "/mountinfo";
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        std::istringstream lines(read_file(table));
        for (std::string line; std::getline(lines, line);) {
            // The fifth field is the mount point: "40 30 7:1 / /mnt/card rw" gives "/mnt/card".
            // The match is exact, so a trailing slash in point would fail.
            std::istringstream fields(line);
            std::string id, parent, devnum, root, at;
            if (fields >> id >> parent >> devnum >> root >> at && at == point)
                return true;
        }
        if (deadline.hasExpired() || !running())
            return false;
        QThread::msleep(50);
    }
}

// Also -1 when there is no process or a signal ended it. A timeout leaves the process running, so
// the call can be repeated.
int SimBoard::waitForExit(int timeoutMs)
{
    if (!process)
        return -1;
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first.
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(timeoutMs))
        return -1;
    readMore();
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

bool SimBoard::running() const
{
    return process && process->state() != QProcess::NotRunning;
}

// May be called again after the board has ended, as the destructor does after a test's own call.
void SimBoard::stop()
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        // The harness ends the program and waits until the kernel has let go
        // of the loop devices, which takes long after a lot of writing.
        process->terminate();
        if (!process->waitForFinished(90000)) {
            // SIGKILL leaves the harness no chance to clean up; the destructor's teardown run
            // makes up for that.
            process->kill();
            process->waitForFinished(5000);
        }
    }
    readMore();
}

void SimBoard::detachLeftovers() const
{
    // Needed only when the harness itself was killed; harmless otherwise.
    sh(shq(script()) + " teardown " + shq(workDir) + " >/dev/null 2>&1");
}

std::string SimBoard::output()
{
    readMore();
    return text;
}

std::string SimBoard::standardOutput()
{
    readMore();
    return outText;
}

std::string SimBoard::log() const
{
    return read_file(tmpDir() + "/vellix-gui.log");
}

std::string SimBoard::calls(const std::string &fake) const
{
    return read_file(workDir + "/records/" + fake + ".calls");
}

std::string SimBoard::sysrq() const
{
    return read_file(workDir + "/records/sysrq-trigger");
}

// The "=" is part of the comparison, so FLASH does not match FLASH_NODE=. For SOC, four characters
// are compared and the rest of the line is returned. The first match wins; a missing key gives an
// empty string, just like an empty value.
std::string SimBoard::info(const std::string &key) const
{
    std::ifstream in(workDir + "/simboard.env");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

// 0 until the pid file has content, which is what start() polls for.
long long SimBoard::programPid() const
{
    const std::string pid = read_file(workDir + "/pid");
    return pid.empty() ? 0 : std::atoll(pid.c_str());
}

// The command is quoted as one word, so variables and wildcards in it are expanded by the shell
// inside the board.
int SimBoard::runInside(const std::string &command, std::string *out) const
{
    return sh(shq(script()) + " exec " + shq(workDir) + " -- /bin/sh -c " + shq(command), out);
}

int SimBoard::syncPartitions() const
{
    return sh(shq(script()) + " sync " + shq(workDir) + " >/dev/null 2>&1");
}

int SimBoard::plugUdisk(bool in) const
{
    return sh(shq(script()) + (in ? " plug " : " unplug ") + shq(workDir) + " >/dev/null 2>&1");
}

int SimBoard::sendUevent(const std::string &message) const
{
    if (info("NETNS") != "1")
        return -EPERM;
    const std::string proc = "/proc/" + std::to_string(programPid());
    const std::string ns = proc + "/ns/net", mnt = proc + "/ns/mnt";
    std::string boardMnt = read_file(workDir + "/mntns");
    // The link text compared below has no newline at its end, so the recorded one must lose its
    // own.
    while (!boardMnt.empty() && boardMnt.back() == '\n')
        boardMnt.pop_back();
    // A child joins the board's network namespace, so this process keeps its own.
    const pid_t child = fork();
    if (child < 0)
        return -errno;
    if (child == 0) {
        const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        // After a killed run the pid may name any process: the event goes
        // only where the process is still the board's, checked after its
        // namespace is held.
        char link[64] = {};
        // readlink() adds no terminating zero; the zeroed buffer, filled to one byte less than its
        // size, supplies it.
        if (nsfd < 0 || readlink(mnt.c_str(), link, sizeof link - 1) <= 0 || boardMnt.empty() || boardMnt != link)
            _exit(1);
        if (setns(nsfd, CLONE_NEWNET) != 0)
            _exit(1);
        // A socket belongs to the network namespace it is created in, so it has to come after
        // setns().
        const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0)
            _exit(2);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_groups = 1; // the kernel's own group, where listeners of hot-plug events wait
        const ssize_t sent =
            sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // _exit() skips the exit handlers and stdio buffers copied from the test process.
        _exit(sent == static_cast<ssize_t>(message.size()) ? 0 : 3);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -errno;
    // The child's codes 1 (namespace), 2 (socket) and 3 (send) all become -EIO here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EIO;
}

} // namespace testsupport
