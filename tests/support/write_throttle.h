// Holds the writes of chosen processes to one block device (a loop device
// of a test) to a rate, as a slow flash would take them: a block-I/O
// control group of the test's own (cgroup v1 blkio.throttle.write_bps_device,
// or v2 io.max where the io controller is on), removed again at the end.
// Writes that bypass the page cache are held; what the page cache writes
// back later is not.
#pragma once

#include <memory>
#include <string>

namespace testsupport
{

class WriteThrottle
{
public:
    // Null with the reason when this machine offers no such group.
    static std::unique_ptr<WriteThrottle> make(const std::string &device, long long bytesPerSecond, std::string *why);
    ~WriteThrottle(); // moves what is left back out, removes the group
    WriteThrottle(const WriteThrottle &) = delete;
    WriteThrottle &operator=(const WriteThrottle &) = delete;

    // Moves a process, with all its threads, into the group; true on success.
    bool add(long long pid) const;
    // Bytes that the group's processes have written to the device so far.
    long long written() const;

private:
    WriteThrottle() = default;
    std::string base;  // the hierarchy's root group
    std::string group; // ours, below it
    std::string majmin;
    bool v2 = false;
};

} // namespace testsupport
