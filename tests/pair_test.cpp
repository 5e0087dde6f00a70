// Sender and receiver over a virtual null-modem: two ptys with a relay in
// the test carrying the sender's line to the receiver's.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

// Copies what the sender's line carries onto the receiver's line, and keeps
// a copy of it, until told to stop.
class Relay
{
  public:
    Relay(int from, int to) : thread_([this, from, to] { run(from, to); })
    {
    }
    ~Relay()
    {
        stop();
    }
    std::string stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        return carried_;
    }

  private:
    void run(int from, int to)
    {
        while (!stopping_) {
            pollfd pfd = {from, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
                continue;
            char buf[64];
            ssize_t n = read(from, buf, sizeof(buf));
            if (n <= 0)
                continue;
            carried_.append(buf, static_cast<size_t>(n));
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
                if (w <= 0)
                    return;
                done += w;
            }
        }
    }

    std::atomic<bool> stopping_{false};
    std::string carried_;
    std::thread thread_;
};

TEST(Pair, ReceiverShowsWhatTheSenderSent)
{
    Pty sender_line;
    Pty receiver_line;
    PortNode sender_port = PortNode::link(SENDER_PORT, sender_line.slave_path());
    PortNode receiver_port = PortNode::link(RECEIVER_PORT, receiver_line.slave_path());
    Relay relay(sender_line.master(), receiver_line.master());

    // The receiver goes first and waits; then the sender runs.
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    Process sender({SENDER_BIN});
    Result sent = sender.finish();
    Result received = receiver.finish();

    EXPECT_EQ(relay.stop(), "12345678901234567");
    EXPECT_EQ(sent.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(received.err, "");
    // However the reads split the record, their counts add up to 17.
    std::string out = received.out;
    ASSERT_EQ(out.rfind(receiver_header(kPortFd), 0), 0u) << out;
    std::string keys = key_lines("123", "4567890123", "4567");
    ASSERT_GE(out.size(), keys.size());
    EXPECT_EQ(out.substr(out.size() - keys.size()), keys) << out;
    int total = 0;
    const std::string label = "read len    [";
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1))
        total += std::stoi(out.substr(at + label.size()));
    EXPECT_EQ(total, 17) << out;
}

} // namespace
