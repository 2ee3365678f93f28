// Runs a program on the simulated board so that its own re-reads of a
// partition table (the BLKRRPART ioctl, from it or from any process it
// starts) are answered as a kernel that parses tables answers them: the
// kernel of this machine parses none and drops every partition of the disk,
// so the re-read is done and then the harness outside lays the partitions of
// the new table, all before the ioctl returns to its caller.
//
//   simboard-rereadpt RETABLE-DIR PROGRAM [ARGUMENTS...]
//
// The program keeps this process's number (the board's tests signal it and
// read its mounts by it); a process outside the program's seccomp filter,
// and no child of the program, answers the re-reads. RETABLE-DIR is the board's folder of the harness's
// request pipe, where the table tools of the board ask as well.
#include <cerrno>
#include <cstddef>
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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// ioctl(fd, BLKRRPART) goes to the listener; every other call runs as it is.
// The request is an unsigned int to the kernel: only the low half counts.
int install_filter()
{
    constexpr unsigned request_low = offsetof(seccomp_data, args) + sizeof(__u64) * 1;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BLKRRPART, 1, 0),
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

// Answers the re-reads until no process of the program is left.
[[noreturn]] void answer_rereads(int listener, const std::string &dir)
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
        if (fd < 0) {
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
    if (argc < 3) {
        fprintf(stderr, "usage: simboard-rereadpt RETABLE-DIR PROGRAM [ARGUMENTS...]\n");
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
        answer_rereads(listener, argv[1]);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("cannot start what answers the program's re-reads of partition tables");
        return 1;
    }
    close(pair[1]);
    const int listener = install_filter();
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
