/*
 * Lays the fixtures by running shell commands through sh(), with each path or other free text put
 * through shq(), and undoes them in destructors. The fake system root, the kernel release and PATH
 * are state of the whole process, so two live fixtures of one kind would overwrite each other's
 * setting. A fixture's destructor body runs before its TempDir member is destroyed, so whatever
 * points into the folder is let go before the folder is deleted. Loop devices need root, and what
 * cannot be had comes back as an empty result with a reason, not as an exception.
 */
#include "tests/support/support.h"

#include "board/seams.h"
#include "tests/support/private_mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{

TempDir::TempDir(const char *tag)
{
    // An empty TMPDIR counts as unset. With neither set and the tag "t", the pattern is
    // /tmp/vellix-t-XXXXXX.
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vellix-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer with its
    // own terminating null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    dir = buf.data();
}

TempDir::~TempDir()
{
    // rm unlinks symbolic links without following them, so the link to the live mountinfo in a
    // FakeSysRoot goes while its target stays.
    sh("rm -rf -- " + shq(dir));
}

FakeSysRoot::FakeSysRoot()
{
    // The mounts are this process's own, seen live (a test may enter a
    // mount namespace of its own later): the disk behind a file of an
    // anonymous file system is looked up there.
    mkdir("/proc/self");
    ::symlink("/proc/self/mountinfo", (root.path() + "/proc/self/mountinfo").c_str());
    seam_set_system_root(root.path().c_str());
}

FakeSysRoot::~FakeSysRoot()
{
    seam_set_system_root(nullptr);
}

void FakeSysRoot::mkdir(const std::string &abs) const
{
    sh("mkdir -p -- " + shq(root.path() + abs));
}

void FakeSysRoot::write(const std::string &abs, const std::string &content) const
{
    put_file(root.path() + abs, content);
}

void FakeSysRoot::symlink(const std::string &target, const std::string &abs) const
{
    std::string full = root.path() + abs;
    // With -n an existing link to a folder is itself replaced; without it ln would follow that
    // link and put the new one inside the folder.
    sh("mkdir -p -- " + shq(full.substr(0, full.rfind('/'))) + " && ln -sfn -- " + shq(target) + " " + shq(full));
}

void FakeSysRoot::addBlockDevice(const std::string &name, const std::string &deviceDir) const
{
    mkdir(deviceDir);
    // The link lies in /sys/class/block, three levels down, so "../../.." climbs to the private
    // root and the target stays inside the tree. deviceDir must therefore start with a slash.
    symlink("../../.." + deviceDir, "/sys/class/block/" + name);
}

FakeKernelRelease::FakeKernelRelease(const char *release)
{
    seam_set_kernel_release(release);
}

FakeKernelRelease::~FakeKernelRelease()
{
    seam_set_kernel_release(nullptr);
}

std::optional<LoopDevice> LoopDevice::attach(const std::string &backing, long long size, int sectorSize,
                                             std::string *why)
{
    if (geteuid() != 0) {
        if (why)
            *why = "needs root to attach a loop device";
        return std::nullopt;
    }
    // A size of 0 or less leaves the backing file as it is, so a caller can attach one already
    // filled.
    if (size > 0 && sh("truncate -s " + std::to_string(size) + " -- " + shq(backing)) != 0) {
        if (why)
            *why = "cannot create backing file " + backing;
        return std::nullopt;
    }
    std::string out;
    std::string cmd = tool("losetup") + " -fP --show";
    if (sectorSize > 0 && sectorSize != 512)
        cmd += " -b " + std::to_string(sectorSize);
    // Standard error is merged into the output so that the reason can quote it. For the same
    // reason the exit code alone is not enough: the text must also begin with a device path.
    if (sh(cmd + " -- " + shq(backing) + " 2>&1", &out) != 0 || out.rfind("/dev/loop", 0) != 0) {
        if (why)
            *why = "losetup failed: " + out;
        return std::nullopt;
    }
    // losetup ends its line with a newline, which would otherwise become part of the node's name:
    // "/dev/loop7\n" becomes "/dev/loop7".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return LoopDevice(out, backing);
}

LoopDevice::LoopDevice(LoopDevice &&other) noexcept : dev(std::move(other.dev)), file(std::move(other.file))
{
    // A moved-from string may still hold its text. An empty dev tells the destructor that there is
    // nothing to detach; without this the temporary returned by attach() could take the device
    // away from its new owner.
    other.dev.clear();
}

LoopDevice::~LoopDevice()
{
    if (!dev.empty())
        sh(tool("losetup") + " -d " + shq(dev) + " 2>/dev/null");
}

// The commands are joined with semicolons, so a delete that fails, as when no partitions are known
// yet, does not stop the add. No failure is reported; the caller has to look for the nodes.
void LoopDevice::addPartitions() const
{
    // The kernel here parses no tables itself; add (or refresh) the nodes.
    sh(tool("partx") + " -d " + shq(dev) + " >/dev/null 2>&1; " + tool("partx") + " -a " + shq(dev) +
       " >/dev/null 2>&1; " + tool("udevadm") + " settle >/dev/null 2>&1");
}

// The order matters: mount, attach while there is still room for the sparse file, then fill the
// rest. Each early return destroys the half-built object, whose mounted flag and optional dev tell
// the destructor what to undo.
std::unique_ptr<FullLoopDevice> FullLoopDevice::attach(long long size, std::string *why)
{
    std::unique_ptr<FullLoopDevice> full(new FullLoopDevice);
    const std::string &mnt = full->dir.path();
    if (geteuid() != 0 || sh("mount -t tmpfs -o size=1m tmpfs " + shq(mnt) + " 2>&1") != 0) {
        if (why)
            *why = "cannot mount a tmpfs (needs root in a private mount namespace)";
        return nullptr;
    }
    full->mounted = true;
    auto loop = LoopDevice::attach(mnt + "/backing", size, 512, why);
    if (!loop)
        return nullptr;
    full->dev.emplace(std::move(*loop));
    // Every page of the tmpfs taken: the sparse backing file cannot grow.
    sh("dd if=/dev/zero of=" + shq(mnt + "/fill") + " bs=4k status=none 2>/dev/null");
    // dd is meant to end with an error when space runs out, so its exit code says nothing; the
    // free space that df reports decides.
    if (sh("test \"$(df --output=avail " + shq(mnt) + " | tail -1 | tr -d ' ')\" = 0") != 0) {
        if (why)
            *why = "the tmpfs did not fill up";
        return nullptr;
    }
    return full;
}

FullLoopDevice::~FullLoopDevice()
{
    // The loop device holds the backing file open, which would keep the tmpfs busy, so it is
    // detached before the unmount.
    dev.reset();
    if (mounted)
        sh("umount " + shq(dir.path()) + " 2>/dev/null");
}

bool enter_private_mount_namespace(std::string *why)
{
    const PrivateMounts plan = plan_private_mounts();
    std::string failure = plan.why;
    // The mounts are changed only after unshare has succeeded; otherwise the change would hit the
    // namespace the process came from. A plan that already carries a reason stops both steps.
    if (failure.empty() && (unshare(CLONE_NEWNS) != 0 || make_mounts_private(plan) != 0))
        failure = strerror(errno);
    if (!failure.empty() && why)
        *why = "no private mount namespace: " + failure;
    return failure.empty();
}

std::string board_test_refusal()
{
    if (geteuid() != 0)
        return "needs root (loop devices and a mount namespace)";
    // With -f alone losetup only names a free device and attaches nothing.
    if (sh(tool("losetup") + " -f >/dev/null 2>&1") != 0)
        return "losetup finds no free loop device";
    return {};
}

int sh(const std::string &command, std::string *out)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose, so a command that writes more than the pipe
    // holds is neither blocked nor cut off.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    // The output is handed over even when the command failed, which lets callers quote its
    // message. Only when popen itself fails is out left untouched.
    if (out)
        *out = text;
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string shq(const std::string &text)
{
    return shell_quote(text);
}

std::string text_of(const std::string &command)
{
    std::string out;
    sh(command, &out);
    return out;
}

std::string tree_of(const std::string &dir)
{
    // The && keeps a failed cd from listing the current folder instead; the result is then empty.
    return text_of("cd " + shq(dir) + " && find . | sort");
}

// A file that cannot be opened reads as an empty string, with no error. FakeTools::calls() and
// WriteThrottle rely on this.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put_file(const std::string &path, const std::string &content)
{
    // The folder is the text before the last slash, so the path must contain one.
    sh("mkdir -p -- " + shq(path.substr(0, path.rfind('/'))));
    write_file(path, content);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long file_size_of(const std::string &path)
{
    struct stat st;
    // stat follows links, unlike the lstat in exists(). For a block device the size is 0, not its
    // capacity.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string md5_of(const std::string &path)
{
    // Fed through standard input, md5sum prints "-" in place of a name, so the lines for a file
    // and a device with equal bytes compare equal.
    return text_of("md5sum < " + shq(path));
}

// A linear congruential generator on wrapping 32-bit arithmetic. The top byte is taken because the
// low bits of such a generator repeat after short periods. With seed 0, x starts at 1, becomes
// 1103527590, and the first byte is 0x41.
std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// cmp exits with 0 only for equal ranges, so a file that cannot be read gives false just as a
// difference does.
bool same_range(const std::string &a, long long a_off, const std::string &b, long long b_off, long long n)
{
    return sh("cmp -s -i " + std::to_string(a_off) + ":" + std::to_string(b_off) + " -n " + std::to_string(n) + " " +
              shq(a) + " " + shq(b)) == 0;
}

bool zeros(const std::string &path, long long offset, long long n)
{
    // /dev/zero never ends, so a file that stops before offset + n gives false.
    return same_range(path, offset, "/dev/zero", 0, n);
}

// getenv may return null, from which no std::string can be made.
FakeTools::FakeTools() : oldPath(getenv("PATH") ? getenv("PATH") : "")
{
    setenv("PATH", (folder.path() + ":" + oldPath).c_str(), 1);
}

FakeTools::~FakeTools()
{
    setenv("PATH", oldPath.c_str(), 1);
}

void FakeTools::add(const std::string &name, const std::string &body) const
{
    std::string path = folder.path() + "/" + name;
    // The path of the record is fixed when the script is written, so calls land there whatever
    // folder the caller is in. "$*" joins the arguments with spaces: `mount -t tmpfs x` adds the
    // line "-t tmpfs x". The body's exit code becomes the command's.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shq(path + ".calls") + "\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

void FakeTools::addMountTools() const
{
    add("mount");
    add("umount");
    add("mountpoint", "exit 1");
}

std::string FakeTools::calls(const std::string &name) const
{
    // A fake that was never called has no record yet, which reads as an empty string.
    return read_file(folder.path() + "/" + name + ".calls");
}

} // namespace testsupport
