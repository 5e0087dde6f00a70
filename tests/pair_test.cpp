// Sender and receiver over a virtual null-modem: two ptys with a relay in
// the test carrying the sender's line to the receiver's.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Pair, ReceiverShowsWhatTheSenderSent)
{
    harness::check_exchange(SENDER_BIN, SENDER_PORT, RECEIVER_BIN, RECEIVER_PORT);
}
