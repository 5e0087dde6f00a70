// The receiver on a pty whose driver, played by a preloaded shim, counts
// damaged input: what it says of each kind, and when it says nothing.
#include <sys/syscall.h>
#include <termios.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace
{

struct DamageCase {
    const char *name;
    const char *readings; // the driver's counts after the open and after the record
    const char *asked;    // the bytes read before each reading was asked, "/" between them
    bool ignbrk;          // the port is set to ignore breaks
    std::string damage;   // what the stderr line says after the port, "" for no line
};

// Where the shim logs the bytes read before each request of the counts.
std::string asked_log()
{
    return std::string(PORT_DIR) + "/icount.log";
}

// The shim's environment for a receiver whose driver answers with READINGS.
Environment driver_counting(const char *readings)
{
    unlink(asked_log().c_str());
    return {
        {"LD_PRELOAD", ICOUNT_SHIM}, {"ICOUNT_READINGS", readings}, {"ICOUNT_LOG", asked_log()}};
}

// The bytes read before each request of the counts, as the rows give them:
// which request each reading answered.
std::string asked()
{
    std::string text = file_read(asked_log());
    unlink(asked_log().c_str());
    for (char &c : text)
        if (c == '\n')
            c = '/';
    if (!text.empty())
        text.pop_back();
    return text;
}

class Damage : public ::testing::TestWithParam<DamageCase>
{
};

const std::string kSpeedHint = " " + expected_line("damage_speed_hint", {{"port", RECEIVER_PORT}});
const std::string kBreakHint = " " + expected_line("damage_break_hint");
const std::string kOverrunHint = " " + expected_line("damage_overrun_hint");

TEST_P(Damage, SaysWhatTheDriverCountedWhileTheRecordCame)
{
    SKIP_WITHOUT_EXTRA("TIOCGICOUNT");
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    const DamageCase &c = GetParam();
    Pty pty;
    if (c.ignbrk) {
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
        tio.c_iflag |= IGNBRK;
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    }
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN}, driver_counting(c.readings));
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    pty.send("12345678901234567");
    Result r = receiver.finish();
    EXPECT_EQ(asked(), c.asked) << "the bytes read before each reading";

    // What arrived is shown as it came, damaged or not.
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    if (c.damage.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.err, damage_line(RECEIVER_PORT, c.damage));
        EXPECT_EQ(r.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Damage,
    ::testing::Values(DamageCase{"Framing", "0,0,0,0,0/2,0,0,0,0", "0/17", false,
                                 "2 framing errors" + kSpeedHint},
                      DamageCase{"ParityAndBothOverruns", "0,0,0,0,0/0,1,1,2,0", "0/17", false,
                                 "1 parity error" + kSpeedHint + "; 3 overruns" + kOverrunHint},
                      DamageCase{"EveryKind", "3,3,3,3,3/4,4,4,3,5", "0/17", false,
                                 "1 framing error, 1 parity error" + kSpeedHint + "; 1 overrun" +
                                     kOverrunHint + "; 2 breaks" + kBreakHint},
                      // The counters are unsigned 32 bits, handed over as int: one that
                      // passes 2^31, or wraps, during the record still rose.
                      DamageCase{"FramingPast31Bits", "2147483640,0,0,0,0/-2147483640,0,0,0,0",
                                 "0/17", false, "16 framing errors" + kSpeedHint},
                      DamageCase{"OverrunsThatWrap", "0,0,-1,-2,0/0,0,1,0,0", "0/17", false,
                                 "4 overruns" + kOverrunHint},
                      // Counts are since boot: only a rise while the receiver ran counts.
                      DamageCase{"CountsFromBeforeTheOpen", "7,7,7,7,7/7,7,7,7,7", "0/17", false,
                                 ""},
                      // The driver drops a break on such a port: the record came whole.
                      DamageCase{"BreakOnAnIgnbrkPort", "0,0,0,0,0/0,0,0,0,1", "0/17", true, ""},
                      DamageCase{"BreakAndFramingOnAnIgnbrkPort", "0,0,0,0,0/1,0,0,0,1", "0/17",
                                 true, "1 framing error" + kSpeedHint},
                      // A driver that keeps no counts, or stops answering, changes
                      // nothing; one that refused at the open is not asked again.
                      DamageCase{"NoCountsAtTheOpen", "refuse/0,0,0,0,9", "0", false, ""},
                      DamageCase{"NoCountsAfterTheRecord", "0,0,0,0,0/refuse", "0/17", false, ""}),
    [](const auto &test) { return std::string(test.param.name); });

// The receiver, on a port whose driver answers with READINGS, once its
// header is out.
std::unique_ptr<Process> receiver_counted(const char *readings)
{
    auto receiver = std::make_unique<Process>(std::vector<std::string>{RECEIVER_BIN},
                                              driver_counting(readings));
    EXPECT_TRUE(receiver->wait_output(receiver_header(kPortFd))) << receiver->out();
    return receiver;
}

const std::string kSixteen = "1234567890123456";

// A byte that an overrun took never comes: once the line goes quiet, the
// driver's count ends the wait, with what did arrive. Every quiet period
// reads the counts again, for a USB adapter reports them late.
struct ShortCase {
    const char *name;
    const char *readings;
    const char *asked;   // as in DamageCase
    bool counted = true; // the driver answers past the open, so quiet checks come
};

class DamagedShortRecord : public ::testing::TestWithParam<ShortCase>
{
};

TEST_P(DamagedShortRecord, EndsOnceTheLineIsQuiet)
{
    SKIP_WITHOUT_EXTRA("TIOCGICOUNT");
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    auto receiver = receiver_counted(GetParam().readings);
    pty.send(kSixteen);
    Result r = receiver->finish(milliseconds(5000));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(asked(), GetParam().asked) << "the bytes read before each reading";
    EXPECT_EQ(read_total(r.out), 16) << r.out;
    EXPECT_THAT(r.out, StartsWith(receiver_header(kPortFd)));
    EXPECT_THAT(r.out, EndsWith(key_lines("123", "4567890123", "456")));
    EXPECT_EQ(r.err, damage_line(RECEIVER_PORT, "1 overrun" + kOverrunHint));
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, DamagedShortRecord,
    ::testing::Values(ShortCase{"CountedAtTheFirstQuietCheck", "0,0,0,0,0/0,0,1,0,0", "0/16"},
                      ShortCase{"CountedAtTheSecond", "0,0,0,0,0/0,0,0,0,0/0,0,1,0,0", "0/16/16"}),
    [](const auto &test) { return std::string(test.param.name); });

// Without a count that rose, a record that went quiet is waited for as
// long as it takes, as a person typing it would be.
class UndamagedShortRecord : public ::testing::TestWithParam<ShortCase>
{
};

// Whether PID waits in a read(): the system call it is in, by number, as
// the kernel gives it (an emulator's is the host's).
bool waits_in_read(pid_t pid)
{
    const std::string call = file_read("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_read) + " ", 0) == 0;
}

// Where quiet checks come, the last byte comes 5 s after the rest: a check
// at 2 s and 4 s, a second from either side of each, and one once the
// record is whole. Where the counts are not there to ask, no check comes:
// the receiver waits in its read itself, with no timer to end the wait.
TEST_P(UndamagedShortRecord, IsWaitedFor)
{
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    const bool checked = GetParam().counted && extra_missing("TIOCGICOUNT").empty();
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    auto receiver = receiver_counted(GetParam().readings);
    pty.send(kSixteen);
    if (checked)
        receiver->watch(milliseconds(5000));
    else
        EXPECT_TRUE(eventually([&] {
            return receiver->running() && read_total(receiver->out()) == 16 &&
                   waits_in_read(receiver->pid());
        })) << receiver->out()
            << file_read("/proc/" + std::to_string(receiver->pid()) + "/syscall");
    ASSERT_TRUE(receiver->running()) << receiver->out();
    pty.send("7");
    Result r = receiver->finish();

    EXPECT_EQ(read_total(r.out), 17) << r.out;
    EXPECT_THAT(r.out, EndsWith(key_lines("123", "4567890123", "4567")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (extra_missing("TIOCGICOUNT").empty()) {
        EXPECT_EQ(asked(), GetParam().asked) << "the bytes read before each reading";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, UndamagedShortRecord,
    ::testing::Values(ShortCase{"CountsThatStayAsTheyWere",
                                "0,0,0,0,0/0,0,0,0,0/0,0,0,0,0/0,0,0,0,0/0,0,0,0,0", "0/16/16/17"},
                      ShortCase{"NoCounts", "refuse", "0", false}),
    [](const auto &test) { return std::string(test.param.name); });

// On a port set `stty min N` above the bytes still missing, poll() sees
// the queue only from N bytes on, but the record's last bytes complete it
// as soon as they come; each read asks only for what is missing, so bytes
// queued past the record stay in the port for the next reader.
struct BelowVminCase {
    const char *name;
    cc_t vmin;
    const char *rest; // sent after the record's first 13 bytes
    const char *left; // what the port still holds after the receiver
};

class BelowVmin : public ::testing::TestWithParam<BelowVminCase>
{
};

TEST_P(BelowVmin, CompletesWithTheBytesMissing)
{
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    const BelowVminCase &c = GetParam();
    Pty pty;
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    tio.c_cc[VMIN] = c.vmin;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    auto receiver = receiver_counted("0,0,0,0,0/0,0,0,0,0/0,0,0,0,0/0,0,0,0,0");
    pty.send("1234567890123");
    ASSERT_TRUE(receiver->wait_output(read_line(13))) << receiver->out();
    receiver->watch(milliseconds(500));
    pty.send(c.rest);
    Result r = receiver->finish(milliseconds(1000));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(read_counts(r.out), (std::vector<int>{13, 4})) << r.out;
    EXPECT_THAT(r.out, EndsWith(key_lines("123", "4567890123", "4567")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (extra_missing("TIOCGICOUNT").empty()) {
        EXPECT_EQ(asked(), "0/17") << "the bytes read before each reading";
    }
    tio.c_cc[VMIN] = 0;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    EXPECT_EQ(drain(pty.slave(), milliseconds(200)), c.left) << "the bytes left in the port";
}

INSTANTIATE_TEST_SUITE_P(Queues, BelowVmin,
                         ::testing::Values(BelowVminCase{"RecordsEndAlone", 5, "4567", ""},
                                           // More queued than is missing, and fewer than VMIN.
                                           BelowVminCase{"MoreQueuedThanMissing", 10, "4567XY",
                                                         "XY"}),
                         [](const auto &test) { return std::string(test.param.name); });

// Before the record's first byte nothing is lost: a record that starts
// after the line's quiet spell is waited for, and the counts are not
// asked until it is whole.
TEST(LateRecord, IsWaitedForWithoutAskingTheCounts)
{
    SKIP_WITHOUT_EXTRA("TIOCGICOUNT");
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    auto receiver = receiver_counted("0,0,0,0,0/0,0,0,0,0/0,0,0,0,0");
    receiver->watch(milliseconds(2500));
    pty.send("12345678901234567");
    Result r = receiver->finish();

    EXPECT_EQ(asked(), "0/17") << "the bytes read before each reading";
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A slow line that still delivers is read to its end, damaged or not.
TEST(DamagedSlowRecord, IsReadToTheEnd)
{
    SKIP_WITHOUT_EXTRA("TIOCGICOUNT");
    SKIP_WITHOUT_SHIM(ICOUNT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    auto receiver = receiver_counted("0,0,0,0,0/1,0,0,0,0/1,0,0,0,0/1,0,0,0,0/1,0,0,0,0");
    std::string record = "12345678901234567";
    pty.send(record.substr(0, 5));
    for (char byte : record.substr(5)) {
        std::this_thread::sleep_for(milliseconds(300));
        pty.send(std::string(1, byte));
    }
    Result r = receiver->finish();

    EXPECT_EQ(read_total(r.out), 17) << r.out;
    EXPECT_THAT(r.out, EndsWith(key_lines("123", "4567890123", "4567")));
    EXPECT_EQ(r.err, damage_line(RECEIVER_PORT, "1 framing error" + kSpeedHint));
    EXPECT_EQ(r.status, 1);
    // Never quiet for 2 s: asked at the open and once the record is whole.
    EXPECT_EQ(asked(), "0/17") << "the bytes read before each reading";
}

} // namespace
