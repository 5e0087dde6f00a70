// Ports that another program holds, as terminal programs and serial
// libraries hold theirs (flock, as pySerial's exclusive=True takes it, or a
// lock file, as minicom and cu do): the programs leave such a port and its
// bytes alone, and lock their own the same ways.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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

// Sends the record to RECEIVER, waiting on PTY, and checks that it took it whole.
void expect_record_taken(Pty &pty, Process &receiver)
{
    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The stderr line of PROGRAM refused PORT, which PID holds by its flock.
std::string held_line(const std::string &program, const std::string &port, pid_t pid)
{
    return flock_held_line(program, port, pid, command_name(pid));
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
    EXPECT_EQ(r.err, held_line("receiver", RECEIVER_PORT, holder.pid()) +
                         "read fail!: Bad file descriptor\n");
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

    expect_record_taken(pty, receiver);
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
    EXPECT_EQ(r.err, held_line("sender", SENDER_PORT, holder.pid()));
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
    // The first one's lock file turns it away before it opens the port.
    EXPECT_EQ(refused.err, lock_held_line("receiver", RECEIVER_PORT, first.pid(),
                                          command_name(first.pid()), pty_lock_file(pty)) +
                               "read fail!: Bad file descriptor\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_LT(refused.seconds, kPromptSeconds);

    pty.send(kRecord);
    Result r = first.finish();
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.status, 0);
}

// Lock files, in the build tree's lock folder that the test builds use.

// The pid of a process that has ended.
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string hdb(long pid)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%10ld\n", pid);
    return text;
}

// Writes a lock file for the port at PTY with CONTENTS, as a peer would,
// last changed AGE seconds ago. It is written aside and renamed into
// place, so that it replaces any file there at once, by a new one.
void lock_file_write(const Pty &pty, const std::string &contents, time_t age = 0)
{
    const std::string aside = pty_lock_file(pty) + ".new";
    FILE *file = std::fopen(aside.c_str(), "w");
    ASSERT_NE(file, nullptr) << aside;
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, aside.c_str(), times, 0), 0);
    ASSERT_EQ(rename(aside.c_str(), pty_lock_file(pty).c_str()), 0);
}

// Checks the run R of a receiver that a lock file of PID, a sleep, turned
// away from the port linked to PTY.
void expect_turned_away(const Result &r, const Pty &pty, pid_t pid)
{
    EXPECT_EQ(r.out, receiver_header(-1) + key_lines("", "", ""));
    EXPECT_EQ(r.err, lock_held_line("receiver", RECEIVER_PORT, pid, "sleep", pty_lock_file(pty)) +
                         "read fail!: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

// Long enough ago that a file without a pid is no peer's still being written.
constexpr time_t kAnHour = 3600;

struct StaleCase {
    const char *name;
    std::string contents;
};

class StaleLockFile : public ::testing::TestWithParam<StaleCase>
{
};

// A file whose process has ended, or an old one that holds no pid, keeps
// nothing: the receiver takes its place, and removes it at the end.
TEST_P(StaleLockFile, ReceiverReplacesItAndLeavesNoneBehind)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    lock_file_write(pty, GetParam().contents, kAnHour);
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));

    expect_record_taken(pty, receiver);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StaleLockFile,
    ::testing::Values(
        StaleCase{"EndedPidAsCuWritesIt", hdb(ended_pid())},
        StaleCase{"EndedPidAndMoreWords", std::to_string(ended_pid()) + " minicom root\n"},
        StaleCase{"NoPid", "minicom\n"}, StaleCase{"Empty", ""},
        StaleCase{"PidTooLong", "123456789012345\n"},
        // Numbers that are no pid, judged alike on
        // a board whose long is 32 bits: none is
        // -1, init or another process.
        StaleCase{"PidPast32Bits", "4294967295"}, StaleCase{"PidOnePast32Bits", "4294967297\n"},
        StaleCase{"PidPastInt", "2147483648\n"}, StaleCase{"LargestPid", hdb(2147483647)},
        StaleCase{"PidZero", hdb(0)}, StaleCase{"MinusOne", "-1\n"},
        StaleCase{"EndedPidInBinary", binary_pid(ended_pid())}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(StaleLockFile, SenderReplacesItAndLeavesNoneBehind)
{
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    lock_file_write(pty, hdb(ended_pid()));
    Process sender({SENDER_BIN});
    Result r = sender.finish();
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// A file that holds the program's own pid is one that an earlier boot left,
// or the shell that exec'd the program: no other program holds the port.
TEST(StaleLockFile, ReceiversOwnPidIsStale)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    std::string command = "printf '%10d\\n' $$ >'" + pty_lock_file(pty) + "'; exec";
    for (const std::string &word : program_command(RECEIVER_BIN))
        command += " '" + word + "'";
    Process receiver({"/bin/sh", "-c", command});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));

    expect_record_taken(pty, receiver);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// A peer may replace a stale lock file just as the receiver has judged it
// stale: the receiver removes only the file that it judged, and then finds
// the peer's, and leaves it the port. A shim holds up the judging.
TEST(StaleLockFile, ReceiverLeavesItsPeerAFileReplacedWhileJudged)
{
    if (*JUDGE_DELAY_SHIM == '\0')
        GTEST_SKIP() << "the shim loads only into programs of this machine's shared libraries";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    lock_file_write(pty, hdb(ended_pid()));
    Process peer({"/bin/sleep", "30"});
    ASSERT_TRUE(eventually([&] { return command_name(peer.pid()) == "sleep"; }));
    const std::string judging = std::string(PORT_DIR) + "/judging";
    unlink(judging.c_str());
    // The first check is the open's, before the port; the second the
    // take's, just before the stale file goes.
    setenv("LD_PRELOAD", JUDGE_DELAY_SHIM, 1);
    setenv("JUDGE_DELAY_CALL", "2", 1);
    setenv("JUDGE_DELAY_FLAG", judging.c_str(), 1);
    Process receiver({RECEIVER_BIN});
    unsetenv("LD_PRELOAD");
    unsetenv("JUDGE_DELAY_CALL");
    unsetenv("JUDGE_DELAY_FLAG");
    ASSERT_TRUE(eventually([&] { return path_exists(judging); }));
    // The peer's own file takes the name at once.
    lock_file_write(pty, hdb(peer.pid()));

    expect_turned_away(receiver.finish(), pty, peer.pid());
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(peer.pid()));
    unlink(pty_lock_file(pty).c_str());
    unlink(judging.c_str());
}

// The receiver's lock file is readable by all, whatever its umask: a peer
// that cannot read it takes the port for held only if it is careful.
TEST(ReceiverLockFile, IsReadableByAllUnderAStrictUmask)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    mode_t before = umask(077);
    Process receiver({RECEIVER_BIN});
    umask(before);
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    struct stat st {
    };
    ASSERT_EQ(stat(pty_lock_file(pty).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    expect_record_taken(pty, receiver);
}

class LiveLockFile : public ::testing::TestWithParam<const char *>
{
};

// A live holder that took no flock, as minicom and cu hold a port: the port
// is left alone, and so is the holder's file. The parameter is the form,
// a printf format of the pid.
TEST_P(LiveLockFile, ReceiverLeavesThePortAndTheFile)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process holder({"/bin/sleep", "30"});
    ASSERT_TRUE(eventually([&] { return command_name(holder.pid()) == "sleep"; }));
    char contents[64];
    std::snprintf(contents, sizeof(contents), GetParam(), static_cast<int>(holder.pid()));
    lock_file_write(pty, contents);

    Process receiver({RECEIVER_BIN});
    Result r = receiver.finish();
    expect_turned_away(r, pty, holder.pid());
    EXPECT_LT(r.seconds, kPromptSeconds);
    EXPECT_EQ(file_read(pty_lock_file(pty)), contents);
    unlink(pty_lock_file(pty).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LiveLockFile,
    ::testing::Values("%10d\n", "%d minicom root\n",
                      // Longer than what is read of it.
                      "%10d minicom "
                      "a-user-name-that-runs-on-well-past-the-end-of-what-is-read\n"));

// Old UUCP wrote the pid as a binary int: a 4-byte file that is no ASCII
// pid is read as the pid it is, never as another number.
TEST(LiveLockFile, ReceiverReadsABinaryPid)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process holder({"/bin/sleep", "30"});
    ASSERT_TRUE(eventually([&] { return command_name(holder.pid()) == "sleep"; }));
    lock_file_write(pty, binary_pid(holder.pid()));

    Result r = Process({RECEIVER_BIN}).finish();
    expect_turned_away(r, pty, holder.pid());
    EXPECT_EQ(file_read(pty_lock_file(pty)), binary_pid(holder.pid()));
    unlink(pty_lock_file(pty).c_str());
}

TEST(LiveLockFile, SenderWritesNothingIntoThePort)
{
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Process holder({"/bin/sleep", "30"});
    ASSERT_TRUE(eventually([&] { return command_name(holder.pid()) == "sleep"; }));
    lock_file_write(pty, hdb(holder.pid()));

    Process sender({SENDER_BIN});
    Result r = sender.finish();
    EXPECT_EQ(r.out, sender_report(1, -1, -1, -1, -1));
    EXPECT_EQ(r.err,
              lock_held_line("sender", SENDER_PORT, holder.pid(), "sleep", pty_lock_file(pty)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), "") << "the sender wrote onto the line";
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(holder.pid()));
    unlink(pty_lock_file(pty).c_str());
}

// However the receiver ends, its lock file goes with it.
TEST(ReceiverLockFile, GoesWithAFailedExchange)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));
    pty.send("12345");
    ASSERT_TRUE(receiver.wait_output(read_line(5))) << receiver.out();
    pty.close_master(); // the far end goes mid-record
    Result r = receiver.finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// Under a file size limit of 0 (ulimit -f 0), the pid's write into the
// lock file fails and raises SIGXFSZ: the program's own write, which must
// not end it. The file is only said not to be taken, and the record
// crosses, kept by the flock.
TEST(ReceiverLockFile, FileSizeLimitLeavesTheFlockAlone)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    rlimit before = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    Process receiver({RECEIVER_BIN});
    setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out() << receiver.err();
    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.err, "receiver: " + std::string(RECEIVER_PORT) + ": the lock file " +
                         pty_lock_file(pty) +
                         " cannot be taken: File too large; the port is kept by its flock alone, "
                         "which minicom and cu do not see\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

class ReceiverSignalled : public ::testing::TestWithParam<int>
{
};

// A signal ends the receiver waiting in its read at once, as it would have
// without lock files, and the file goes first: every signal whose default
// action ends a program.
TEST_P(ReceiverSignalled, EndsAtOnceAndLeavesNoLockFile)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(pty)));
    kill(receiver.pid(), GetParam());
    Result r = receiver.finish(milliseconds(2000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + GetParam());
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// A case's name for SIGNAL: its description, letters and digits only.
std::string signal_name(const ::testing::TestParamInfo<int> &test)
{
    std::string name;
    for (const char *c = strsignal(test.param); *c != '\0'; c++)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

// Each of POSIX's, and Linux's own two. The realtime ones are below.
INSTANTIATE_TEST_SUITE_P(Signals, ReceiverSignalled,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE,
                                           SIGSEGV, SIGSYS, SIGTRAP, SIGVTALRM, SIGXCPU, SIGXFSZ,
                                           SIGPOLL, SIGPROF, SIGPWR, SIGSTKFLT),
                         signal_name);

// The realtime signals end a program too, the lowest and the highest that
// a program may use.
TEST(ReceiverSignalled, RealtimeSignalsEndItAndLeaveNoLockFile)
{
    // qemu-user gives the guest's realtime signals other host numbers.
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "a realtime signal under qemu-user is another host signal";
    for (int signal : {SIGRTMIN + 1, SIGRTMAX}) {
        Pty pty;
        PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
        Process receiver({RECEIVER_BIN});
        ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
        ASSERT_TRUE(path_exists(pty_lock_file(pty)));
        kill(receiver.pid(), signal);
        Result r = receiver.finish(milliseconds(2000));
        EXPECT_EQ(r.status, 128 + signal) << "signal " << signal;
        EXPECT_FALSE(path_exists(pty_lock_file(pty))) << "signal " << signal;
    }
}

class ReceiverSpared : public ::testing::TestWithParam<int>
{
};

// A signal whose default action does not end a program leaves it waiting,
// and its lock file with it: the file goes only when the program does.
TEST_P(ReceiverSpared, GoesOnAndKeepsItsLockFile)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    kill(receiver.pid(), GetParam());
    receiver.watch(milliseconds(300));
    EXPECT_TRUE(receiver.running());
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));

    expect_record_taken(pty, receiver);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

INSTANTIATE_TEST_SUITE_P(Signals, ReceiverSpared,
                         ::testing::Values(SIGCHLD, SIGCONT, SIGURG, SIGWINCH), signal_name);

// A second signal while the handler removes the lock files cannot end the
// receiver before they are gone. A shim holds the handler up in its first
// step, once the test arms it, so that the second signal comes then.
TEST(ReceiverSignalled, SecondSignalInTheHandlerLeavesNoLockFile)
{
    if (*FAULT_SHIM == '\0')
        GTEST_SKIP() << "the shim loads only into programs of this machine's shared libraries";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    const std::string arm = std::string(PORT_DIR) + "/mask_arm";
    const std::string flag = std::string(PORT_DIR) + "/mask_waits";
    unlink(arm.c_str());
    unlink(flag.c_str());
    setenv("LD_PRELOAD", FAULT_SHIM, 1);
    setenv("FAULT_MASK_ARM", arm.c_str(), 1);
    setenv("FAULT_MASK_FLAG", flag.c_str(), 1);
    Process receiver({RECEIVER_BIN});
    unsetenv("LD_PRELOAD");
    unsetenv("FAULT_MASK_ARM");
    unsetenv("FAULT_MASK_FLAG");
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(pty)));
    close(open(arm.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    kill(receiver.pid(), SIGTERM);
    // In the handler, before its files go.
    ASSERT_TRUE(eventually([&] { return path_exists(flag) || !receiver.running(); }));
    kill(receiver.pid(), SIGTERM);
    Result r = receiver.finish(milliseconds(3000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
    unlink(arm.c_str());
    unlink(flag.c_str());
}

struct PeerCase {
    const char *name;
    bool signalled; // ended by SIGTERM; else by the record
};

class ReceiverLockFileTaken : public ::testing::TestWithParam<PeerCase>
{
};

// Someone removes the waiting receiver's lock file, taking it for a stuck
// one, and a peer that keeps its ports by lock files alone (minicom, cu)
// puts its own there. However the receiver ends, the peer's file stays.
TEST_P(ReceiverLockFileTaken, LeavesThePeersFile)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process peer({"/bin/sleep", "30"});
    ASSERT_TRUE(eventually([&] { return command_name(peer.pid()) == "sleep"; }));
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));
    ASSERT_EQ(unlink(pty_lock_file(pty).c_str()), 0);
    lock_file_write(pty, hdb(peer.pid()));

    if (GetParam().signalled) {
        kill(receiver.pid(), SIGTERM);
        EXPECT_EQ(receiver.finish().status, 128 + SIGTERM);
    } else {
        expect_record_taken(pty, receiver);
    }
    EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(peer.pid()));
    unlink(pty_lock_file(pty).c_str());
}

INSTANTIATE_TEST_SUITE_P(Endings, ReceiverLockFileTaken,
                         ::testing::Values(PeerCase{"BySignal", true}, PeerCase{"OnItsOwn", false}),
                         [](const auto &test) { return std::string(test.param.name); });

// Started under nohup, the receiver goes on through a hang-up, and keeps
// its lock file.
TEST(ReceiverSignalled, IgnoredHangUpStaysIgnored)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &before);
    Process receiver({RECEIVER_BIN});
    sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    kill(receiver.pid(), SIGHUP);
    receiver.watch(milliseconds(300));
    EXPECT_TRUE(receiver.running());
    EXPECT_TRUE(path_exists(pty_lock_file(pty)));

    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

} // namespace
