// Records nobody picked: random bytes (all 256 values) in random splits,
// with and without bytes after the record, checked against a rendering
// computed here from the bytes alone. Seeds are fixed and printed.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

constexpr int kRecordsPerSeed = 8;
constexpr size_t kWidths[] = {3, 10, 4};

// A field as the console must show it: cut at its width or first zero
// byte, printable ASCII but the backslash as is, any other byte as \xNN.
std::string render(const std::string &field)
{
    std::string text;
    for (char byte : field) {
        auto c = static_cast<unsigned char>(byte);
        if (c == 0)
            break;
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

std::string expected_keys(const std::string &record)
{
    std::string fields[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        fields[i] = render(record.substr(at, kWidths[i]));
        at += kWidths[i];
    }
    return key_lines(fields[0], fields[1], fields[2]);
}

std::string hex_dump(const std::string &bytes)
{
    std::string dump;
    for (char byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x ", static_cast<unsigned char>(byte));
        dump += hex;
    }
    return dump;
}

struct Draw {
    std::string record;
    std::vector<std::string> pieces;
    std::string trailing;
    bool paced;
};

// Half the records are any bytes at all; the other half are mostly
// printable, so that fields are often full and the cut at a zero byte
// falls anywhere.
Draw draw(std::mt19937 &rng)
{
    Draw d;
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> printable(0x20, 0x7e);
    std::uniform_int_distribution<int> percent(0, 99);
    bool raw = percent(rng) < 50;
    for (int i = 0; i < 17; i++) {
        int c = raw || percent(rng) < 10 ? any_byte(rng) : printable(rng);
        d.record += static_cast<char>(c);
    }
    // Cut points: each of the 16 inner boundaries is a cut with some chance.
    int cut_chance = std::uniform_int_distribution<int>(0, 100)(rng);
    size_t start = 0;
    for (size_t at = 1; at <= 17; at++) {
        if (at == 17 || percent(rng) < cut_chance) {
            d.pieces.push_back(d.record.substr(start, at - start));
            start = at;
        }
    }
    if (percent(rng) < 50) {
        int extra = std::uniform_int_distribution<int>(1, 20)(rng);
        for (int i = 0; i < extra; i++)
            d.trailing += static_cast<char>(any_byte(rng));
    }
    d.paced = percent(rng) < 50;
    return d;
}

class RandomRecords : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(RandomRecords, RenderedAsComputedAndNothingPastTheRecordTaken)
{
    unsigned seed = GetParam();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int n = 0; n < kRecordsPerSeed; n++) {
        Draw d = draw(rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + " record " + std::to_string(n) +
                     (d.paced ? " paced" : " unpaced") + ": " + hex_dump(d.record) +
                     "| trailing: " + hex_dump(d.trailing) +
                     "| pieces: " + std::to_string(d.pieces.size()));
        Pty pty;
        PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
        Process receiver({RECEIVER_BIN});
        std::string expected = receiver_header(kPortFd);
        ASSERT_TRUE(receiver.wait_output(expected)) << receiver.out();
        for (size_t i = 0; i < d.pieces.size(); i++) {
            bool last = i + 1 == d.pieces.size();
            pty.send(last ? d.pieces[i] + d.trailing : d.pieces[i]);
            if (d.paced) {
                expected += read_line(static_cast<int>(d.pieces[i].size()));
                ASSERT_TRUE(receiver.wait_output(expected)) << receiver.out();
            }
        }
        Result r = receiver.finish();
        ASSERT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_total(r.out), 17) << r.out;
        std::string keys = expected_keys(d.record);
        if (d.paced) {
            EXPECT_EQ(r.out, expected + keys); // one read line per piece
        } else {
            EXPECT_THAT(r.out, ::testing::EndsWith(keys));
        }
        EXPECT_EQ(drain(pty.slave(), milliseconds(10)), d.trailing);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRecords, ::testing::Range(1u, 25u));

} // namespace
