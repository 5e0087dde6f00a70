// The programs in a pid namespace of their own, as in a container run
// without an init (docker run --device, unshare --pid --fork): there each
// program is the namespace's first process, whose own signals at their
// default action the kernel drops, and its /proc is either the host's or
// one of its own (--mount-proc).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

const std::string kRecord = "12345678901234567";

// The host's pid of the one child of the process PARENT (unshare's, the
// namespace's first process), 0 if none came within kTimeout.
pid_t child_of(pid_t parent)
{
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    pid_t child = 0;
    eventually([&] {
        child = static_cast<pid_t>(std::atol(file_read(children).c_str()));
        return child > 0;
    });
    return child;
}

// A pty linked at PORT for the case. A lock file of its number that a case
// killed earlier left in the build's lock folder is removed first: from a
// pid namespace, its ended pid cannot be told from a live one of the host.
struct CasePort {
    explicit CasePort(const std::string &port) : node(PortNode::link(port, pty.slave_path()))
    {
        unlink(pty_lock_file(pty).c_str());
    }
    Pty pty;
    PortNode node;
};

std::string proc_name(bool own_proc)
{
    return own_proc ? "OwnProc" : "HostsProc";
}

struct SignalCase {
    const char *name;
    const char *program; // "sender" or "receiver"
    int signal;
};

class FirstProcessSignalled
    : public ::testing::TestWithParam<std::tuple<SignalCase, bool /* own /proc */>>
{
};

// The signal that the host sends (docker stop, docker kill) ends the
// program however the kernel treats a namespace's first process: its lock
// file goes first, and it exits 128 + the signal's number, as a shell says
// such a death, at once: the receiver in its read, the sender in its hold.
TEST_P(FirstProcessSignalled, EndsItAtOnceWithoutItsLockFile)
{
    SKIP_WITHOUT_PID_NAMESPACE();
    const SignalCase &c = std::get<0>(GetParam());
    const bool own_proc = std::get<1>(GetParam());
    const bool sender = std::string(c.program) == "sender";
    CasePort port(sender ? SENDER_PORT : RECEIVER_PORT);
    Pty &pty = port.pty;
    Process program(first_in_pid_namespace(sender ? SENDER_BIN : RECEIVER_BIN, own_proc));
    const std::string ready =
        sender ? sender_report(1, kPortFd, 3, 10, 4) : receiver_header(kPortFd);
    ASSERT_TRUE(program.wait_output(ready)) << program.out() << program.err();
    ASSERT_TRUE(path_exists(pty_lock_file(pty)));
    const pid_t first = child_of(program.pid());
    ASSERT_GT(first, 0) << "unshare started no program";

    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(kill(first, c.signal), 0);
    Result r = program.finish(milliseconds(3000));
    const std::chrono::duration<double> ending = Clock::now() - sent;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_EQ(r.err, "");
    // Well within what is left of the sender's one-second hold.
    EXPECT_LT(ending.count(), 0.5) << "not at once";
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FirstProcessSignalled,
    ::testing::Combine(::testing::Values(SignalCase{"ReceiverTerm", "receiver", SIGTERM},
                                         SignalCase{"ReceiverInt", "receiver", SIGINT},
                                         SignalCase{"SenderInt", "sender", SIGINT},
                                         SignalCase{"SenderTerm", "sender", SIGTERM}),
                       ::testing::Bool()),
    [](const auto &test) {
        return std::string(std::get<0>(test.param).name) + proc_name(std::get<1>(test.param));
    });

class FirstProcessLook : public ::testing::TestWithParam<bool /* own /proc */>
{
};

// The sender knows itself in /proc whichever namespace /proc numbers it
// in: it names the holder of its port that /proc shows, the host's through
// the host's /proc and none through its own, and never itself.
TEST_P(FirstProcessLook, SenderNamesItsHolderAndNeverItself)
{
    SKIP_WITHOUT_EXTRA("/proc");
    SKIP_WITHOUT_PID_NAMESPACE();
    const bool own_proc = GetParam();
    SharedPort shared(SENDER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    unlink(pty_lock_file(shared.pty()).c_str()); // as CasePort does
    Result r = Process(first_in_pid_namespace(SENDER_BIN, own_proc)).finish();
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, own_proc
                         ? ""
                         : sharers_line("sender", SENDER_PORT, {{shared.holder().pid(), "sleep"}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(shared.pty().master(), milliseconds(200)), kRecord);
}

INSTANTIATE_TEST_SUITE_P(Procs, FirstProcessLook, ::testing::Bool(),
                         [](const auto &test) { return proc_name(test.param); });

class UnseenLockFile : public ::testing::TestWithParam<bool /* own /proc */>
{
};

// A live program of the host holds the port by its lock file, whose pid
// no process of the namespace has: the receiver there cannot tell it from
// a stale one, and leaves the port and the file, saying why and what to do
// if no program holds the port.
TEST_P(UnseenLockFile, ReceiverLeavesThePortAndTheFile)
{
    SKIP_WITHOUT_EXTRA("/proc");
    SKIP_WITHOUT_PID_NAMESPACE();
    CasePort port(RECEIVER_PORT);
    Pty &pty = port.pty;
    Holder holder;
    ASSERT_TRUE(holder.ready());
    char contents[16];
    std::snprintf(contents, sizeof(contents), "%10d\n", static_cast<int>(holder.pid()));
    FILE *file = std::fopen(pty_lock_file(pty).c_str(), "w");
    ASSERT_NE(file, nullptr) << pty_lock_file(pty);
    std::fputs(contents, file);
    std::fclose(file);

    Result r = Process(first_in_pid_namespace(RECEIVER_BIN, GetParam())).finish();
    expect_turned_away(
        "receiver", r,
        lock_held_unnamed_line(
            "receiver", RECEIVER_PORT, pty_lock_file(pty),
            expected_line("lock_held_unseen", {{"pid", std::to_string(holder.pid())}})));
    EXPECT_EQ(file_read(pty_lock_file(pty)), contents);
    unlink(pty_lock_file(pty).c_str());
}

INSTANTIATE_TEST_SUITE_P(Procs, UnseenLockFile, ::testing::Bool(),
                         [](const auto &test) { return proc_name(test.param); });

} // namespace
