// Both programs started with stdio closed, full, unread or in a file at its
// size limit, as a service manager or a cron wrapper may leave it. Only the record ever crosses the
// line; a report that does not reach stdout fails the run, and then the
// receiver takes nothing from its port.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace
{

const std::string kRecord = "12345678901234567";

struct StdioCase {
    const char *name;
    Stdio stdio;
    const char *lost; // why the report did not reach stdout; "" when it did
    int status;       // exit status, or killed_by(signal)
};

// The line PROGRAM prints on stderr when its report was lost, for WHY.
std::string stdout_lost(const std::string &program, const std::string &why)
{
    return expected_line("stdout_lost", {{"program", program}, {"why", why}});
}

// The line a program prints on stderr when its report was lost, if any.
std::string lost_line(const std::string &program, const StdioCase &c)
{
    return *c.lost == '\0' ? "" : stdout_lost(program, c.lost);
}

bool killed(const StdioCase &c)
{
    return c.status >= killed_by(1);
}

class SenderStdio : public ::testing::TestWithParam<StdioCase>
{
};

class ReceiverStdio : public ::testing::TestWithParam<StdioCase>
{
};

TEST_P(SenderStdio, OnlyTheRecordCrossesTheLine)
{
    const StdioCase &c = GetParam();
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process sender({SENDER_BIN}, c.stdio);
    Result r = sender.finish();

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Killed at its first line, the sender has written nothing yet.
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), killed(c) ? "" : kRecord);
    if (c.stdio.out == Stream::Pipe) {
        EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    }
    if (c.stdio.err == Stream::Pipe) {
        EXPECT_EQ(r.err, lost_line("sender", c));
    }
}

// The record is waiting in the port, with a byte after it, before the
// receiver starts.
TEST_P(ReceiverStdio, ShowsTheRecordOrTakesNothing)
{
    const StdioCase &c = GetParam();
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    pty.send(kRecord + "+");
    Process receiver({RECEIVER_BIN}, c.stdio);
    Result r = receiver.finish();

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    bool shown = c.status == 0;
    EXPECT_EQ(drain(pty.slave(), milliseconds(200)), shown ? "+" : kRecord + "+");
    EXPECT_EQ(drain(pty.master(), milliseconds(10)), "") << "the receiver wrote to its port";
    if (c.stdio.out == Stream::Pipe) {
        EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(17) +
                             key_lines("123", "4567890123", "4567"));
    }
    if (c.stdio.err == Stream::Pipe) {
        EXPECT_EQ(r.err, lost_line("receiver", c));
    }
}

constexpr Stream kNull = Stream::Null;
constexpr Stream kPipe = Stream::Pipe;
constexpr Stream kClosed = Stream::Closed;
constexpr Stream kFull = Stream::Full;
constexpr Stream kAtLimit = Stream::SizeLimit;
constexpr const char *kBadFd = "Bad file descriptor";
constexpr const char *kNoSpace = "No space left on device";
constexpr const char *kTooLarge = "File too large";

const auto kCases = ::testing::Values(
    StdioCase{"StdinClosed", {kClosed, kPipe, kPipe}, "", 0},
    StdioCase{"StdoutClosed", {kNull, kClosed, kPipe}, kBadFd, 1},
    StdioCase{"StderrClosed", {kNull, kPipe, kClosed}, "", 0},
    StdioCase{"StdinAndStdoutClosed", {kClosed, kClosed, kPipe}, kBadFd, 1},
    StdioCase{"StdinAndStderrClosed", {kClosed, kPipe, kClosed}, "", 0},
    StdioCase{"StdoutAndStderrClosed", {kNull, kClosed, kClosed}, kBadFd, 1},
    StdioCase{"AllClosed", {kClosed, kClosed, kClosed}, kBadFd, 1},
    StdioCase{"StdoutFull", {kNull, kFull, kPipe}, kNoSpace, 1},
    StdioCase{"StdoutFullStderrClosed", {kNull, kFull, kClosed}, kNoSpace, 1},
    StdioCase{"StdinClosedStdoutFull", {kClosed, kFull, kPipe}, kNoSpace, 1},
    // `ulimit -f` and a log that reached it: the SIGXFSZ of the program's
    // own write ends nothing, and the write fails as any other does.
    StdioCase{"StdoutAtItsSizeLimit", {kNull, kAtLimit, kPipe}, kTooLarge, 1},
    StdioCase{"StdoutAndStderrAtTheirSizeLimit", {kNull, kAtLimit, kAtLimit}, kTooLarge, 1},
    // `prog | head` once head has gone: the default action of SIGPIPE.
    StdioCase{"StdoutUnread", {kNull, Stream::NoReader, kPipe}, "", killed_by(SIGPIPE)});

auto case_name = [](const auto &test) { return std::string(test.param.name); };

INSTANTIATE_TEST_SUITE_P(Stdio, SenderStdio, kCases, case_name);
INSTANTIATE_TEST_SUITE_P(Stdio, ReceiverStdio, kCases, case_name);

// A file whose size limit comes within the report takes the lines before
// it; the rest is lost, and said on stderr.
TEST(SenderStdio, StdoutReachesItsSizeLimitWithinTheReport)
{
    const std::string fitted = "argc [1]\nfp [3]\n";
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process sender({SENDER_BIN}, Stdio{kNull, kAtLimit, kPipe, fitted.size()});
    Result r = sender.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
    EXPECT_EQ(r.out, fitted);
    EXPECT_EQ(r.err, stdout_lost("sender", kTooLarge));
}

// The SIGXFSZ of a report line lost to the limit is that write's alone:
// the sender keeps its lock file while it holds the port, and removes it
// at its end.
TEST(SenderStdio, KeepsItsLockFileAfterALineLostToTheSizeLimit)
{
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    const std::string lock_file = pty_lock_file(pty);
    Process sender({SENDER_BIN}, Stdio{kNull, kAtLimit, kPipe, 0});
    std::string line;
    ASSERT_TRUE(eventually([&] {
        line += drain(pty.master(), milliseconds(20));
        return line.size() >= kRecord.size();
    })) << line;
    EXPECT_TRUE(path_exists(lock_file)) << "the lock file went before the hold's end";
    Result r = sender.finish();
    EXPECT_EQ(line, kRecord);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(path_exists(lock_file));
}

// The header fits, so the receiver takes the record; its lines do not.
TEST(ReceiverStdio, StdoutReachesItsSizeLimitWithinTheReport)
{
    const std::string fitted = receiver_header(kPortFd);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    pty.send(kRecord + "+");
    Process receiver({RECEIVER_BIN}, Stdio{kNull, kAtLimit, kPipe, fitted.size()});
    Result r = receiver.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(drain(pty.slave(), milliseconds(200)), "+");
    EXPECT_EQ(r.out, fitted);
    EXPECT_EQ(r.err, stdout_lost("receiver", kTooLarge));
}

// A stderr that nobody reads (a full pipe, a terminal stopped by Ctrl-S)
// holds up the program's line that the lock file cannot be taken, for a
// folder squats on its name; a SIGTERM still ends it at once, and its
// port is left as it was.
void expect_signal_taken_while_stderr_stalls(const std::string &bin, const std::string &port_path)
{
    Pty pty;
    PortNode port = PortNode::link(port_path, pty.slave_path());
    const std::string squatter = pty_lock_file(pty);
    ASSERT_EQ(mkdir(squatter.c_str(), 0755), 0) << squatter;
    Process program({bin}, Stdio{Stream::Null, Stream::Pipe, Stream::Stalled});
    bool stalled =
        eventually([&] { return program.waits_in().find("pipe_write") != std::string::npos; });
    kill(program.pid(), SIGTERM);
    Result r = program.finish(milliseconds(2000));
    rmdir(squatter.c_str());
    ASSERT_TRUE(stalled) << "it never wrote to stderr";
    EXPECT_FALSE(r.timed_out) << "SIGTERM was held off while stderr stalled";
    EXPECT_EQ(r.status, killed_by(SIGTERM));
    EXPECT_EQ(drain(pty.master(), milliseconds(100)), "");
}

TEST(SenderStdio, StalledStderrKeepsNoSignalOut)
{
    expect_signal_taken_while_stderr_stalls(SENDER_BIN, SENDER_PORT);
}

TEST(ReceiverStdio, StalledStderrKeepsNoSignalOut)
{
    expect_signal_taken_while_stderr_stalls(RECEIVER_BIN, RECEIVER_PORT);
}

} // namespace

// The look's line for a program that shares the port comes from a signal
// handler; while a stderr that nobody reads holds it up, the same signal
// sent from outside still ends the receiver, its lock file gone.
TEST(ReceiverStdio, StalledLookLineKeepsNoRealtimeSignalOut)
{
    SKIP_WITHOUT_EXTRA("/proc");
    // qemu-user gives the guest's realtime signals other host numbers.
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "a realtime signal under qemu-user is another host signal";
    SharedPort shared(RECEIVER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    Process receiver({RECEIVER_BIN}, Stdio{Stream::Null, Stream::Pipe, Stream::Stalled});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // The programs' C library may keep more realtime signals than this one's.
    const int look_signal = first_realtime_signal_caught(receiver.pid());
    ASSERT_NE(look_signal, 0);
    bool stalled =
        eventually([&] { return receiver.waits_in().find("pipe_write") != std::string::npos; });
    kill(receiver.pid(), look_signal);
    Result r = receiver.finish(milliseconds(2000));
    ASSERT_TRUE(stalled) << "the look never wrote to stderr";
    EXPECT_FALSE(r.timed_out) << "its signal was held off while the look's line stalled";
    EXPECT_EQ(r.status, killed_by(look_signal));
    EXPECT_FALSE(path_exists(pty_lock_file(shared.pty())));
}
