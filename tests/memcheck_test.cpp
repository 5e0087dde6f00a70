// Both programs under valgrind memcheck: no memory error and no heap use,
// stdio's buffer included.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

constexpr milliseconds kValgrindTimeout{60000};

// Runs BIN under memcheck. The log goes to a file on a high descriptor, so
// the program's own stderr stays apart and its port still gets descriptor 3.
Process memcheck(const char *bin, const std::string &log)
{
    return Process({"/bin/sh", "-c",
                    "exec valgrind --error-exitcode=99 --leak-check=full --log-fd=9 \"$1\" "
                    "9>\"$0\"",
                    log, bin});
}

// Why memcheck cannot run here, or "" when it can.
std::string memcheck_unavailable()
{
    if (*MEMCHECK_UNAVAILABLE != '\0')
        return MEMCHECK_UNAVAILABLE;
    return tool_installed("valgrind") ? "" : "valgrind not installed";
}

// The log's text; the file goes.
std::string log_take(const std::string &path)
{
    std::string text = file_read(path);
    std::remove(path.c_str());
    return text;
}

// No error, and no heap but the C library's own ALLOCS blocks, all freed.
void expect_clean(const std::string &log, int allocs = 0)
{
    const std::string heap = "total heap usage: " + std::to_string(allocs) + " allocs, " +
                             std::to_string(allocs) + " frees, ";
    EXPECT_NE(log.find(heap), std::string::npos) << log;
    EXPECT_NE(
        log.find(allocs == 0 ? heap + "0 bytes allocated" : "in use at exit: 0 bytes in 0 blocks"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
}

TEST(Memcheck, SenderOverPty)
{
    if (std::string why = memcheck_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    std::string log = std::string(PORT_DIR) + "/sender.memcheck";
    Process sender = memcheck(SENDER_BIN, log);
    Result r = sender.finish(kValgrindTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), "12345678901234567");
    expect_clean(log_take(log));
}

TEST(Memcheck, ReceiverOverPty)
{
    if (std::string why = memcheck_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    std::string log = std::string(PORT_DIR) + "/receiver.memcheck";
    Process receiver = memcheck(RECEIVER_BIN, log);
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd), kValgrindTimeout)) << receiver.out();
    // Past 2 s, the receiver looks for the port's other openers, from its
    // timer's handler.
    receiver.watch(milliseconds(2500));
    // An escaped byte and a zero byte take the rendering's other paths.
    std::string record = "123\x1b"
                         "567890123";
    record += '\0';
    record += "567";
    pty.send(record);
    Result r = receiver.finish(kValgrindTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "\\x1b567890123", ""));
    // librt's timer_create (glibc before 2.34) allocates the look's timer,
    // and timer_delete frees it.
    expect_clean(log_take(log), TIMER_ON_HEAP ? 1 : 0);
}

} // namespace
