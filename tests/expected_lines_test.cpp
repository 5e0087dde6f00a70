// The virtual machines' suites build the lines they expect over the same
// templates as the harness: each of their builders gives the line that
// the harness's gives, and every suite still imports what it uses.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

// What the suites' module of expected lines gives for each of CALLS,
// Python expressions over its names; the suites are imported first.
std::vector<std::string> vm_lines(const std::vector<std::string> &calls)
{
    const std::string script = "import sys\n"
                               "sys.path.insert(0, sys.argv[1])\n"
                               "import uart_test, expected\n"
                               "for call in sys.argv[2:]:\n"
                               "    sys.stdout.write(eval(call, vars(expected)) + '\\0')\n";
    std::vector<std::string> argv = {kPython, "-B", "-c", script, VM_SUITES};
    argv.insert(argv.end(), calls.begin(), calls.end());
    Result r = Process(argv).finish();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    return lines;
}

TEST(ExpectedLines, TheVirtualMachinesBuildTheHarnessLines)
{
    // Each call of the suites' builders, and the harness's line for it.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"sender_report()", sender_report(1, kPortFd, 3, 10, 4)},
        {"sender_report(fd=-1, writes=(-1, -1, -1))", sender_report(1, -1, -1, -1, -1)},
        {"receiver_header(-1)", receiver_header(-1)},
        {"read_line(5) + key_lines('123', '45', '')", read_line(5) + key_lines("123", "45", "")},
        {"HUNG_UP", read_fail_line("line hung up")},
        {"no_port_line('sender', 'ttyUSB0')", no_port_line("sender", "/dev/ttyUSB0")},
        {"sharers_line('receiver', 'ttyS0', (12, 'sleep'), (345, 'cat'))",
         sharers_line("receiver", "/dev/ttyS0", {{12, "sleep"}, {345, "cat"}})},
        {"sharers_line('sender', 'ttyS1', (12, 'getty'))",
         sharers_line("sender", "/dev/ttyS1", {{12, "getty"}})},
        {"damage_line('/dev/ttyS0', BREAK)",
         damage_line("/dev/ttyS0", "1 break " + expected_line("damage_break_hint"))},
        {"STALLED_BY_XOFF", stalled_line("/dev/ttyS1", 17, "stalled_xoff")},
        {"STALLED_BY_CTS", stalled_line("/dev/ttyS1", 17, "stalled_cts_low")},
        {"canonical_note('/dev/ttyS0')", expected_line("canonical_note", {{"port", "/dev/ttyS0"}})},
        {"console_line('ttyS1', 'ttyS1')",
         expected_line("console", {{"port", "/dev/ttyS1"}, {"console", "ttyS1"}})},
    };
    // The suites test the packaged programs, which name a holder in full.
    if (!POSIX_ONLY_BUILD) {
        rows.push_back({"flock_held_line('receiver', 'ttyS0', 12)",
                        flock_held_line("receiver", "/dev/ttyS0", 12, "flock")});
        rows.push_back({"lock_held_line('sender', 'ttyS1', 12, 'receiver', 'alice')",
                        lock_held_line("sender", "/dev/ttyS1", 12, "receiver",
                                       "/var/lock/LCK..ttyS1", "alice")});
    }
    std::vector<std::string> calls;
    for (const auto &row : rows)
        calls.push_back(row.first);
    const std::vector<std::string> built = vm_lines(calls);
    ASSERT_EQ(built.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(built[i], rows[i].second) << rows[i].first;
}

} // namespace
