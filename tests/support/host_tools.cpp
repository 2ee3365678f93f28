/*
 * Looks programs up by walking PATH and then the fixed sbin folders, and extends this process's
 * PATH with the same folders. The lookup reads PATH afresh on each call, so it follows later
 * changes.
 */
#include "tests/support/host_tools.h"

#include "board/seams.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{

namespace
{
const char *const kSbinFolders[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};
}

std::string find_tool(const std::string &name)
{
    // A name with a slash is a path already, not something to search for.
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char *path = getenv("PATH");
    std::string folders = path ? path : "";
    for (const char *sbin : kSbinFolders)
        folders += std::string(":") + sbin;
    size_t begin = 0;
    for (;;) {
        const size_t end = folders.find(':', begin);
        const std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty entry, as in "/bin::/usr/bin", is skipped rather than taken as the current
        // folder.
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            return {};
        begin = end + 1;
    }
}

std::string tool(const std::string &name)
{
    const std::string found = find_tool(name);
    return found.empty() ? name : shell_quote(found);
}

void add_sbin_folders_to_path()
{
    // Without PATH the shell searches its default folders, which must stay.
    const char *path = getenv("PATH");
    std::string value = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (const char *sbin : kSbinFolders) {
        // The added colons make whole entries match: "/usr/sbin:/bin" contains the text "/sbin"
        // but no entry ":/sbin:", so /sbin is still appended.
        if ((":" + value + ":").find(std::string(":") + sbin + ":") != std::string::npos)
            continue;
        if (!value.empty())
            value += ':';
        value += sbin;
    }
    setenv("PATH", value.c_str(), 1);
}

} // namespace testsupport
