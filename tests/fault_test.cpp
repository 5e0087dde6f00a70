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

enum class Node { Directory, EmptyFile, ShortFile, RecordFile };

PortNode make_node(Node node, const std::string &path)
{
    switch (node) {
    case Node::Directory:
        return PortNode::directory(path);
    case Node::EmptyFile:
        return PortNode::file(path, "");
    case Node::ShortFile:
        return PortNode::file(path, "12345");
    case Node::RecordFile:
        break;
    }
    return PortNode::file(path, "12345678901234567 and more");
}

struct ReceiverFault {
    const char *name;
    Node node;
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
    PortNode port = make_node(c.node, RECEIVER_PORT);
    Process receiver({RECEIVER_BIN});
    Result r = receiver.finish();

    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_LT(r.seconds, kPromptSeconds);
    EXPECT_EQ(r.out, receiver_header(kPortFd) + c.reads + c.keys);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ReceiverOnNode,
    ::testing::Values(ReceiverFault{"Directory", Node::Directory, "", key_lines("", "", ""),
                                    "read fail!: Is a directory\n", 1},
                      ReceiverFault{"EmptyFile", Node::EmptyFile, read_line(0),
                                    key_lines("", "", ""), "read fail!: end of input\n", 1},
                      ReceiverFault{"ShortFile", Node::ShortFile, read_line(5) + read_line(0),
                                    key_lines("123", "45", ""), "read fail!: end of input\n", 1},
                      // A file is no fault when it holds a record: the rest stays unread.
                      ReceiverFault{"RecordFile", Node::RecordFile, read_line(17),
                                    key_lines("123", "4567890123", "4567"), "", 0}),
    [](const auto &test) { return std::string(test.param.name); });

// The FIFO's writer comes and goes without a byte: the receiver's first
// read finds the end at once.
TEST(ReceiverOnFifo, WriterClosesBeforeAnyByte)
{
    PortNode port = PortNode::fifo(RECEIVER_PORT);
    Process receiver({RECEIVER_BIN});
    int writer = fifo_open_writer(RECEIVER_PORT);
    ASSERT_GE(writer, 0) << "receiver never opened the FIFO";
    close(writer);

    Result r = receiver.finish();
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, "read fail!: end of input\n");
    EXPECT_EQ(r.status, 1);
}

TEST(SenderOnNode, DirectoryCannotBeOpened)
{
    PortNode port = PortNode::directory(SENDER_PORT);
    Process sender({SENDER_BIN});
    Result r = sender.finish();

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, sender_report(1, -1, -1, -1, -1));
    EXPECT_EQ(r.err, "sender: "s + SENDER_PORT + ": Is a directory\n");
    EXPECT_EQ(r.status, 1);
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
