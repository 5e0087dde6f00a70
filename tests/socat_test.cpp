// The pair, and a shell as a peer, over a virtual null-modem made by socat.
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

} // namespace
