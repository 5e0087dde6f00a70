// The pair, and a shell and pySerial as peers, over a virtual null-modem made
// by socat.
// A CTest fixture starts socat before these cases and stops it after them.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

TEST(Socat, PairCarriesTheRecord)
{
    Process receiver({RECEIVER_SOCAT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    Process sender({SENDER_SOCAT_BIN});
    Result sent = sender.finish();
    Result received = receiver.finish();
    expect_record_carried(sent, received);
}

// socat holds each pty it made, its master and its slave: it is the far end
// of both, not a program that shares the port, and neither program names
// it, though the receiver waits past its look. A holder of each port shows
// that both looks were made, and saw past socat.
TEST(Socat, NeitherProgramNamesSocat)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Holder receivers(RECEIVER_SOCAT_PORT);
    Holder senders(SENDER_SOCAT_PORT);
    ASSERT_TRUE(receivers.ready() && senders.ready());
    Process receiver({RECEIVER_SOCAT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    receiver.watch(milliseconds(2500));
    Process sender({SENDER_SOCAT_BIN});
    Result sent = sender.finish();
    Result received = receiver.finish();
    EXPECT_EQ(sent.err, sharers_line("sender", SENDER_SOCAT_PORT, {{senders.pid(), "sleep"}}));
    EXPECT_EQ(received.err,
              sharers_line("receiver", RECEIVER_SOCAT_PORT, {{receivers.pid(), "sleep"}}));
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(received.status, 0);
    // However the reads split the record, their counts add up to 17.
    EXPECT_EQ(read_total(received.out), 17) << received.out;
    EXPECT_NE(received.out.find(key_lines("123", "4567890123", "4567")), std::string::npos)
        << received.out;
}

// Any program that writes to the port is a peer: here printf, in two
// pieces, with a pause between them.
TEST(Socat, ShellPeerInTwoPieces)
{
    Process receiver({RECEIVER_SOCAT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    Process peer({"/bin/sh", "-c",
                  "printf abc1234 >\"$0\" && sleep 0.3 && printf 567890wxyz >\"$0\"",
                  SENDER_SOCAT_PORT});
    Result shell = peer.finish();
    Result received = receiver.finish();

    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(received.out, receiver_header(kPortFd) + read_line(7) + read_line(10) +
                                key_lines("abc", "1234567890", "wxyz"));
}

TEST(Socat, PySerialWritesARecordInThreeWrites)
{
    if (std::string why = pyserial_missing(); !why.empty())
        GTEST_SKIP() << why;
    Process receiver({RECEIVER_SOCAT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    Process peer({kPython, PYSERIAL_PEER, "write", SENDER_SOCAT_PORT, "Q", "RSTUVWXYZ", "0123456"});
    Result written = peer.finish();
    Result received = receiver.finish();

    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(received.err, "");
    EXPECT_EQ(received.out, receiver_header(kPortFd) + read_line(1) + read_line(9) + read_line(7) +
                                key_lines("QRS", "TUVWXYZ012", "3456"));
}

TEST(Socat, PySerialReadsExactlyTheSendersRecord)
{
    if (std::string why = pyserial_missing(); !why.empty())
        GTEST_SKIP() << why;
    Process peer({kPython, PYSERIAL_PEER, "read", RECEIVER_SOCAT_PORT});
    ASSERT_TRUE(peer.wait_output("ready\n")) << peer.out();
    Process sender({SENDER_SOCAT_BIN});
    Result sent = sender.finish();
    Result read = peer.finish();

    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "ready\nrecord b'12345678901234567'\nafter b''\n");
}

} // namespace
