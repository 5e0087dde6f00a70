// The receiver, run as a process against a pty standing in for its port.
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::EndsWith;

namespace
{

struct ReceiveCase {
    const char *name;
    std::vector<std::string> pieces; // each written once the last was read
    std::string trailing;            // sent with the last piece, past the record
    std::string key1, key2, key3;    // as the KEY lines must show them
};

class Receive : public ::testing::TestWithParam<ReceiveCase>
{
};

std::vector<std::string> bytes_one_by_one(const std::string &bytes)
{
    std::vector<std::string> pieces;
    for (char c : bytes)
        pieces.emplace_back(1, c);
    return pieces;
}

// Each piece goes out only after the receiver reported the read before it, so
// every piece is exactly one read.
TEST_P(Receive, PrintsEachReadAndTheFields)
{
    const ReceiveCase &c = GetParam();
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});

    // The header reaches the pipe while the receiver still waits for a byte.
    std::string expected = receiver_header(kPortFd);
    ASSERT_TRUE(receiver.wait_output(expected)) << receiver.out();
    ASSERT_TRUE(receiver.running());

    for (size_t i = 0; i < c.pieces.size(); i++) {
        bool last = i + 1 == c.pieces.size();
        pty.send(last ? c.pieces[i] + c.trailing : c.pieces[i]);
        expected += read_line(static_cast<int>(c.pieces[i].size()));
        ASSERT_TRUE(receiver.wait_output(expected)) << "after piece " << i << ":\n"
                                                    << receiver.out();
    }

    Result r = receiver.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, expected + key_lines(c.key1, c.key2, c.key3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // What came after the record is still in the port for the next reader.
    EXPECT_EQ(drain(pty.slave(), milliseconds(200)), c.trailing);
}

const std::string kDigits = "12345678901234567";

INSTANTIATE_TEST_SUITE_P(
    Splits, Receive,
    ::testing::Values(
        ReceiveCase{"OnePiece", {kDigits}, "", "123", "4567890123", "4567"},
        ReceiveCase{"FieldByField", {"123", "4567890123", "4567"}, "", "123", "4567890123", "4567"},
        ReceiveCase{"OddSplit", {"12345", "6", "78901234567"}, "", "123", "4567890123", "4567"},
        ReceiveCase{"ByteByByte", bytes_one_by_one("abcdefghijklmnopq"), "", "abc", "defghijklm",
                    "nopq"},
        ReceiveCase{
            "TrailingBytesStayUnread", {kDigits}, "NEXT RECORD\n", "123", "4567890123", "4567"},
        ReceiveCase{"TrailingAfterLastOfThree",
                    {"123", "4567890123", "4567"},
                    "89",
                    "123",
                    "4567890123",
                    "4567"},
        ReceiveCase{"ZeroByteEndsItsFieldOnly",
                    {"1\0003"s + "45\0007890123"s + "ab\0d"s},
                    "",
                    "1",
                    "45",
                    "ab"},
        ReceiveCase{"EmptyFields", {std::string(17, '\0')}, "", "", "", ""},
        ReceiveCase{"ControlBytesEscaped",
                    {"\x1b[H"s + "\x9b"s + "31m\x7f\x01\xffok\t"s + "\r\n\\~"s},
                    "",
                    "\\x1b[H",
                    "\\x9b31m\\x7f\\x01\\xffok\\x09",
                    "\\x0d\\x0a\\x5c~"},
        // The four bytes \x1b on the wire must not read as the one byte ESC.
        ReceiveCase{
            "BackslashIsNoEscape", {"123\\x1b4567894567"}, "", "123", "\\x5cx1b456789", "4567"},
        ReceiveCase{"EscapeIsNoBackslash",
                    {"123\x1b"s + "456789\0\0\0"s + "4567"s},
                    "",
                    "123",
                    "\\x1b456789",
                    "4567"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ReceiveFailure, NoDeviceReportsBadDescriptorInOrder)
{
    PortNode port = PortNode::none(RECEIVER_PORT);
    Process receiver({RECEIVER_BIN}, /*merge_stderr=*/true);
    Result r = receiver.finish();

    // One log: the error lands after the lines printed before it.
    EXPECT_EQ(r.out, no_port_log(RECEIVER_PORT));
    EXPECT_EQ(r.status, 1);
}

// The port is opened without waiting for a carrier, then made blocking
// again; where that fails (a shim makes it), the port is not used, as if it
// could not be opened: its first read would fail at once with EAGAIN.
TEST(ReceiveFailure, PortLeftNonBlockingIsAnOpenFailure)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_SETFL", "1"}});
    Process receiver({RECEIVER_BIN}, shim.environment());
    expect_turned_away("receiver", receiver.finish(),
                       "receiver: "s + RECEIVER_PORT + ": fcntl(F_SETFL): Input/output error\n");
    EXPECT_EQ(shim.fired(), std::vector<std::string>{"setfl " + std::to_string(kPortFd)});
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// Starts the receiver on PTY, lets 5 bytes of a record arrive, ends the line
// with HANG_UP and returns what the receiver made of it.
// RUN_FIRST, where given, is the command that starts it.
template <typename HangUp>
Result receive_until_hang_up(Pty &pty, HangUp hang_up, const std::string &run_first = "")
{
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    std::vector<std::string> argv = program_command(RECEIVER_BIN);
    if (!run_first.empty())
        argv.insert(argv.begin(), run_first);
    Process receiver(argv);
    EXPECT_TRUE(receiver.wait_output(receiver_header(kPortFd)));
    pty.send("12345");
    EXPECT_TRUE(receiver.wait_output(receiver_header(kPortFd) + read_line(5)));
    hang_up();
    return receiver.finish();
}

// The far end closes: the read fails, or delivers nothing on a line that
// reports a hang-up. Either way the receiver prints what it has and says so.
TEST(ReceiveFailure, FarEndClosesMidRecord)
{
    Pty pty;
    Result r = receive_until_hang_up(pty, [&] { pty.close_master(); });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("read fail!: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    std::string expected = receiver_header(kPortFd) + read_line(5);
    std::string keys = key_lines("123", "45", "");
    EXPECT_TRUE(r.out == expected + keys || r.out == expected + read_line(0) + keys) << r.out;
}

// Started as a session leader, as setsid(1) or a service manager starts
// it, the receiver takes no controlling terminal from its port: the far
// end's close sends it no SIGHUP, and it reports the hang-up.
TEST(ReceiveFailure, SessionLeaderReportsTheFarEndsClose)
{
    const std::string setsid = "/usr/bin/setsid";
    if (!path_exists(setsid))
        GTEST_SKIP() << setsid << " not installed";
    Pty pty;
    Result r = receive_until_hang_up(
        pty, [&] { pty.close_master(); }, setsid);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.status, killed_by(SIGHUP)) << "the port became its controlling terminal";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("read fail!: ", 0), 0u) << r.err;
    EXPECT_THAT(r.out, EndsWith(key_lines("123", "45", ""))) << r.out;
}

// A hang-up as a port sees it when the carrier drops: every read returns 0.
// The receiver reports the empty read once and stops instead of spinning.
TEST(ReceiveFailure, LineHangsUpMidRecord)
{
    Pty pty;
    int hang_up_errno = 0;
    Result r = receive_until_hang_up(pty, [&] {
        if (ioctl(pty.slave(), TIOCVHANGUP) != 0) {
            hang_up_errno = errno;
            pty.close_master();
        }
    });
    // It needs CAP_SYS_ADMIN, and qemu-user does not translate it.
    if (hang_up_errno != 0)
        GTEST_SKIP() << "TIOCVHANGUP: " << std::strerror(hang_up_errno);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(5) + read_line(0) + key_lines("123", "45", ""));
    EXPECT_EQ(r.err, read_fail_line("line hung up"));
    EXPECT_EQ(r.status, 1);
}

// A line that hangs up but still answers as a terminal (a shim's: its
// reads return 0, poll() sees POLLHUP, tcgetattr() still works) ends the
// collecting at its first empty read, as a port whose carrier dropped.
TEST(ReceiveFailure, EmptyReadsWithPollhupEndTheCollecting)
{
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    FaultShim shim(Environment{{"FAULT_HANGUP", std::to_string(kPortFd) + ":5"}});
    Process receiver({RECEIVER_BIN}, shim.environment());
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    pty.send("12345");
    Result r = receiver.finish(milliseconds(5000));
    const std::string fd = std::to_string(kPortFd);
    EXPECT_THAT(shim.fired(), Contains("hangup read " + fd));
    EXPECT_THAT(shim.fired(), Contains("hangup poll " + fd));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(5) + read_line(0) + key_lines("123", "45", ""));
    EXPECT_EQ(r.err, read_fail_line("line hung up"));
    EXPECT_EQ(r.status, 1);
}

// Sets when a read on PTY returns: after VMIN bytes or VTIME tenths of a
// second, as `stty min VMIN time VTIME` does.
bool read_timing_set(const Pty &pty, cc_t vmin, cc_t vtime)
{
    termios tio{};
    if (tcgetattr(pty.slave(), &tio) != 0)
        return false;
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = vtime;
    return tcsetattr(pty.slave(), TCSANOW, &tio) == 0;
}

// A port set to return on a timeout (VMIN 0, VTIME 1) delivers empty reads
// while the line is up; each is reported and the receiver keeps waiting.
TEST(ReceiveTimeouts, EmptyReadsOnALiveLineKeepWaiting)
{
    Pty pty;
    ASSERT_TRUE(read_timing_set(pty, 0, 1));
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    std::string empty_reads = receiver_header(kPortFd) + read_line(0) + read_line(0);
    ASSERT_TRUE(receiver.wait_output(empty_reads)) << receiver.out();
    pty.send("12345678901234567");

    Result r = receiver.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string tail = read_line(17) + key_lines("123", "4567890123", "4567");
    EXPECT_THAT(r.out, ::testing::EndsWith(tail));
}

// Sends a record to RECEIVER, which has printed WAITING, its header and
// one empty read, on a polling PTY, and checks that it prints no other.
void expect_one_empty_read(Pty &pty, Process &receiver, const std::string &waiting)
{
    pty.send("12345678901234567");
    Result r = receiver.finish();
    // Counted first: a spinning receiver prints a million lines.
    std::vector<int> counts = read_counts(r.out);
    ASSERT_EQ(std::count(counts.begin(), counts.end(), 0), 1) << "empty reads past the first";
    EXPECT_EQ(r.out, waiting + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A port left polling (VMIN 0, VTIME 0) answers every read at once. The
// receiver reports one empty read and then waits for input without using
// the CPU, instead of printing empty reads as fast as it can.
TEST(ReceiveTimeouts, PollingPortWaitsWithoutSpinning)
{
    Pty pty;
    ASSERT_TRUE(read_timing_set(pty, 0, 0));
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    std::string waiting = receiver_header(kPortFd) + read_line(0);
    ASSERT_TRUE(receiver.wait_output(waiting)) << receiver.out();

    // A second of waiting, with its output drained so that a spinning
    // receiver is not held up by a full pipe.
    double cpu_before = receiver.cpu_seconds();
    receiver.watch(milliseconds(1000));
    double cpu_after = receiver.cpu_seconds();
    ASSERT_GE(cpu_before, 0);
    ASSERT_GE(cpu_after, 0) << "the receiver is gone";
    expect_one_empty_read(pty, receiver, waiting);
    EXPECT_LT(cpu_after - cpu_before, 0.05);
}

// The look for other programs, 2 s after the open, comes by a signal,
// which cuts the polling port's wait for input short: the wait goes on,
// with no second empty read.
TEST(ReceiveTimeouts, PollingPortsWaitOutlastsTheLooksSignal)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    ASSERT_TRUE(read_timing_set(pty, 0, 0));
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    std::string waiting = receiver_header(kPortFd) + read_line(0);
    ASSERT_TRUE(receiver.wait_output(waiting)) << receiver.out();
    receiver.watch(milliseconds(2500));
    expect_one_empty_read(pty, receiver, waiting);
}

// `stty raw` leaves echo on: the port sends each byte it receives back to
// the far end. The receiver says so once, and changes no setting.
TEST(ReceiveEcho, NotesThatARawPortEchoesTheRecordBack)
{
    Pty pty;
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    tio.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    pty.send("12345678901234567");
    Result r = receiver.finish();
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, expected_line("echo_note", {{"port", RECEIVER_PORT}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), "12345678901234567")
        << "what the far end got back";
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
}

// A port as the kernel makes it, canonical with echo, delivers a record
// only with a newline after it. The receiver says so before it waits, with
// the command that sets the port raw, and changes no setting itself.
TEST(ReceiveCanonical, NotesTheModeAndTakesANewlineEndedRecord)
{
    Pty pty(Pty::Mode::Fresh);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN}, /*merge_stderr=*/true);
    std::string note = expected_line("canonical_note", {{"port", RECEIVER_PORT}});
    std::string expected = receiver_header(kPortFd) + note;
    ASSERT_TRUE(receiver.wait_output(expected)) << receiver.out();

    pty.send("1234567890123456\n");
    Result r = receiver.finish();
    EXPECT_EQ(r.out, expected + read_line(17) + key_lines("123", "4567890123", "456\\x0a"));
    EXPECT_EQ(r.status, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

} // namespace
