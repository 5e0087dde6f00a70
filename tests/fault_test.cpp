// Ports that are not what they should be: a directory, a file, a FIFO that
// closes before a byte arrives. Each run ends promptly with the usual
// lines, says what went wrong, and exits 1 unless the record went through.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace
{

constexpr double kPromptSeconds = 5.0;

// What stands at the receiver's port: a directory, a file of BYTES, or a
// FIFO whose writer writes BYTES and goes.
enum class Node { Directory, File, Fifo };

struct ReceiverFault {
    const char *name;
    Node node;
    std::string bytes; // all that the input holds
    std::string reads; // the read lines after the header
    std::string keys;
    std::string err;
    int status;
};

class ReceiverOnNode : public ::testing::TestWithParam<ReceiverFault>
{
};

TEST_P(ReceiverOnNode, EndsPromptlyAndSaysWhy)
{
    const ReceiverFault &c = GetParam();
    PortNode port = c.node == Node::Directory ? PortNode::directory(RECEIVER_PORT)
                    : c.node == Node::File    ? PortNode::file(RECEIVER_PORT, c.bytes)
                                              : PortNode::fifo(RECEIVER_PORT);
    Process receiver({RECEIVER_BIN});
    if (c.node == Node::Fifo) {
        int writer = fifo_open_writer(RECEIVER_PORT);
        ASSERT_GE(writer, 0) << "receiver never opened the FIFO";
        ASSERT_EQ(write(writer, c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        close(writer);
    }
    Result r = receiver.finish();

    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_LT(r.seconds, kPromptSeconds);
    EXPECT_EQ(r.out, receiver_header(kPortFd) + c.reads + c.keys);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ReceiverOnNode,
    ::testing::Values(ReceiverFault{"Directory", Node::Directory, "", "", key_lines("", "", ""),
                                    read_fail_line("Is a directory"), 1},
                      // A file is no fault when it holds a record: the rest stays unread.
                      ReceiverFault{"RecordFile", Node::File, "12345678901234567 and more",
                                    read_line(17), key_lines("123", "4567890123", "4567"), "", 0}),
    [](const auto &test) { return std::string(test.param.name); });

// Input that ends before the record does: a file, or a FIFO whose writer
// writes its bytes and goes. The receiver shows what came, its last read
// the one that found the end, and says so.
const std::string kEndOfInput = read_fail_line("end of input");

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReceiverOnNode,
    ::testing::Values(ReceiverFault{"EmptyFile", Node::File, "", read_line(0),
                                    key_lines("", "", ""), kEndOfInput, 1},
                      ReceiverFault{"ShortFile", Node::File, "12345", read_line(5) + read_line(0),
                                    key_lines("123", "45", ""), kEndOfInput, 1},
                      // The writer comes and goes without a byte: the first read finds
                      // the end at once.
                      ReceiverFault{"FifoWithoutAByte", Node::Fifo, "", read_line(0),
                                    key_lines("", "", ""), kEndOfInput, 1},
                      ReceiverFault{"FifoThatEndsEarly", Node::Fifo, "12345",
                                    read_line(5) + read_line(0), key_lines("123", "45", ""),
                                    kEndOfInput, 1}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(SenderOnNode, DirectoryCannotBeOpened)
{
    PortNode port = PortNode::directory(SENDER_PORT);
    expect_turned_away("sender", Process({SENDER_BIN}).finish(),
                       "sender: "s + SENDER_PORT + ": Is a directory\n");
}

// A file stands in for a port: it receives exactly the record.
TEST(SenderOnNode, FileReceivesTheRecord)
{
    PortNode port = PortNode::file(SENDER_PORT, "");
    Process sender({SENDER_BIN});
    Result r = sender.finish();

    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file_read(SENDER_PORT), "12345678901234567");
}

} // namespace
