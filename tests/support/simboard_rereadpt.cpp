// Runs a program on the simulated board so that its own re-reads of a
// partition table (the BLKRRPART ioctl, from it or from any process it
// starts) are answered as a kernel that parses tables answers them: the
// kernel of this machine parses none and drops every partition of the disk,
// so the re-read is done and then the harness outside lays the partitions of
// the new table, all before the ioctl returns to its caller.
//
//   simboard-rereadpt [--ufs UFS-DIR] RETABLE-DIR PROGRAM [ARGUMENTS...]
//
// With --ufs the board's UFS device is answered the same way: the program's
// SG_IO on the UFS host's bsg node (/dev/bsg/ufs-bsg0) reads and writes the
// device's descriptors and attributes, kept as files in UFS-DIR (device,
// geometry, config; attr-00, attr-0a, attr-0b holding a decimal number), as
// the device answers its query requests. A descriptor write is refused while
// bConfigDescrLock is set; the configuration takes effect when the host is
// rescanned, which the harness sees (see ufs_server in scripts/simboard).
// Every other SG_IO runs as it is.
//
// The program keeps this process's number (the board's tests signal it and
// read its mounts by it); a process outside the program's seccomp filter,
// and no child of the program, answers the re-reads. RETABLE-DIR is the board's folder of the harness's
// request pipe, where the table tools of the board ask as well.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// How long one laying may take before the re-read returns without it: a
// guard against a harness that has gone, not a wait for anything.
constexpr int kLayGuardMs = 120000;

void say(const char *what)
{
    fprintf(stderr, "simboard: %s: %s\n", what, strerror(errno));
}

// ioctl(fd, BLKRRPART) and, for a board with a UFS device, ioctl(fd, SG_IO)
// go to the listener; every other call runs as it is. The request is an
// unsigned int to the kernel: only the low half counts.
int install_filter(bool ufs)
{
    constexpr unsigned request_low = offsetof(seccomp_data, args) + sizeof(__u64) * 1;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BLKRRPART, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ufs ? SG_IO : BLKRRPART, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// A message of one byte that carries one descriptor (in the buffers given).
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

int send_fd(int sock, int fd)
{
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &m.msg, 0) == 1 ? 0 : -1;
}

int receive_fd(int sock)
{
    FdMessage m;
    if (recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The caller's own open file behind its descriptor number, so that the
// re-read runs with the caller's open mode (its exclusive hold among it).
int callers_file(pid_t thread, unsigned long long number)
{
#ifndef PIDFD_THREAD
    constexpr unsigned PIDFD_THREAD = O_EXCL;
#endif
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, thread, PIDFD_THREAD));
    if (pidfd < 0)
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, thread, 0));
    if (pidfd < 0)
        return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(number), 0));
    const int err = errno;
    close(pidfd);
    errno = err;
    return fd;
}

// Whether the calling thread may re-read a table at all: the kernel asks
// for CAP_SYS_ADMIN in the caller's effective set, whoever answers it here.
bool may_reread(pid_t thread)
{
    FILE *status = fopen(("/proc/" + std::to_string(thread) + "/status").c_str(), "re");
    if (!status)
        return false;
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, status))
        found = sscanf(line, "CapEff: %llx", &effective) == 1;
    fclose(status);
    constexpr int cap_sys_admin = 21;
    return found && (effective >> cap_sys_admin & 1);
}

// Asks the harness to lay the partitions of the disk's table, as the board's
// table tools do (see build_retable_tools in scripts/simboard), and waits
// for its answer.
void lay_partitions(const std::string &dir, dev_t disk)
{
    const std::string reply = dir + "/reply." + std::to_string(getpid());
    unlink(reply.c_str());
    if (mkfifo(reply.c_str(), 0600) != 0)
        return say("no reply pipe for the partitions of a re-read table");
    const int answer = open(reply.c_str(), O_RDWR | O_CLOEXEC);
    const int requests = open((dir + "/requests").c_str(), O_WRONLY | O_CLOEXEC);
    if (answer >= 0 && requests >= 0) {
        const std::string line =
            std::to_string(getpid()) + " " + std::to_string(major(disk)) + ":" + std::to_string(minor(disk)) + "\n";
        pollfd p{answer, POLLIN, 0};
        char laid[64];
        if (write(requests, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            poll(&p, 1, kLayGuardMs) != 1 || read(answer, laid, sizeof laid) <= 0)
            fprintf(stderr, "simboard: the partitions of the re-read table were not laid\n");
    } else {
        say("cannot ask the harness for the partitions of a re-read table");
    }
    if (requests >= 0)
        close(requests);
    if (answer >= 0)
        close(answer);
    unlink(reply.c_str());
}

// ---- the UFS device

constexpr const char *kBsgNode = "/dev/bsg/ufs-bsg0";

bool read_state(const std::string &path, std::vector<uint8_t> *bytes)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    uint8_t buf[256];
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    bytes->assign(buf, buf + n);
    return true;
}

bool write_state(const std::string &path, const void *data, size_t len)
{
    // Whole or not at all: the harness reads it at the rescan.
    const std::string part = path + ".new";
    FILE *f = fopen(part.c_str(), "wbe");
    if (!f)
        return false;
    const bool ok = fwrite(data, 1, len, f) == len && fflush(f) == 0 && fsync(fileno(f)) == 0;
    fclose(f);
    return ok && rename(part.c_str(), path.c_str()) == 0;
}

bool read_attr(const std::string &dir, unsigned idn, uint32_t *value)
{
    char name[16];
    snprintf(name, sizeof name, "/attr-%02x", idn);
    FILE *f = fopen((dir + name).c_str(), "re");
    if (!f)
        return false;
    unsigned long v = 0;
    const bool ok = fscanf(f, "%lu", &v) == 1;
    fclose(f);
    *value = static_cast<uint32_t>(v);
    return ok;
}

bool write_attr(const std::string &dir, unsigned idn, uint32_t value)
{
    char name[16];
    snprintf(name, sizeof name, "/attr-%02x", idn);
    const std::string text = std::to_string(value) + "\n";
    return write_state(dir + name, text.data(), text.size());
}

const char *desc_file(unsigned idn)
{
    switch (idn) {
    case 0:
        return "/device";
    case 1:
        return "/config";
    case 7:
        return "/geometry";
    default:
        return nullptr;
    }
}

bool peer_read(pid_t pid, uint64_t address, void *into, size_t len)
{
    iovec local{into, len}, remote{reinterpret_cast<void *>(address), len};
    return len == 0 || process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool peer_write(pid_t pid, uint64_t address, const void *from, size_t len)
{
    iovec local{const_cast<void *>(from), len}, remote{reinterpret_cast<void *>(address), len};
    return len == 0 || process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Answers one query request of the program as the device does: descriptor
// reads and writes (the configuration only, unless locked), attribute
// reads and writes; the reply carries the query response UPIU. 0, or the
// errno of a call the device could not even take.
int answer_query(pid_t pid, uint64_t header, const std::string &dir)
{
    sg_io_v4 h{};
    if (!peer_read(pid, header, &h, sizeof h))
        return EFAULT;
    if (h.guard != 'Q' || h.protocol != BSG_PROTOCOL_SCSI || h.subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT ||
        h.request_len < 36 || h.max_response_len < 40)
        return EINVAL;
    uint8_t rq[36];
    if (!peer_read(pid, h.request, rq, sizeof rq))
        return EFAULT;
    const uint8_t function = rq[9], opcode = rq[16], idn = rq[17], index = rq[18];
    const uint16_t length = be16(rq + 22);
    uint32_t value = static_cast<uint32_t>(rq[24]) << 24 | rq[25] << 16 | rq[26] << 8 | rq[27];
    uint8_t response = 0; // success
    uint16_t answered = 0;
    enum : uint8_t {
        NOT_READABLE = 0xF6,
        NOT_WRITTEN = 0xF7,
        ALREADY_WRITTEN = 0xF8,
        BAD_LENGTH = 0xF9,
        BAD_INDEX = 0xFC,
        BAD_IDN = 0xFD,
        BAD_OPCODE = 0xFE,
        FAILURE = 0xFF
    };
    const bool reading = function == 0x01, writing = function == 0x81;
    if (opcode == 1 && reading) {
        std::vector<uint8_t> desc;
        const char *file = desc_file(idn);
        if (!file)
            response = BAD_IDN;
        else if (index != 0)
            response = BAD_INDEX;
        else if (!read_state(dir + file, &desc))
            response = NOT_READABLE;
        else {
            answered = static_cast<uint16_t>(std::min<size_t>({length, desc.size(), h.din_xfer_len}));
            if (!peer_write(pid, h.din_xferp, desc.data(), answered))
                return EFAULT;
        }
    } else if (opcode == 2 && writing) {
        std::vector<uint8_t> config, device, data(h.dout_xfer_len);
        uint32_t locked = 1;
        if (!peer_read(pid, h.dout_xferp, data.data(), data.size()))
            return EFAULT;
        if (idn != 1)
            response = NOT_WRITTEN;
        else if (index != 0)
            response = BAD_INDEX;
        else if (!read_attr(dir, 0x0B, &locked) || locked != 0)
            response = NOT_WRITTEN;
        else if (!read_state(dir + "/config", &config) || !read_state(dir + "/device", &device) || device.size() < 0x1C)
            response = FAILURE;
        else if (length != config.size() || data.size() != config.size())
            response = BAD_LENGTH;
        else {
            // The device descriptor tells what the configuration defines.
            const unsigned header_len = device[0x1A], unit_len = device[0x1B];
            int enabled = 0;
            for (unsigned n = 0; n < 8 && header_len + unit_len * (n + 1) <= data.size(); ++n)
                enabled += data[header_len + unit_len * n] != 0;
            device[6] = static_cast<uint8_t>(enabled);
            device[8] = data[3];
            if (!write_state(dir + "/config", data.data(), data.size()) ||
                !write_state(dir + "/device", device.data(), device.size()))
                response = FAILURE;
            else
                answered = length;
        }
    } else if (opcode == 3 && reading) {
        if (idn != 0x00 && idn != 0x0A && idn != 0x0B)
            response = BAD_IDN;
        else if (!read_attr(dir, idn, &value))
            response = NOT_READABLE;
    } else if (opcode == 4 && writing) {
        uint32_t held = 0;
        if (idn != 0x00 && idn != 0x0A && idn != 0x0B)
            response = BAD_IDN;
        else if (idn == 0x0B && read_attr(dir, idn, &held) && held != 0)
            response = ALREADY_WRITTEN; // the lock is written once, for good
        else if (!write_attr(dir, idn, value))
            response = NOT_WRITTEN;
        value = 0;
    } else {
        response = BAD_OPCODE;
    }

    uint8_t rp[40] = {};
    const uint32_t result = 0, payload = sizeof rp;
    memcpy(rp, &result, 4);
    memcpy(rp + 4, &payload, 4);
    rp[8] = 0x36; // query response
    rp[13] = function;
    rp[14] = response;
    rp[20] = opcode;
    rp[21] = idn;
    rp[22] = index;
    rp[23] = rq[19];
    rp[26] = static_cast<uint8_t>(answered >> 8);
    rp[27] = static_cast<uint8_t>(answered);
    for (int i = 0; i < 4; ++i)
        rp[28 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    h.info = 0;
    h.response_len = sizeof rp;
    h.din_resid = 0;
    h.dout_resid = 0;
    if (!peer_write(pid, h.response, rp, sizeof rp) || !peer_write(pid, header, &h, sizeof h))
        return EFAULT;
    return 0;
}

// The caller's descriptor names the board's UFS bsg node.
bool is_bsg_node(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(kBsgNode, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Answers the re-reads until no process of the program is left.
[[noreturn]] void answer_rereads(int listener, const std::string &dir, const std::string &ufs)
{
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (!(p.revents & POLLIN))
            _exit(0); // every process under the filter has ended
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
            continue; // the caller went away before it was read
        seccomp_notif_resp response{};
        response.id = request.id;
        const int fd = callers_file(static_cast<pid_t>(request.pid), request.data.args[0]);
        // The descriptor is surely the caller's only while it still waits.
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        struct stat st;
        const bool disk = fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
        if ((request.data.args[1] & 0xFFFFFFFFu) == SG_IO) {
            // Only the UFS host's node is the board's to answer.
            if (fd >= 0 && is_bsg_node(fd))
                response.error = -answer_query(static_cast<pid_t>(request.pid), request.data.args[2], ufs);
            else
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else if (fd < 0) {
            response.error = -EBADF;
        } else if (disk && !may_reread(static_cast<pid_t>(request.pid))) {
            response.error = -EACCES;
        } else {
            const int rc = ioctl(fd, BLKRRPART, 0);
            response.error = rc == 0 ? 0 : -errno;
            if (rc == 0 && disk)
                lay_partitions(dir, st.st_rdev);
        }
        if (fd >= 0)
            close(fd);
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string ufs;
    if (argc > 2 && strcmp(argv[1], "--ufs") == 0) {
        ufs = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: simboard-rereadpt [--ufs UFS-DIR] RETABLE-DIR PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        say("socketpair");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        say("fork");
        return 1;
    }
    if (child == 0) {
        // Forked once more and left, so that the answerer is no child of the
        // program: its children are only those it starts itself.
        const pid_t answerer = fork();
        if (answerer != 0)
            _exit(answerer < 0 ? 1 : 0);
        close(pair[0]);
        const int listener = receive_fd(pair[1]);
        close(pair[1]);
        if (listener < 0)
            _exit(1);
        answer_rereads(listener, argv[1], ufs);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("cannot start what answers the program's re-reads of partition tables");
        return 1;
    }
    close(pair[1]);
    const int listener = install_filter(!ufs.empty());
    if (listener < 0 || send_fd(pair[0], listener) != 0) {
        say("cannot answer the program's re-reads of partition tables");
        return 1;
    }
    close(listener);
    close(pair[0]);
    execvp(argv[2], argv + 2);
    say(argv[2]);
    return 127;
}
