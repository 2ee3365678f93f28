/*
 * Checks the text that the json_ calls leave at the path given to set_json_path, and which files
 * they leave alone. That path is process-wide state, so both tests point it into their own
 * temporary directory and end with an empty path, which keeps later calls from writing there.
 */
#include "tools/cardwatch/status2json.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <unistd.h>

using namespace testsupport;

TEST(StatusFile, HoldsExactlyOneWellFormedObjectPerState)
{
    TempDir t;
    const std::string path = t / "cardwatch.json";
    set_json_path(path.c_str());
    const std::string long300(300, 'x');
    struct Step {
        const char *label;
        std::function<void()> write;
        std::string expected;
    };
    // The order matters: the short done_with_ok text follows the 253-character message, so bytes
    // left over from the longer file would break the exact comparison.
    const Step steps[] = {
        {"preparing", json_preparing, R"({ "status": "preparing", "error_msg": "" })"},
        {"waiting", json_waiting, R"({ "status": "waiting_user", "error_msg": "" })"},
        {"socket error", [] { json_done_with_err("Failed to get tf card status.\n"); },
         R"({ "status": "done_with_error", "error_msg": "Failed to get tf card status." })"},
        {"backslash and line end", [] { json_done_with_err("C:\\%s\r\nsecond line", "dir"); },
         R"({ "status": "done_with_error", "error_msg": "C:/dir" })"},
        {"quotes and control characters escaped", [] { json_done_with_err("say \"%s\"\tnow", "hi"); },
         R"({ "status": "done_with_error", "error_msg": "say \"hi\"\u0009now" })"},
        {"message cut at 253 characters", [&] { json_done_with_err("%s", long300.c_str()); },
         R"({ "status": "done_with_error", "error_msg": ")" + std::string(253, 'x') + R"(" })"},
        {"shorter state replaces a longer one", json_done_with_ok, R"({ "status": "done_with_ok", "error_msg": "" })"},
        {"any state text escaped", [] { json_status("odd\"\\state"); },
         R"({ "status": "odd\"\\state", "error_msg": "" })"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        s.write();
        EXPECT_EQ(read_file(path), s.expected);
    }

    // Without a path nothing is written.
    set_json_path("");
    json_preparing();
    // The last step's text must still be there; a "preparing" object here would mean the old path
    // was still in use.
    EXPECT_EQ(read_file(path), steps[7].expected);
}

TEST(StatusFile, NeverWritesThroughAPlantedLink)
{
    TempDir t;
    write_file(t / "precious", "keep");
    // Asserted because without the link "precious" would keep its content whatever json_waiting
    // does, and the final check would prove nothing.
    ASSERT_EQ(symlink((t / "precious").c_str(), (t / "cardwatch.json").c_str()), 0);
    set_json_path((t / "cardwatch.json").c_str());
    json_waiting();
    set_json_path("");
    EXPECT_EQ(read_file(t / "precious"), "keep");
}
