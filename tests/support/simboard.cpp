#include "tests/support/simboard.h"

#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport
{

namespace
{
QString q(const std::string &s)
{
    return QString::fromStdString(s);
}
} // namespace

std::string SimBoard::script()
{
    return std::string(VELLIX_SOURCE_DIR) + "/scripts/simboard";
}

std::string SimBoard::vellix()
{
    return std::string(VELLIX_BINARY_DIR) + "/bin/vellix";
}

std::unique_ptr<SimBoard> SimBoard::start(const SimBoardOptions &o, std::string *why, bool *skip)
{
    bool ignored = false;
    if (!skip)
        skip = &ignored;
    *skip = false;
    if (geteuid() != 0) {
        *skip = true;
        *why = "needs root (loop devices and a mount namespace)";
        return nullptr;
    }
    if (sh("losetup -f >/dev/null 2>&1") != 0) {
        *skip = true;
        *why = "losetup finds no free loop device";
        return nullptr;
    }
    std::unique_ptr<SimBoard> board(new SimBoard);
    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/simboard-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = "cannot make a work directory";
        return nullptr;
    }
    board->workDir = dir;

    QStringList args{QStringLiteral("--work"),     q(dir),
                     QStringLiteral("--board"),    q(o.board),
                     QStringLiteral("--flash-os"), q(o.flashOs),
                     QStringLiteral("--program"),  q(o.program.empty() ? vellix() : o.program)};
    if (!o.cardDir.empty())
        args << QStringLiteral("--card") << q(o.cardDir);
    if (!o.udiskDir.empty())
        args << QStringLiteral("--udisk") << q(o.udiskDir);
    if (o.noUdisk)
        args << QStringLiteral("--no-udisk");
    if (o.hdmi)
        args << QStringLiteral("--hdmi");
    if (o.privateNet)
        args << QStringLiteral("--net");
    for (const std::string &e : o.env)
        args << QStringLiteral("--env") << q(e);
    args << QStringLiteral("--");
    for (const std::string &a : o.args)
        args << q(a);

    board->process = std::make_unique<QProcess>();
    board->process->setProcessChannelMode(QProcess::MergedChannels);
    // When the test process dies, the harness is told to take the board down.
    board->process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    board->process->start(q(script()), args);
    if (!board->process->waitForStarted(10000)) {
        *why = "cannot start " + script();
        return nullptr;
    }
    // Ready once the program runs inside, or failed when the harness ended.
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        if (board->programPid() > 0)
            return board;
        if (board->process->state() == QProcess::NotRunning) {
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

SimBoard::~SimBoard()
{
    stop();
    detachLeftovers();
    if (!workDir.empty())
        sh("rm -rf -- " + shq(workDir));
}

void SimBoard::readMore()
{
    if (process)
        text += process->readAll().toStdString();
}

bool SimBoard::waitForOutput(const std::string &wanted, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readMore();
        if (text.find(wanted) != std::string::npos)
            return true;
        if (deadline.hasExpired() || !process || process->state() == QProcess::NotRunning)
            return false;
        process->waitForReadyRead(100);
    }
}

int SimBoard::waitForExit(int timeoutMs)
{
    if (!process)
        return -1;
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(timeoutMs))
        return -1;
    readMore();
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

bool SimBoard::running() const
{
    return process && process->state() != QProcess::NotRunning;
}

void SimBoard::stop()
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate(); // the harness ends the program and detaches its loop devices
        if (!process->waitForFinished(20000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    readMore();
}

void SimBoard::detachLeftovers() const
{
    // Only when the harness itself was killed: its own disks, nobody else's.
    for (const char *disk : {"flash.img", "card.img", "udisk.img"}) {
        const std::string file = workDir + "/disks/" + disk;
        sh("for d in $(losetup -j " + shq(file) +
           " -O NAME -n 2>/dev/null); do partx -d \"$d\" 2>/dev/null; losetup -d \"$d\"; done");
    }
}

std::string SimBoard::output()
{
    readMore();
    return text;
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

std::string SimBoard::info(const std::string &key) const
{
    std::ifstream in(workDir + "/simboard.env");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

long long SimBoard::programPid() const
{
    const std::string pid = read_file(workDir + "/pid");
    return pid.empty() ? 0 : std::atoll(pid.c_str());
}

int SimBoard::runInside(const std::string &command, std::string *out) const
{
    return sh(shq(script()) + " exec " + shq(workDir) + " -- /bin/sh -c " + shq(command), out);
}

int SimBoard::syncPartitions() const
{
    return sh(shq(script()) + " sync " + shq(workDir) + " >/dev/null 2>&1");
}

} // namespace testsupport
