// The sender, run as a process against a pty standing in for its port.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace
{

const std::string kRecord = "12345678901234567";

struct LineCapture {
    std::string bytes;
    Clock::time_point last_byte;
    Clock::time_point hang_up;
    bool hung_up = false;
};

// Reads the far end of the line until the sender's close hangs it up.
LineCapture capture_until_hangup(int master)
{
    LineCapture line;
    auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
        pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        char buf[64];
        ssize_t n = (pfd.revents & POLLIN) ? read(master, buf, sizeof(buf)) : -1;
        if (n > 0) {
            line.bytes.append(buf, static_cast<size_t>(n));
            line.last_byte = Clock::now();
            continue;
        }
        line.hang_up = Clock::now();
        line.hung_up = true;
        return line;
    }
    return line;
}

TEST(Send, RecordCrossesTheLineThenPortHeldOpenASecond)
{
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process sender({SENDER_BIN});
    // Once the sender holds the port, ours can go: its close then shows as a
    // hang-up at the far end.
    ASSERT_TRUE(sender.wait_output("fp [3]\n")) << sender.out();
    pty.close_slave();

    LineCapture line = capture_until_hangup(pty.master());
    Result r = sender.finish();

    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(line.bytes, kRecord); // digits only: no separator or terminator
    ASSERT_TRUE(line.hung_up);
    double held = std::chrono::duration<double>(line.hang_up - line.last_byte).count();
    EXPECT_GT(held, 0.8);
    EXPECT_LT(held, 3.0);
}

// What the sender asked of write() on the port, seen by strace.
TEST(Send, EachFieldInOneWrite)
{
    if (!tool_installed("strace"))
        GTEST_SKIP() << "strace not installed";
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    std::string log = std::string(PORT_DIR) + "/sender.strace";
    // LeakSanitizer, in a sanitized build, cannot run under ptrace.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
        "exec strace -qq -e trace=write -o \"$0\" \"$@\"",
        log};
    for (const std::string &word : program_command(SENDER_BIN))
        argv.push_back(word);
    Process traced(argv);
    Result r = traced.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);

    std::string text = file_read(log);
    std::remove(log.c_str());
    std::regex port_write(R"re(write\(3, "([^"]*)", (\d+)\)\s*= (-?\d+))re");
    std::vector<std::string> writes;
    for (std::sregex_iterator it(text.begin(), text.end(), port_write), end; it != end; ++it)
        writes.push_back((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str());
    EXPECT_EQ(writes, (std::vector<std::string>{"123/3/3", "4567890123/10/10", "4567/4/4"}))
        << text;
}

// What the sender says of arguments, which it does not read.
std::string arguments_note()
{
    return expected_line("arguments_note", {{"port", SENDER_PORT}});
}

// `sender /dev/ttyUSB0` still sends on its own port, and says so.
TEST(Send, ArgumentsAreNotReadAndTheNoteNamesThePort)
{
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process sender({SENDER_BIN, "/dev/ttyUSB0"});
    Result r = sender.finish();

    EXPECT_EQ(r.out, sender_report(2, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, arguments_note());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
}

// A port that opens but takes no byte: each write's failure is reported,
// stderr says why, and the exit status says the record did not go out. A
// node of the device of /dev/full, which fails every write with ENOSPC as a
// port with no UART behind it fails with EIO; a node of its own, so that
// its flock is this build's alone. Other processes may have /dev/full open,
// and the sender may name them after its own line.
TEST(Send, WriteErrorOnAnOpenPort)
{
    PortNode port = PortNode::none(SENDER_PORT);
    if (mknod(SENDER_PORT, S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "mknod " << SENDER_PORT << ": " << std::strerror(errno);
    Process sender({SENDER_BIN});
    Result r = sender.finish();

    EXPECT_EQ(r.out, sender_report(1, kPortFd, -1, -1, -1));
    EXPECT_THAT(r.err, ::testing::StartsWith(expected_line(
                           "write_error", {{"port", SENDER_PORT}, {"why", error_text(ENOSPC)}})));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(path_exists(std::string(TEST_LOCK_FOLDER) + "/LCK..sender_port"));
}

using ::testing::Contains;
using ::testing::Not;

// Runs the sender with SHIM loaded, asked for its faults.
Result run_with_faults(const FaultShim &shim)
{
    return Process({SENDER_BIN}, shim.environment()).finish();
}

struct CutCase {
    const char *name;
    const char *fault; // FAULT_WRITE, on the write of key2 to the port
    int key2;          // its line, and key3's
    int key3;
    const char *line; // what crosses the line
    int error;        // the write's errno that stops the record, or 0
    int status;
    std::vector<std::string> fired; // the shim's witness
};

class SendCut : public ::testing::TestWithParam<CutCase>
{
};

// A write that a signal interrupts, or that moves only part of its field,
// is carried on until the field is whole: the record crosses the line in
// order. A field that still cannot be written whole stops the record.
TEST_P(SendCut, EachFieldWholeOrTheRecordStops)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    const CutCase &c = GetParam();
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_WRITE", c.fault}});
    Result r = run_with_faults(shim);
    EXPECT_EQ(shim.fired(), c.fired);
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, c.key2, c.key3));
    EXPECT_EQ(r.err, c.error == 0 ? ""
                                  : expected_line("write_error", {{"port", SENDER_PORT},
                                                                  {"why", error_text(c.error)}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SendCut,
    ::testing::Values(
        CutCase{"CutShortAt4", "3:10:cut4", 10, 4, "12345678901234567", 0, 0, {"write cut 4"}},
        CutCase{"InterruptedBeforeAnyByte",
                "3:10:eintr",
                10,
                4,
                "12345678901234567",
                0,
                0,
                {"write eintr 3"}},
        CutCase{"CutShortThenFailed",
                "3:10:cut4fail",
                4,
                -1,
                "1234567",
                EIO,
                1,
                {"write cut 4", "write fail 3"}}),
    [](const auto &test) { return std::string(test.param.name); });

// A port that honours modem control blocks a plain open until a carrier
// comes, which may be never: the sender opens without waiting for one.
TEST(SendOpen, DoesNotWaitForACarrier)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_OPEN_WAIT", SENDER_PORT}});
    Process sender({SENDER_BIN}, shim.environment());
    Result r = sender.finish(milliseconds(5000));
    EXPECT_FALSE(r.timed_out) << "the open waited for a carrier";
    EXPECT_EQ(shim.fired(), std::vector<std::string>{"open nonblocking"});
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), "12345678901234567");
}

// Sets the bits CMASK of PTY's control flags to CBITS, and IMASK of its
// input flags to IBITS; false where the pty refused.
bool flags_set(const Pty &pty, tcflag_t cmask, tcflag_t cbits, tcflag_t imask = 0,
               tcflag_t ibits = 0)
{
    termios tio{};
    if (tcgetattr(pty.slave(), &tio) != 0)
        return false;
    tio.c_cflag = (tio.c_cflag & ~cmask) | cbits;
    tio.c_iflag = (tio.c_iflag & ~imask) | ibits;
    return tcsetattr(pty.slave(), TCSANOW, &tio) == 0;
}

struct StallCase {
    const char *name;
    tcflag_t cflag; // set on the port, with the iflag below; both cleared else
    tcflag_t iflag;
    const char *cts;         // FAULT_CTS
    const char *cause;       // the template of the stall line's cause
    const char *outq = "17"; // FAULT_OUTQ: the bytes queued
    int unsent = 17;         // how many the line counts; 0: in the UART
    const char *lsr = "";    // FAULT_LSR: the transmitter's state
};

class SendStalled : public ::testing::TestWithParam<StallCase>
{
};

// A line that stays stalled with bytes of the record queued (a shim plays
// the driver's queue, which a pty does not keep) is named with the cause
// that the port shows, and the setting that would let the bytes go; the
// bytes still queued are dropped, for none of a record said unsent may go
// out later.
TEST_P(SendStalled, NamesTheCauseItCanSee)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    const StallCase &c = GetParam();
    Pty pty;
    ASSERT_TRUE(flags_set(pty, CRTSCTS, c.cflag, IXON, c.iflag));
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_OUTQ", c.outq}, {"FAULT_CTS", c.cts}, {"FAULT_LSR", c.lsr}});
    Result r = run_with_faults(shim);
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    if (POSIX_ONLY_BUILD) {
        // No TIOCOUTQ: nothing to ask, and nothing said.
        EXPECT_THAT(shim.fired(), Not(Contains("outq "s + c.outq)));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        return;
    }
    EXPECT_THAT(shim.fired(), Contains("outq "s + c.outq));
    EXPECT_THAT(shim.fired(), Contains("tcflush output " + std::to_string(kPortFd)));
    EXPECT_EQ(r.err, stalled_line(SENDER_PORT, c.unsent, c.cause));
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SendStalled,
    ::testing::Values(
        StallCase{"CtsLowWithCrtscts", CRTSCTS, IXON, "low", "stalled_cts_low"},
        StallCase{"CtsHighWithCrtsctsAndIxon", CRTSCTS, IXON, "high", "stalled_xoff"},
        StallCase{"CtsLowWithoutCrtscts", 0, IXON, "low", "stalled_xoff"},
        StallCase{"CtsHighWithCrtsctsAlone", CRTSCTS, 0, "high", "stalled_driver_crtscts"},
        StallCase{"NoFlowControl", 0, 0, "low", "stalled_driver"},
        StallCase{"OneByte", 0, 0, "low", "stalled_driver", "1", 1},
        // The queue empty, and the UART's FIFO held.
        StallCase{"InTheUart", 0, 0, "low", "stalled_driver", "0", 0, "busy"},
        StallCase{"InTheUartBehindCts", CRTSCTS, 0, "low", "stalled_cts_low", "0", 0, "busy"}),
    [](const auto &test) { return std::string(test.param.name); });

struct FifoDrainCase {
    const char *name;
    speed_t speed;
    const char *lsr; // FAULT_LSR: busy for its first asks, 100 ms apart
    int status;
};

class SendFifoDrain : public ::testing::TestWithParam<FifoDrainCase>
{
};

// A UART's FIFO that still drains once the queue is empty shows no count:
// it is given the record's time at the line's speed past the second, and
// no more (the 110 baud record takes 1.9 s).
TEST_P(SendFifoDrain, WaitsTheRecordsTimeAtTheLinesSpeed)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    if (POSIX_ONLY_BUILD)
        GTEST_SKIP() << "without TIOCSERGETLSR no transmitter is asked";
    const FifoDrainCase &c = GetParam();
    Pty pty;
    ASSERT_TRUE(flags_set(pty, CRTSCTS, 0, IXON, 0));
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    ASSERT_EQ(cfsetospeed(&tio, c.speed), 0);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_LSR", c.lsr}});
    Result r = run_with_faults(shim);
    EXPECT_THAT(shim.fired(), Contains("lsr busy " + std::to_string(kPortFd)));
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, c.status == 0 ? "" : stalled_line(SENDER_PORT, 0, "stalled_driver"));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SendFifoDrain,
                         ::testing::Values(FifoDrainCase{"At110Baud", B110, "busy:15", 0},
                                           FifoDrainCase{"At9600Baud", B9600, "busy:15", 1},
                                           FifoDrainCase{"At9600BaudWithinASecond", B9600, "busy:5",
                                                         0}),
                         [](const auto &test) { return std::string(test.param.name); });

// A queue that goes down, however slowly (150 baud, or a far end that
// sends XOFF and XON by turns), is a line that drains: the record is not
// cut, dropped or called failed. Each count stays for 0.9 s, below the
// second that makes a stall.
TEST(SendDraining, AQueueThatGoesDownSlowlyIsNoStall)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    if (POSIX_ONLY_BUILD)
        GTEST_SKIP() << "without TIOCOUTQ no queue is asked";
    std::string falling;
    for (const char *queued : {"17", "11", "5"})
        for (int check = 0; check < 9; check++)
            falling += queued + ","s;
    falling += "0";
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_OUTQ", falling}});
    Result r = run_with_faults(shim);
    EXPECT_THAT(shim.fired(), Contains("outq 0")) << "the queue was not asked until it drained";
    EXPECT_THAT(shim.fired(), Not(Contains("tcflush output " + std::to_string(kPortFd))));
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
}

// Started as a session leader, as setsid(1) or a service manager starts
// it, the sender takes no controlling terminal from its port: the far
// end's close in its hold sends it no SIGHUP. Linux lets only an open that
// reads take one; the shim's open of the port reads too, as a kernel before
// that rule, or another system, lets a writer take it.
TEST(SendOpen, SessionLeaderTakesNoTerminalFromItsPort)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    const std::string setsid = "/usr/bin/setsid";
    if (!path_exists(setsid))
        GTEST_SKIP() << setsid << " not installed";
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    std::vector<std::string> argv = program_command(SENDER_BIN);
    argv.insert(argv.begin(), setsid);
    FaultShim shim(Environment{{"FAULT_OPEN_READABLE", SENDER_PORT}});
    Process sender(argv, shim.environment());
    ASSERT_TRUE(sender.wait_output(sender_report(1, kPortFd, 3, 10, 4))) << sender.out();
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
    pty.close_master();
    Result r = sender.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(shim.fired(), std::vector<std::string>{"open readable"});
    EXPECT_NE(r.status, killed_by(SIGHUP)) << "the port became its controlling terminal";
    EXPECT_EQ(r.status, 0) << r.err;
}

struct CarrierCase {
    const char *name;
    bool clocal; // set on the port; cleared else
    bool noted;  // the note on stderr
};

class SendCarrier : public ::testing::TestWithParam<CarrierCase>
{
};

// A port without a carrier (the shim's DCD low) warns of the hang-up to
// come only where modem control is on: with CLOCAL set the carrier's
// drop hangs nothing up.
TEST_P(SendCarrier, NotedOnlyUnderModemControl)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    const CarrierCase &c = GetParam();
    Pty pty;
    ASSERT_TRUE(flags_set(pty, CLOCAL, c.clocal ? CLOCAL : 0));
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_CARRIER", "low"}});
    Result r = run_with_faults(shim);
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.status, 0);
    if (POSIX_ONLY_BUILD) {
        // No TIOCMGET: no modem line is asked, and nothing said.
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_THAT(shim.fired(), Contains("tiocmget " + std::to_string(kPortFd)));
    EXPECT_EQ(r.err, c.noted ? expected_line("no_carrier_note",
                                             {{"program", "sender"}, {"port", SENDER_PORT}})
                             : "");
}

INSTANTIATE_TEST_SUITE_P(Clocal, SendCarrier,
                         ::testing::Values(CarrierCase{"On", true, false},
                                           CarrierCase{"Off", false, true}),
                         [](const auto &test) { return std::string(test.param.name); });

struct NoDeviceCase {
    const char *name;
    std::vector<std::string> extra_args;
    int argc;
};

class SendNoDevice : public ::testing::TestWithParam<NoDeviceCase>
{
};

// Every step is still reported, stderr says why, the pause is kept, and the
// exit status says the record did not go out.
TEST_P(SendNoDevice, ReportsEveryStepAndFails)
{
    PortNode port = PortNode::none(SENDER_PORT);
    std::vector<std::string> argv = {SENDER_BIN};
    argv.insert(argv.end(), GetParam().extra_args.begin(), GetParam().extra_args.end());
    Process sender(argv);
    Result r = sender.finish();

    EXPECT_EQ(r.out, sender_report(GetParam().argc, -1, -1, -1, -1));
    EXPECT_EQ(r.err, no_port_line("sender", SENDER_PORT) +
                         (GetParam().argc > 1 ? arguments_note() : std::string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_GT(r.seconds, 0.9);
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, SendNoDevice,
                         ::testing::Values(NoDeviceCase{"NoArguments", {}, 1},
                                           NoDeviceCase{"OneArgument", {"-x"}, 2},
                                           NoDeviceCase{"ThreeArguments", {"a", "b", "c"}, 4}),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
