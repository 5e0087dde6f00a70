// Ports that another program holds, as terminal programs and serial
// libraries hold theirs (flock, as pySerial's exclusive=True takes it, or a
// lock file, as minicom and cu do): the programs leave such a port and its
// bytes alone, and lock their own the same ways.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace
{

const std::string kRecord = "12345678901234567";

constexpr char kUnshare[] = "/usr/bin/unshare";

// A refusal is at once: the program does not wait for the holder.
constexpr double kPromptSeconds = 2.0;

// The stderr line of PROGRAM refused PORT, which PID holds by its flock.
std::string held_line(const std::string &program, const std::string &port, pid_t pid)
{
    return flock_held_line(program, port, pid, command_name(pid));
}

// The receiver's lock is the one the ecosystem takes: pySerial's exclusive
// open is refused while the receiver waits, and the receiver keeps the port.
TEST(PortLock, ReceiverLocksItsPortAsPySerialDoes)
{
    if (std::string why = pyserial_missing(); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();

    Process peer({kPython, PYSERIAL_PEER, "try", RECEIVER_PORT});
    Result tried = peer.finish();
    EXPECT_EQ(tried.out, "refused\n") << tried.err;

    expect_record_taken(pty, receiver);
}

// Its flock is exclusive: another program's flock of either kind is
// refused while the receiver waits, and the receiver keeps the port.
class PortFlock : public ::testing::TestWithParam<int>
{
};

TEST_P(PortFlock, IsRefusedWhileTheReceiverWaits)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();

    int fd = open(RECEIVER_PORT, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int taken = flock(fd, GetParam() | LOCK_NB);
    int err = errno;
    close(fd);
    EXPECT_EQ(taken, -1) << "the flock was granted beside the receiver's";
    EXPECT_EQ(err, EWOULDBLOCK) << std::strerror(err);

    expect_record_taken(pty, receiver);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortFlock, ::testing::Values(LOCK_SH, LOCK_EX),
                         [](const auto &test) {
                             return std::string(test.param == LOCK_SH ? "Shared" : "Exclusive");
                         });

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
        StaleCase{"EndedPidInBinary", binary_pid(ended_pid())},
        // A live pid with a byte after it, in either form, is no pid.
        StaleCase{"LivePidAndAByte", std::to_string(getpid()) + "x\n"},
        StaleCase{"LivePidInBinaryAndAByte", binary_pid(1) + "x"}),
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
    SKIP_WITHOUT_SHIM(JUDGE_DELAY_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    const pid_t ended = ended_pid();
    lock_file_write(pty, hdb(ended));
    Holder peer;
    ASSERT_TRUE(peer.ready());
    const std::string judging = std::string(PORT_DIR) + "/judging";
    unlink(judging.c_str());
    // The open's check of the stale file comes before the port; the
    // take's, just before the file goes, with the port open: that one is
    // held up.
    Process receiver({RECEIVER_BIN}, {{"LD_PRELOAD", JUDGE_DELAY_SHIM},
                                      {"JUDGE_DELAY_PID", std::to_string(ended)},
                                      {"JUDGE_DELAY_PORT", RECEIVER_PORT},
                                      {"JUDGE_DELAY_FLAG", judging}});
    ASSERT_TRUE(eventually([&] { return path_exists(judging); }));
    // The peer's own file takes the name at once.
    lock_file_write(pty, hdb(peer.pid()));

    expect_turned_away(
        "receiver", receiver.finish(),
        lock_held_line("receiver", RECEIVER_PORT, peer.pid(), "sleep", pty_lock_file(pty)));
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

struct LiveCase {
    const char *name;
    std::function<std::string(pid_t)> contents; // the holder's file, of its pid
};

class LiveLockFile : public ::testing::TestWithParam<LiveCase>
{
};

// A live holder that took no flock, as minicom and cu hold a port: the port
// is left alone, and so is the holder's file, in each form that holders
// write it.
TEST_P(LiveLockFile, ReceiverLeavesThePortAndTheFile)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string contents = GetParam().contents(holder.pid());
    lock_file_write(pty, contents);

    Result r = Process({RECEIVER_BIN}).finish();
    expect_turned_away(
        "receiver", r,
        lock_held_line("receiver", RECEIVER_PORT, holder.pid(), "sleep", pty_lock_file(pty)));
    EXPECT_LT(r.seconds, kPromptSeconds);
    EXPECT_EQ(file_read(pty_lock_file(pty)), contents);
    unlink(pty_lock_file(pty).c_str());
}

// The PID in the words of FORMAT, a printf format.
std::function<std::string(pid_t)> formatted(const char *format)
{
    return [format](pid_t pid) {
        char text[128];
        std::snprintf(text, sizeof(text), format, static_cast<int>(pid));
        return std::string(text);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LiveLockFile,
    ::testing::Values(LiveCase{"AsCuWritesIt", formatted("%10d\n")},
                      LiveCase{"WithMoreWords", formatted("%d minicom root\n")},
                      LiveCase{"LongerThanWhatIsRead",
                               formatted("%10d minicom "
                                         "a-user-name-that-runs-on-well-past-the-end-of-what-is-"
                                         "read\n")},
                      // Old UUCP wrote the pid as a binary int: a 4-byte file
                      // that is no ASCII pid is read as the pid it is, never
                      // as another number.
                      LiveCase{"BinaryPid", binary_pid}),
    [](const auto &test) { return std::string(test.param.name); });

// A port that another program holds, by its flock (as pySerial's
// exclusive=True takes it) or its lock file (as cu's, and the receiver's
// own): the program is turned away at once, and leaves the port and its
// bytes to the holder.
enum class HolderKind { PySerial, LockFile, Receiver };

struct HeldCase {
    const char *name;
    const char *program; // "sender" or "receiver"
    HolderKind holder;
    // Run in a pid namespace of its own, with its own /proc, as in a
    // container: the holder outside is in no /proc/locks line it can read.
    bool contained = false;
};

class HeldPort : public ::testing::TestWithParam<HeldCase>
{
};

TEST_P(HeldPort, IsLeftToItsHolder)
{
    const HeldCase &c = GetParam();
    if (std::string why = pyserial_missing(); c.holder == HolderKind::PySerial && !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> argv;
    if (c.contained) {
        argv = {kUnshare, "--pid", "--kill-child", "--mount-proc"};
        std::vector<std::string> probe = argv;
        probe.push_back("/bin/true");
        if (Process(probe).finish().status != 0)
            GTEST_SKIP() << kUnshare << " makes no pid namespace here (it takes root)";
    }
    const bool sender = std::string(c.program) == "sender";
    const std::string port_path = sender ? SENDER_PORT : RECEIVER_PORT;
    Pty pty;
    PortNode port = PortNode::link(port_path, pty.slave_path());
    std::unique_ptr<Process> holder;
    std::string why;
    switch (c.holder) {
    case HolderKind::PySerial:
        holder = std::make_unique<Process>(
            std::vector<std::string>{kPython, PYSERIAL_PEER, "hold", port_path, "5"});
        ASSERT_TRUE(holder->wait_output("held\n")) << holder->out();
        why = c.contained ? expected_line("flock_held_unnamed",
                                          {{"program", c.program}, {"port", port_path}})
                          : held_line(c.program, port_path, holder->pid());
        break;
    case HolderKind::LockFile:
        holder = std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", "30"});
        ASSERT_TRUE(eventually([&] { return command_name(holder->pid()) == "sleep"; }));
        lock_file_write(pty, hdb(holder->pid()));
        why = lock_held_line(c.program, port_path, holder->pid(), "sleep", pty_lock_file(pty));
        break;
    case HolderKind::Receiver:
        // Its lock file turns the program away before it opens the port.
        holder = std::make_unique<Process>(std::vector<std::string>{RECEIVER_BIN});
        ASSERT_TRUE(holder->wait_output(receiver_header(kPortFd))) << holder->out();
        why = lock_held_line(c.program, port_path, holder->pid(), command_name(holder->pid()),
                             pty_lock_file(pty));
        break;
    }

    for (const std::string &word : program_command(sender ? SENDER_BIN : RECEIVER_BIN))
        argv.push_back(word);
    Result r = Process(argv).finish();
    expect_turned_away(c.program, r, why);
    EXPECT_LT(r.seconds, kPromptSeconds);

    // What follows: the sender wrote nothing onto the line, and a lock
    // file is the holder's still; a holder that reads takes the record.
    if (sender) {
        EXPECT_EQ(drain(pty.master(), milliseconds(200)), "") << "the sender wrote onto the line";
    }
    if (c.holder == HolderKind::LockFile) {
        EXPECT_EQ(file_read(pty_lock_file(pty)), hdb(holder->pid()));
        unlink(pty_lock_file(pty).c_str());
    } else if (c.holder == HolderKind::PySerial && !sender) {
        pty.send(kRecord);
        Result held = holder->finish();
        EXPECT_EQ(held.out, "held\nrecord b'" + kRecord + "'\n") << held.err;
    } else if (c.holder == HolderKind::Receiver) {
        expect_record_taken(pty, *holder);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldPort,
    ::testing::Values(HeldCase{"ReceiverByPySerial", "receiver", HolderKind::PySerial},
                      HeldCase{"SenderByPySerial", "sender", HolderKind::PySerial},
                      // Two receivers on one port would split the record.
                      HeldCase{"ReceiverByAnotherReceiver", "receiver", HolderKind::Receiver},
                      HeldCase{"SenderByALockFile", "sender", HolderKind::LockFile},
                      HeldCase{"ContainedReceiverByPySerial", "receiver", HolderKind::PySerial,
                               true}),
    [](const auto &test) { return std::string(test.param.name); });

// However the receiver ends, its lock file goes with it.
TEST(ReceiverLockFile, GoesWithAFailedExchange)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd)))
        << receiver.out() << receiver.ended();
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
    EXPECT_EQ(r.err, expected_line("lock_untaken", {{"program", "receiver"},
                                                    {"port", RECEIVER_PORT},
                                                    {"lock", pty_lock_file(pty)},
                                                    {"why", error_text(EFBIG)}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

// The major version of the build's qemu-user, 0 where its programs run
// without one.
int emulator_major()
{
    std::string emulator = PROGRAM_EMULATOR;
    if (emulator.empty())
        return 0;
    emulator = emulator.substr(0, emulator.find(' '));
    FILE *version = popen((emulator + " --version").c_str(), "r");
    if (version == nullptr)
        return 0;
    char line[256] = "";
    int major = 0;
    if (fgets(line, sizeof(line), version) != nullptr) {
        const char *at = strstr(line, "version ");
        major = at != nullptr ? atoi(at + strlen("version ")) : 0;
    }
    pclose(version);
    return major;
}

class ReceiverSignalled : public ::testing::TestWithParam<int>
{
};

// A signal ends the receiver waiting in its read at once, as it would have
// without lock files, and the file goes first: every signal whose default
// action ends a program. Its look starts on a timer's realtime signal: the
// same signal sent by anyone else ends it too, and starts no look, though
// a holder is there to name.
TEST_P(ReceiverSignalled, EndsAtOnceAndLeavesNoLockFile)
{
    // qemu-user gives the guest's realtime signals other host numbers.
    if (GetParam() >= SIGRTMIN && *PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "a realtime signal under qemu-user is another host signal";
    // qemu-user after 7.2 (Debian 13's 10; Debian 12's 7.2 hands it on)
    // takes a SIGABRT from outside for its own abort, and ends the guest
    // without its handler.
    if (GetParam() == SIGABRT && emulator_major() >= 8)
        GTEST_SKIP() << "qemu-user " << emulator_major()
                     << " ends its guest on a SIGABRT from outside without its handler";
    SharedPort shared(RECEIVER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(shared.pty())));
    // The programs' C library may keep more realtime signals for itself
    // than this one's: the lowest rows count from the programs' first.
    int signal = GetParam();
    if (signal >= SIGRTMIN && signal < SIGRTMAX) {
        const int first = first_realtime_signal_caught(receiver.pid());
        ASSERT_NE(first, 0) << "the receiver catches no realtime signal";
        signal = first + (signal - SIGRTMIN);
    }
    kill(receiver.pid(), signal);
    Result r = receiver.finish(milliseconds(2000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, killed_by(signal));
    // qemu-user says so itself when a signal that dumps core ends its guest.
    const std::string emulator_note = "qemu: uncaught target signal ";
    if (*PROGRAM_EMULATOR != '\0' && r.err.rfind(emulator_note, 0) == 0)
        r.err.erase(0, r.err.find('\n') + 1);
    EXPECT_EQ(r.err, "");
    // Long before the look's 2 s, which the timer's own signal would start.
    if (GetParam() >= SIGRTMIN) {
        EXPECT_LT(r.seconds, 1.5);
    }
    EXPECT_FALSE(path_exists(pty_lock_file(shared.pty())));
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

// The realtime signals end a program too: the lowest, which the look's
// timer uses (sent by anyone else it starts no look), the next, and the
// highest that a program may use.
INSTANTIATE_TEST_SUITE_P(Realtime, ReceiverSignalled,
                         ::testing::Values(SIGRTMIN, SIGRTMIN + 1, SIGRTMAX), signal_name);

// A signal that another process queues, with the code and value it chose.
struct QUEUED_SIGNAL {
    const char *name;
    int signal; // SIGRTMIN counts from the programs' first
    int code;
    int value;
};

class ReceiverQueuedSignal : public ::testing::TestWithParam<QUEUED_SIGNAL>
{
};

// A signal that another process queues ends the waiting receiver as any
// signal does, whatever it says of itself: only SI_USER and SI_TKILL carry
// a pid that the kernel filled in, and a queued signal's is the sender's to
// choose, here the receiver's own, as the SIGXFSZ of its own write would
// carry it; nor is one with a timer's code and the look's timer's value
// that timer's, which has not fired, and it starts no look, though a
// holder is there to name.
TEST_P(ReceiverQueuedSignal, EndsItWhateverItSaysOfItself)
{
    const QUEUED_SIGNAL &queued = GetParam();
    if (queued.signal >= SIGRTMIN && *PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "a realtime signal under qemu-user is another host signal";
    SharedPort shared(RECEIVER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(shared.pty())));
    int signal = queued.signal;
    if (signal >= SIGRTMIN) {
        const int first = first_realtime_signal_caught(receiver.pid());
        ASSERT_NE(first, 0) << "the receiver catches no realtime signal";
        signal = first + (signal - SIGRTMIN);
    }
    siginfo_t info = {};
    info.si_signo = signal;
    info.si_code = queued.code;
    info.si_pid = receiver.pid();
    info.si_uid = getuid();
    info.si_value.sival_int = queued.value;
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, receiver.pid(), signal, &info), 0)
        << std::strerror(errno);
    Result r = receiver.finish(milliseconds(1500));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, killed_by(signal)) << r.err;
    // qemu-user says so itself when a signal that dumps core ends its guest.
    const std::string emulator_note = "qemu: uncaught target signal ";
    if (*PROGRAM_EMULATOR != '\0' && r.err.rfind(emulator_note, 0) == 0)
        r.err.erase(0, r.err.find('\n') + 1);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(pty_lock_file(shared.pty())));
}

// The look's timer's value, as the receiver gives it to its timer.
constexpr int kLookTimerValue = 0x100c;

// sigqueue()'s own code, and another that a process may give (a message
// queue's), which the kernel passes on as it was written; and the look's
// timer's signal, code and value, long before that timer's 2 s.
INSTANTIATE_TEST_SUITE_P(Codes, ReceiverQueuedSignal,
                         ::testing::Values(QUEUED_SIGNAL{"Queue", SIGXFSZ, SI_QUEUE, 0},
                                           QUEUED_SIGNAL{"MessageQueue", SIGXFSZ, SI_MESGQ, 0},
                                           QUEUED_SIGNAL{"LookTimers", SIGRTMIN, SI_TIMER,
                                                         kLookTimerValue}),
                         [](const auto &test) { return std::string(test.param.name); });

// What the waiting receiver catches, as its status in /proc shows: every
// signal whose default action on Linux ends a process, and no other, as
// each build's C library numbers them. The realtime signals below the C
// library's first (glibc keeps two for itself, musl three) cannot be
// caught, and are left out.
TEST(ReceiverSignals, CaughtAreThoseThatEndAProcess)
{
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "under qemu-user, /proc shows the emulator's own handlers";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    const std::string status = file_read("/proc/" + std::to_string(receiver.pid()) + "/status");
    const auto at = status.find("\nSigCgt:\t");
    ASSERT_NE(at, std::string::npos) << status;
    const unsigned long long caught = std::stoull(status.substr(at + 9), nullptr, 16);
    const int first_realtime = std::string(C_LIBRARY_OF_TARGET) == "musl" ? 35 : 34;
    const int spared[] = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                          SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int signal = 1; signal <= 64; signal++) {
        if (signal >= 32 && signal < first_realtime)
            continue;
        const bool ends =
            std::find(std::begin(spared), std::end(spared), signal) == std::end(spared);
        EXPECT_EQ((caught >> (signal - 1)) & 1, ends ? 1u : 0u)
            << "signal " << signal << " (" << strsignal(signal) << ")";
    }
    pty.send(kRecord);
    EXPECT_EQ(receiver.finish().status, 0);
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
    SKIP_WITHOUT_SHIM(FAULT_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    const std::string arm = std::string(PORT_DIR) + "/mask_arm";
    const std::string flag = std::string(PORT_DIR) + "/mask_waits";
    unlink(arm.c_str());
    unlink(flag.c_str());
    Process receiver(
        {RECEIVER_BIN},
        {{"LD_PRELOAD", FAULT_SHIM}, {"FAULT_MASK_ARM", arm}, {"FAULT_MASK_FLAG", flag}});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(pty)));
    close(open(arm.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    kill(receiver.pid(), SIGTERM);
    // In the handler, before its files go.
    ASSERT_TRUE(eventually([&] { return path_exists(flag); })) << "the shim never held it up";
    kill(receiver.pid(), SIGTERM);
    Result r = receiver.finish(milliseconds(3000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, killed_by(SIGTERM));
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
    Holder peer;
    ASSERT_TRUE(peer.ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_EQ(file_read(pty_lock_file(pty)), hdb(receiver.pid()));
    ASSERT_EQ(unlink(pty_lock_file(pty).c_str()), 0);
    lock_file_write(pty, hdb(peer.pid()));

    if (GetParam().signalled) {
        kill(receiver.pid(), SIGTERM);
        EXPECT_EQ(receiver.finish().status, killed_by(SIGTERM));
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
