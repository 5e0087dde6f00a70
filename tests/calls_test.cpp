// The build with nothing beyond POSIX and flock(), checked by its calls: a
// whole exchange, each program under strace, makes no call into Linux's
// extras. It skips in every other build.
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

// The requests that POSIX's terminal functions make: tcgetattr() and
// isatty(), tcsetattr(), tcflush(), tcdrain() and tcsendbreak(), tcflow().
const std::set<std::string> kTerminalRequests = {"TCGETS", "TCSETS", "TCSETSW", "TCSETSF",
                                                 "TCFLSH", "TCSBRK", "TCXONC"};

constexpr char kStrace[] = "/usr/bin/strace";

// The command that runs BIN under strace, its calls (and its children's)
// logged to LOG.
std::vector<std::string> traced(const std::string &bin, const std::string &log)
{
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", log};
    for (const std::string &word : program_command(bin))
        argv.push_back(word);
    return argv;
}

// What in the strace log TEXT goes beyond POSIX and flock(), a line each.
std::vector<std::string> extras_called(const std::string &text)
{
    std::vector<std::string> found;
    std::regex ioctl_request(R"re(ioctl\(\d+, ([A-Z0-9_]+))re");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::smatch request;
        if (line.find("/proc") != std::string::npos ||
            line.find("getdents64(") != std::string::npos ||
            line.find("statx(") != std::string::npos ||
            (std::regex_search(line, request, ioctl_request) &&
             kTerminalRequests.count(request[1].str()) == 0))
            found.push_back(line);
    }
    return found;
}

TEST(PosixCalls, ExchangeMakesNoCallBeyondPosixAndFlock)
{
    if (!POSIX_ONLY_BUILD)
        GTEST_SKIP() << "a check of the build with nothing beyond POSIX and flock()";
    if (!path_exists(kStrace))
        GTEST_SKIP() << "strace not installed";
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "strace would trace qemu-user's own calls";
    const std::string receiver_log = std::string(PORT_DIR) + "/receiver.calls";
    const std::string sender_log = std::string(PORT_DIR) + "/sender.calls";
    check_exchange(SENDER_BIN, SENDER_PORT, RECEIVER_BIN, RECEIVER_PORT,
                   [&](const std::string &bin) {
                       return traced(bin, bin == SENDER_BIN ? sender_log : receiver_log);
                   });

    for (const std::string &log : {sender_log, receiver_log}) {
        std::string text = file_read(log);
        std::remove(log.c_str());
        EXPECT_NE(text.find("flock("), std::string::npos) << log << " shows no flock:\n" << text;
        EXPECT_EQ(extras_called(text), std::vector<std::string>{}) << log;
    }
}

} // namespace
