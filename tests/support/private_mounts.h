// Keeps what a test mounts in a mount namespace of its own from reaching any
// other namespace, also in a chroot whose "/" is not a mount point.
#pragma once

#include <string>
#include <vector>

namespace testsupport
{

// The mount points to make private, recursively, once inside the new
// namespace. Normally just "/". In a chroot "/" is a plain directory that the
// kernel will not change; the mounts seen below it are listed instead, which
// is only enough when the hidden mount that holds "/" passes nothing on.
// `why` says what stands in the way when it cannot be done safely.
struct PrivateMounts {
    std::vector<std::string> points;
    std::string why;
};

PrivateMounts plan_private_mounts();

// Makes the planned points private in the caller's mount namespace. Only
// system calls, so that a forked child may call it. 0, or -1 with errno set.
int make_mounts_private(const PrivateMounts &plan);

} // namespace testsupport
