// Ports that another program holds, as terminal programs and serial
// libraries hold theirs (flock, as pySerial's exclusive=True takes it): the
// programs leave such a port and its bytes alone, and lock their own the
// same way.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace
{

const std::string kRecord = "12345678901234567";

// A refusal is at once: the program does not wait for the holder.
constexpr double kPromptSeconds = 2.0;

// Debian's python3-serial loads only in Debian's interpreter.
constexpr char kPython[] = "/usr/bin/python3";

bool pyserial_installed()
{
    return shell_succeeds(std::string(kPython) + " -c 'import serial'");
}

std::string held_line(const std::string &program, const std::string &port)
{
    return program + ": " + port + ": another program holds the port\n";
}

TEST(PortLock, ReceiverLeavesAHeldPortAndItsRecordToTheHolder)
{
    if (!pyserial_installed())
        GTEST_SKIP() << "python3-serial not installed for " << kPython;
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process holder({kPython, PYSERIAL_PEER, "hold", RECEIVER_PORT, "5"});
    ASSERT_TRUE(holder.wait_output("held\n")) << holder.out();

    Process receiver({RECEIVER_BIN});
    Result r = receiver.finish();
    EXPECT_EQ(r.out, receiver_header(-1) + key_lines("", "", ""));
    EXPECT_EQ(r.err, held_line("receiver", RECEIVER_PORT) + "read fail!: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, kPromptSeconds);

    pty.send(kRecord);
    Result held = holder.finish();
    EXPECT_EQ(held.out, "held\nrecord b'" + kRecord + "'\n") << held.err;
}

// The receiver's lock is the one the ecosystem takes: pySerial's exclusive
// open is refused while the receiver waits, and the receiver keeps the port.
TEST(PortLock, ReceiverLocksItsPortAsPySerialDoes)
{
    if (!pyserial_installed())
        GTEST_SKIP() << "python3-serial not installed for " << kPython;
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();

    Process peer({kPython, PYSERIAL_PEER, "try", RECEIVER_PORT});
    Result tried = peer.finish();
    EXPECT_EQ(tried.out, "refused\n") << tried.err;

    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(PortLock, SenderWritesNothingIntoAHeldPort)
{
    if (!pyserial_installed())
        GTEST_SKIP() << "python3-serial not installed for " << kPython;
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process holder({kPython, PYSERIAL_PEER, "hold", SENDER_PORT, "3"});
    ASSERT_TRUE(holder.wait_output("held\n")) << holder.out();

    Process sender({SENDER_BIN});
    Result r = sender.finish();
    EXPECT_EQ(r.out, sender_report(1, -1, -1, -1, -1));
    EXPECT_EQ(r.err, held_line("sender", SENDER_PORT));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), "") << "the sender wrote onto the line";
}

// Two receivers on one port would split the record between them.
TEST(PortLock, SecondReceiverRefusesAndTheFirstGetsTheRecord)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process first({RECEIVER_BIN});
    ASSERT_TRUE(first.wait_output(receiver_header(kPortFd))) << first.out();

    Process second({RECEIVER_BIN});
    Result refused = second.finish();
    EXPECT_EQ(refused.out, receiver_header(-1) + key_lines("", "", ""));
    EXPECT_EQ(refused.err,
              held_line("receiver", RECEIVER_PORT) + "read fail!: Bad file descriptor\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_LT(refused.seconds, kPromptSeconds);

    pty.send(kRecord);
    Result r = first.finish();
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.status, 0);
}

} // namespace
