// Programs that share the port and take no lock, as a forgotten cat or a
// getty does: no lock keeps them out, so the pair names them on stderr,
// and only them. The far end of a pty (here the test itself, which holds
// its master) is never named.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

// Why the receiver's read failed when PID, running COMMAND, took the port
// over after its hang-up.
std::string taken_over(long pid, const std::string &command)
{
    return expected_line("taken_over", {{"holder", holder_named(pid, command)}});
}

// A cat forgotten on the port takes the record; once the receiver has
// waited 2 s it names cat, and then goes on waiting.
TEST(Sharers, ReceiverNamesACatThatTookTheRecord)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process cat({"/bin/cat", RECEIVER_PORT});
    Process receiver({RECEIVER_BIN});
    check_cat_named(pty, RECEIVER_PORT, cat, receiver);
}

// What another program writes goes out with the record: the sender names
// it during its hold, which still lasts a second, and its exit is as ever.
TEST(Sharers, SenderNamesAHolderAndTheRecordStillCrosses)
{
    SKIP_WITHOUT_EXTRA("/proc");
    expect_sender_names_its_holder();
}

// A pty numbered as the port's, but in a devpts instance of its own, as a
// container's is, and a process there that holds its slave alone.
class ForeignPty
{
  public:
    explicit ForeignPty(int index)
    {
        if (folder_.empty())
            return;
        ForkedServer server =
            fork_server([&](int ready) { serve(index, ready); }, "the namespace's child");
        child_ = server.child;
        holder_ = server.number;
        why_ = server.why;
    }
    ~ForeignPty()
    {
        if (holder_ > 0)
            kill(holder_, SIGKILL);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        rmdir(folder_.c_str()); // the instance is mounted in the child's namespace alone
    }
    ForeignPty(const ForeignPty &) = delete;
    ForeignPty &operator=(const ForeignPty &) = delete;

    // "" when the pty is there, else why it could not be made.
    const std::string &unavailable() const
    {
        return why_;
    }

  private:
    // In the child: the instance in a mount namespace of its own, its ptys
    // up to INDEX, and a grandchild that keeps only the slave of INDEX and
    // writes its pid to READY; this child keeps the masters, and waits.
    void serve(int index, int ready)
    {
        auto fail = [&](const std::string &why) { server_fails(ready, why); };
        if (std::string why = mount_namespace_enter(); !why.empty())
            fail(why);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("devpts", folder_.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            fail("mount devpts newinstance");
        std::string folder = folder_;
        int number = -1;
        while (number < index) {
            int master = open((folder + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
            int unlock = 0;
            if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
                ioctl(master, TIOCGPTN, &number) != 0)
                fail("a pty of the new instance");
        }
        int slave = open((folder + "/" + std::to_string(index)).c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0)
            fail("the new instance's slave");
        pid_t holder = fork();
        if (holder == 0) {
            for (int fd = 3; fd < 1024; fd++)
                if (fd != slave && fd != ready)
                    close(fd);
            std::string pid = std::to_string(getpid());
            (void)!write(ready, pid.data(), pid.size());
            close(ready);
            for (;;)
                pause();
        }
        close(slave);
        for (;;)
            pause();
    }

    const std::string folder_ = case_folder("foreign-pty");
    pid_t child_ = -1;
    pid_t holder_ = -1;
    std::string why_ = "no folder for the instance";
};

// A pty of another devpts instance has the same numbers as the port: only
// its file system tells it apart, and its holder is not named.
TEST(Sharers, PtyOfAnotherDevptsInstanceIsNotNamed)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    ForeignPty foreign(std::stoi(pty_name(pty)));
    if (!foreign.unavailable().empty())
        GTEST_SKIP() << "no devpts instance of its own: " << foreign.unavailable();
    // A holder of the port itself shows that the look was made.
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    Process receiver({RECEIVER_BIN});
    const std::string named = sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "sleep"}});
    expect_record_taken(pty, receiver, named);
}

// The far end's master tells its pty's index in its fdinfo, after a line
// for each lock on the master: however many there are, the far end (the
// test, which holds the slave too) is not named.
TEST(Sharers, ReceiverLeavesUnnamedAFarEndWithManyLocks)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    // Every pty master is a file of the one ptmx node, whose locks every
    // process shares: this one's ranges are its own, by its pid.
    const off_t base = static_cast<off_t>(getpid()) * 64;
    for (off_t at = 0; at < 40; at += 2) { // apart, so that they stay locks of their own
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = base + at;
        range.l_len = 1;
        ASSERT_EQ(fcntl(pty.master(), F_SETLK, &range), 0) << std::strerror(errno);
    }
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    Process receiver({RECEIVER_BIN});
    const std::string named = sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "sleep"}});
    expect_record_taken(pty, receiver, named);
}

// However many share the port, the line names the first the list holds,
// in the order /proc gives them (by pid), and counts the rest.
class ManySharers : public ::testing::TestWithParam<int>
{
};

TEST_P(ManySharers, ReceiverNamesThemAndCountsThoseBeyondTheList)
{
    SKIP_WITHOUT_EXTRA("/proc");
    constexpr int kListed = 16;
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<pid_t> pids;
    for (int i = 0; i < GetParam(); i++) {
        holders.push_back(std::make_unique<Holder>(RECEIVER_PORT));
        ASSERT_TRUE(holders.back()->ready());
        pids.push_back(holders.back()->pid());
    }
    std::sort(pids.begin(), pids.end());
    std::vector<std::pair<pid_t, std::string>> listed;
    for (size_t i = 0; i < pids.size() && i < kListed; i++)
        listed.emplace_back(pids[i], "sleep");
    std::string named = sharers_line("receiver", RECEIVER_PORT, listed);
    if (GetParam() > kListed)
        named.insert(named.rfind("; each byte"),
                     " and " + std::to_string(GetParam() - kListed) + " more");

    Process receiver({RECEIVER_BIN});
    expect_record_taken(pty, receiver, named);
}

INSTANTIATE_TEST_SUITE_P(Counts, ManySharers, ::testing::Values(2, 18));

// A process that holds PORT open under a command name that it chose
// itself, and keeps nothing else of the test's.
class NamedHolder
{
  public:
    NamedHolder(const std::string &port, const char *name)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            for (int fd = 3; fd < 1024; fd++)
                if (fd != ready[1])
                    close(fd);
            int held = open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            bool named = prctl(PR_SET_NAME, name) == 0;
            (void)!write(ready[1], held >= 0 && named ? "y" : "n", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        ready_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~NamedHolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NamedHolder(const NamedHolder &) = delete;
    NamedHolder &operator=(const NamedHolder &) = delete;

    bool ready() const
    {
        return ready_;
    }
    pid_t pid() const
    {
        return pid_;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A command name is whatever its program chose: one that would set the
// terminal's title and ring its bell is shown with those bytes as '?'.
TEST(Sharers, ReceiverShowsHarmlessANameThatWouldDriveTheTerminal)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    NamedHolder holder(RECEIVER_PORT, "x\x1b]0;t\x07y");
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(command_name(holder.pid()), "x\x1b]0;t\x07y");
    Process receiver({RECEIVER_BIN});
    expect_record_taken(pty, receiver,
                        sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "x?]0;t?y"}}));
}

// A command name that closes its own parentheses, and opens another pair,
// would make an entry of its own in the list: its parentheses are shown
// as brackets, and the list names the one process there is.
TEST(Sharers, ReceiverShowsANameThatWouldForgeAnEntryAsOne)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    NamedHolder holder(RECEIVER_PORT, "x), pid 1 (init");
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(command_name(holder.pid()), "x), pid 1 (init");
    Process receiver({RECEIVER_BIN});
    expect_record_taken(
        pty, receiver,
        sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "x], pid 1 [init"}}));
}

// systemd hangs a port up before it starts a getty there, and the getty
// then takes what arrives: the waiting receiver names the program that has
// the port after the hang-up. Where nobody takes it, the line is as before
// (the hang-up cases of receiver_test).
TEST(Sharers, ReceiverNamesWhoTookTheHungUpPort)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // It needs CAP_SYS_ADMIN, and qemu-user does not translate it.
    if (ioctl(pty.slave(), TIOCVHANGUP) != 0)
        GTEST_SKIP() << "TIOCVHANGUP: " << std::strerror(errno);
    Process cat({"/bin/cat", RECEIVER_PORT});
    Result r = receiver.finish();
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, read_fail_line(taken_over(cat.pid(), "cat")));
    EXPECT_EQ(r.status, 1);
}

// A program that opens the port, hangs it up when told, and then either
// goes, or keeps its dead descriptor and opens the port anew 400 ms later,
// once the receiver has looked: under a name of its own, and keeping
// nothing else of the test's. It is ready 200 ms after it started: one
// started just before a hang-up is taken for one started after it.
class HangingUp
{
  public:
    HangingUp(const std::string &port, bool reopens)
    {
        if (pipe(go_) != 0 || pipe(said_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            for (int fd = 3; fd < 1024; fd++)
                if (fd != go_[0] && fd != said_[1])
                    close(fd);
            serve(port.c_str(), reopens);
            _exit(1);
        }
        close(go_[0]);
        close(said_[1]);
        char answer = 'n';
        ready_ = read(said_[0], &answer, 1) == 1 && answer == 'y';
        std::this_thread::sleep_for(milliseconds(200));
    }
    ~HangingUp()
    {
        close(go_[1]);
        close(said_[0]);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HangingUp(const HangingUp &) = delete;
    HangingUp &operator=(const HangingUp &) = delete;

    bool ready() const
    {
        return ready_;
    }
    pid_t pid() const
    {
        return pid_;
    }
    // Hangs the port up: 0, or the ioctl's errno.
    int hang_up()
    {
        int err = EIO;
        if (write(go_[1], "g", 1) != 1 || read(said_[0], &err, sizeof(err)) != sizeof(err))
            return EIO;
        return err;
    }

  private:
    // In the child: only the system's calls, for the test has threads.
    void serve(const char *port, bool reopens)
    {
        int held = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
        bool named = prctl(PR_SET_NAME, "hangup") == 0;
        (void)!write(said_[1], held >= 0 && named ? "y" : "n", 1);
        char go = 0;
        if (read(go_[0], &go, 1) != 1)
            _exit(1);
        int err = ioctl(held, TIOCVHANGUP) == 0 ? 0 : errno;
        (void)!write(said_[1], &err, sizeof(err));
        if (!reopens || err != 0)
            _exit(0);
        const timespec pause_for = {0, 400000000};
        nanosleep(&pause_for, nullptr);
        if (open(port, O_RDWR | O_NOCTTY | O_NONBLOCK) < 0)
            _exit(1);
        for (;;)
            pause();
    }

    int go_[2] = {-1, -1};
    int said_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

// How a case's hang-up went: the errno of the call that hangs the port up,
// of what failed after it, and the pid that has the port then.
struct HUNG_UP {
    int hangUpErr;
    int afterErr;
    pid_t holder;
};

// Starts the receiver as RECEIVER (on the case's port), and once HANG_UP
// has hung the port up expects it to fail on the hang-up, naming the
// holder that HANG_UP gives, as COMMAND, where NAMED. Only a hang-up that
// the system refuses (EPERM: it needs CAP_SYS_TTY_CONFIG or CAP_SYS_ADMIN)
// skips; anything else that fails fails the case. Gives the holder in
// HOLDER where there is one.
template <typename HangUp>
void expect_hung_up_read(const std::vector<std::string> &receiver_argv, HangUp hang_up, bool named,
                         const std::string &command, pid_t *holder = nullptr)
{
    Process receiver(receiver_argv);
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    const HUNG_UP hung_up = hang_up();
    if (hung_up.hangUpErr == EPERM)
        GTEST_SKIP() << "the hang-up: " << std::strerror(hung_up.hangUpErr);
    ASSERT_EQ(hung_up.hangUpErr, 0) << "the hang-up: " << std::strerror(hung_up.hangUpErr);
    ASSERT_EQ(hung_up.afterErr, 0) << "after the hang-up: " << std::strerror(hung_up.afterErr);
    if (holder != nullptr)
        *holder = hung_up.holder;
    Result r = receiver.finish();
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, read_fail_line(named ? taken_over(hung_up.holder, command) : "line hung up"));
    EXPECT_EQ(r.status, 1);
}

// A program from before the hang-up still shows the port in /proc, as
// does the dead descriptor of the one that hung it up: neither took the
// port over. The one that hung it up and opened it anew did.
struct HungUpCase {
    const char *name;
    bool reopens;
};

class HungUpByAProgram : public ::testing::TestWithParam<HungUpCase>
{
};

TEST_P(HungUpByAProgram, ReceiverNamesOnlyWhoOpenedThePortSince)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    HangingUp hanging(RECEIVER_PORT, GetParam().reopens);
    ASSERT_TRUE(hanging.ready());
    expect_hung_up_read(
        {RECEIVER_BIN},
        [&] {
            return HUNG_UP{hanging.hang_up(), 0, hanging.pid()};
        },
        GetParam().reopens, "hangup");
}

INSTANTIATE_TEST_SUITE_P(Takeover, HungUpByAProgram,
                         ::testing::Values(HungUpCase{"ThatGoes", false},
                                           HungUpCase{"ThatOpensItAnew", true}),
                         [](const auto &test) { return std::string(test.param.name); });

// A program that started just before the hang-up it makes, and opened the
// port again at once under the dead descriptor's number, with a copy of it
// beside: the first look after the hang-up sees both, one open file, and
// the program took the port over. The receiver is stopped through it all,
// as a loaded machine wakes it late.
TEST(Sharers, ReceiverNamesWhoHungThePortUpAndAtOnceOpenedItWithACopy)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    const std::string path = RECEIVER_PORT;
    int said[2] = {-1, -1};
    ASSERT_EQ(pipe(said), 0);
    ASSERT_EQ(kill(receiver.pid(), SIGSTOP), 0);
    pid_t opener = fork();
    if (opener == 0) {
        // In the child: only the system's calls, for the test has threads;
        // and none of the test's descriptors, among them the pty's master.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != said[1])
                close(fd);
        HUNG_UP hung_up = {0, EIO, getpid()};
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 && prctl(PR_SET_NAME, "reopens") == 0) {
            hung_up.hangUpErr = ioctl(fd, TIOCVHANGUP) == 0 ? 0 : errno;
            if (hung_up.hangUpErr == 0 && close(fd) == 0 &&
                open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) == fd && dup(fd) >= 0)
                hung_up.afterErr = 0;
        }
        (void)!write(said[1], &hung_up, sizeof(hung_up));
        for (;;)
            pause();
    }
    close(said[1]);
    HUNG_UP hung_up = {0, EIO, -1};
    bool told = opener > 0 && read(said[0], &hung_up, sizeof(hung_up)) == sizeof(hung_up);
    close(said[0]);
    kill(receiver.pid(), SIGCONT);
    std::shared_ptr<void> reaped(nullptr, [opener](void *) {
        if (opener > 0) {
            kill(opener, SIGKILL);
            waitpid(opener, nullptr, 0);
        }
    });
    ASSERT_TRUE(told);
    // It needs CAP_SYS_ADMIN; anything else that fails fails the case.
    if (hung_up.hangUpErr == EPERM)
        GTEST_SKIP() << "TIOCVHANGUP: " << std::strerror(hung_up.hangUpErr);
    ASSERT_EQ(hung_up.hangUpErr, 0) << "TIOCVHANGUP: " << std::strerror(hung_up.hangUpErr);
    ASSERT_EQ(hung_up.afterErr, 0) << "after the hang-up: " << std::strerror(hung_up.afterErr);
    Result r = receiver.finish();
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, read_fail_line(taken_over(opener, "reopens")));
    EXPECT_EQ(r.status, 1);
}

// What a process started long before does at the hang-up, as login does
// under the getty that started it: a session leader with the port as its
// controlling terminal on 0 to 2, which hangs it up (vhangup()) and opens
// it anew at once, or which hangs it up and forks a child that inherits
// its dead descriptors alone.
enum class AtHangUp {
    ReopensUnderItsNumbers, // closes 0 to 2 first, as util-linux's login
    ReopensBesideTheDead,   // keeps the dead 0 to 2 and opens 3
    ForksAChild,            // a shell's exit trap: "inherits", 100 ms later
};

// That process, named "login", with nothing of the test's but its pipes.
// hang_up() returns once it has done what AT_HANG_UP says, with the
// pid of the process that holds the port then: its own, or its child's.
class LoginLike
{
  public:
    LoginLike(const std::string &port, AtHangUp atHangUp)
    {
        if (pipe(go_) != 0 || pipe(said_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            serve(port.c_str(), atHangUp);
            _exit(1);
        }
        close(go_[0]);
        close(said_[1]);
        char answer = 'n';
        ready_ = read(said_[0], &answer, 1) == 1 && answer == 'y';
    }
    ~LoginLike()
    {
        close(go_[1]);
        close(said_[0]);
        if (pid_ > 0) {
            kill(-pid_, SIGKILL); // its session's one group, its child too
            waitpid(pid_, nullptr, 0);
        }
    }
    LoginLike(const LoginLike &) = delete;
    LoginLike &operator=(const LoginLike &) = delete;

    // Whether it has the port as its controlling terminal, on 0 to 2.
    bool ready() const
    {
        return ready_;
    }
    pid_t pid() const
    {
        return pid_;
    }
    // Hangs the port up: vhangup()'s errno (it needs CAP_SYS_TTY_CONFIG),
    // that of what failed after it, and the pid that holds the port then.
    HUNG_UP hang_up()
    {
        HUNG_UP said = {0, EIO, -1};
        if (write(go_[1], "g", 1) != 1 || read(said_[0], &said, sizeof(said)) != sizeof(said))
            return {0, EIO, -1};
        return said;
    }

  private:
    // In the child: only the system's calls, for the test has threads.
    void serve(const char *port, AtHangUp atHangUp)
    {
        for (int fd = 0; fd < 1024; fd++)
            if (fd != go_[0] && fd != said_[1])
                close(fd);
        bool ready = setsid() > 0 && open(port, O_RDWR | O_NONBLOCK) == 0 && dup2(0, 1) == 1 &&
                     dup2(0, 2) == 2 && tcgetsid(0) == getpid() && prctl(PR_SET_NAME, "login") == 0;
        (void)!write(said_[1], ready ? "y" : "n", 1);
        char go = 0;
        if (!ready || read(go_[0], &go, 1) != 1)
            _exit(1);
        if (atHangUp == AtHangUp::ReopensUnderItsNumbers)
            close(0), close(1), close(2);
        signal(SIGHUP, SIG_IGN); // so that vhangup() does not end it
        HUNG_UP said = {vhangup() == 0 ? 0 : errno, 0, getpid()};
        signal(SIGHUP, SIG_DFL);
        if (said.hangUpErr == 0 && atHangUp == AtHangUp::ForksAChild) {
            const timespec pause_for = {0, 100000000};
            nanosleep(&pause_for, nullptr);
            said.holder = fork();
            if (said.holder == 0) {
                close(go_[0]);
                close(said_[1]);
                prctl(PR_SET_NAME, "inherits");
                for (;;)
                    pause();
            }
            said.afterErr = said.holder > 0 ? 0 : errno;
        } else if (said.hangUpErr == 0) {
            // Back on 0 to 2, or on 3 beside them, and the port its
            // controlling terminal again.
            int fd = open(port, O_RDWR | O_NONBLOCK);
            bool whole = atHangUp == AtHangUp::ReopensUnderItsNumbers
                             ? fd == 0 && dup2(0, 1) == 1 && dup2(0, 2) == 2
                             : fd > 2;
            said.afterErr = whole && tcgetsid(fd) == getpid() ? 0 : EIO;
        }
        (void)!write(said_[1], &said, sizeof(said));
        for (;;)
            pause();
    }

    int go_[2] = {-1, -1};
    int said_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

// However soon it opened the port again and however old it is, the login
// has it: the hang-up took the port from its session, which has it again.
// A child that inherited only the dead descriptors has not opened it. So
// too for a receiver in a pid namespace of its own that sees the host's
// /proc, which numbers the processes, the receiver too, as the host does.
struct LoginCase {
    const char *name;
    AtHangUp atHangUp;
    bool named;
    bool inPidNamespace;
};

class HungUpByALogin : public ::testing::TestWithParam<LoginCase>
{
};

TEST_P(HungUpByALogin, ReceiverNamesItWhenItOpenedThePortAnew)
{
    SKIP_WITHOUT_EXTRA("/proc");
    const LoginCase &c = GetParam();
    if (c.inPidNamespace)
        SKIP_WITHOUT_PID_NAMESPACE();
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    // One left by a killed case: a pid namespace cannot tell it stale.
    unlink(pty_lock_file(pty).c_str());
    LoginLike login(RECEIVER_PORT, c.atHangUp);
    ASSERT_TRUE(login.ready());
    pid_t holder = 0;
    expect_hung_up_read(
        c.inPidNamespace ? first_in_pid_namespace(RECEIVER_BIN, false)
                         : std::vector<std::string>{RECEIVER_BIN},
        [&] {
            // Far older than a start time's slack at the hang-up.
            std::this_thread::sleep_for(milliseconds(300));
            return login.hang_up();
        },
        c.named, "login", &holder);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The child was there through the watch, under its name.
    if (c.atHangUp == AtHangUp::ForksAChild) {
        EXPECT_EQ(command_name(holder), "inherits");
    }
}

INSTANTIATE_TEST_SUITE_P(Takeover, HungUpByALogin,
                         ::testing::Values(LoginCase{"ThatReopensUnderItsNumbers",
                                                     AtHangUp::ReopensUnderItsNumbers, true, false},
                                           LoginCase{"ThatReopensBesideTheDead",
                                                     AtHangUp::ReopensBesideTheDead, true, false},
                                           LoginCase{"WhoseChildInheritsTheDead",
                                                     AtHangUp::ForksAChild, false, false},
                                           LoginCase{"ThatReopensUnderItsNumbersInAPidNamespace",
                                                     AtHangUp::ReopensUnderItsNumbers, true, true},
                                           LoginCase{"ThatReopensBesideTheDeadInAPidNamespace",
                                                     AtHangUp::ReopensBesideTheDead, true, true}),
                         [](const auto &test) { return std::string(test.param.name); });

// Processes that a preloaded shim makes the look walk slowly: each of
// their descriptors takes kDelayMs more to ask, so that all of them take
// far longer than the look's bound. They run a copy of sleep under a name
// of their own, with this case's pid in it: the cases run side by side,
// and one's look must not meet another's slowed processes.
class SlowWalk
{
  public:
    static constexpr int kDelayMs = 50;

    // COUNT of them, started after the process AFTER, so that /proc, which
    // lists processes by pid, shows them after it; each with DESCRIPTORS
    // more open (of /dev/null) beside its standard three.
    SlowWalk(int count, pid_t after, int descriptors = 0)
    {
        if (folder_.empty())
            return;
        program_ = folder_ + "/" + name_;
        if (symlink("/bin/sleep", program_.c_str()) != 0)
            return;
        // bash, for a shell's redirection may name descriptors of one digit only.
        std::vector<std::string> argv = {program_, "30"};
        if (descriptors > 0)
            argv = {"/bin/bash", "-c",
                    "for fd in $(seq 3 " + std::to_string(descriptors + 2) +
                        "); do eval \"exec $fd</dev/null\"; done; exec \"$0\" 30",
                    program_};
        for (int i = 0; i < count; i++)
            walked_.push_back(std::make_unique<Process>(argv));
        ready_ = true;
        for (const auto &process : walked_)
            ready_ = ready_ && process->pid() > after &&
                     eventually([&] { return command_name(process->pid()) == name_; });
    }
    ~SlowWalk()
    {
        walked_.clear();
        unlink(program_.c_str());
        unlink(flag().c_str());
        rmdir(folder_.c_str());
    }
    SlowWalk(const SlowWalk &) = delete;
    SlowWalk &operator=(const SlowWalk &) = delete;

    // False where they did not start, or the pids wrapped below AFTER's.
    bool ready() const
    {
        return ready_;
    }

    // The shim's environment for a program whose look is to walk them
    // slowly; it adds a byte to the file flag() for each call it slows.
    Environment slowing() const
    {
        unlink(flag().c_str());
        return {{"LD_PRELOAD", LOOK_DELAY_SHIM},
                {"LOOK_DELAY_COMMAND", name_},
                {"LOOK_DELAY_MS", std::to_string(kDelayMs)},
                {"LOOK_DELAY_FLAG", flag()}};
    }
    // How many calls the shim slowed: 0 if it did not load, or the look
    // asked nothing that it delays. The whole walk is three a process.
    size_t slowed() const
    {
        return file_read(flag()).size();
    }

  private:
    std::string flag() const
    {
        return folder_ + "/slowed";
    }

    const std::string folder_ = case_folder("slow-walk");
    // Within the 15 bytes of a command name: a pid has 7 digits at most.
    const std::string name_ = "slowwalk" + std::to_string(getpid());
    std::string program_;
    std::vector<std::unique_ptr<Process>> walked_;
    bool ready_ = false;
};

// Starts the receiver with COUNT processes slowed after a holder of its
// port, each with DESCRIPTORS more than its three: the look ends within
// its half second from its start, at 2 s, and names the holder it found
// before them.
void expect_look_within_its_bound(int count, int descriptors)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    std::unique_ptr<Holder> holder;
    std::unique_ptr<SlowWalk> walk;
    for (int tries = 0; tries < 3 && (walk == nullptr || !walk->ready()); tries++) {
        walk.reset();
        holder = std::make_unique<Holder>(RECEIVER_PORT);
        ASSERT_TRUE(holder->ready());
        walk = std::make_unique<SlowWalk>(count, holder->pid(), descriptors);
    }
    ASSERT_TRUE(walk->ready());

    auto start = Clock::now();
    Process receiver({RECEIVER_BIN}, walk->slowing());
    expect_record_taken(pty, receiver,
                        sharers_line("receiver", RECEIVER_PORT, {{holder->pid(), "sleep"}}));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Slowed again and again, within its half second, and cut off long
    // before the walk's end. Each slowed call takes at least its 50 ms,
    // and the look stops at the first call that ends past its bound, so
    // no more than 10 fit: a busy machine only slows each call further,
    // which lets fewer fit. Two more for sleeps cut short.
    EXPECT_GE(walk->slowed(), 3u) << "the look met too few of the slowed calls";
    EXPECT_LE(walk->slowed(), 12u) << "the look walked on past its bound";
    // 2 s, the look's 0.5 s, and room for a loaded machine; the whole walk
    // would take 2 s more at the least.
    EXPECT_LT(seconds, 3.5) << "the look ended after " << seconds << " s";
}

// Forty processes that take 6 s to walk, 120 calls.
TEST(Sharers, ReceiverLookEndsInItsBoundAndNamesWhatItFound)
{
    SKIP_WITHOUT_EXTRA("/proc");
    SKIP_WITHOUT_SHIM(LOOK_DELAY_SHIM);
    expect_look_within_its_bound(40, 0);
}

// One process of 40 descriptors that take 2 s to ask: the look stops
// inside that one process's descriptors too.
TEST(Sharers, ReceiverLookEndsInItsBoundInsideOneHolderOfManyDescriptors)
{
    SKIP_WITHOUT_EXTRA("/proc");
    SKIP_WITHOUT_SHIM(LOOK_DELAY_SHIM);
    if (!path_exists("/bin/bash"))
        GTEST_SKIP() << "/bin/bash not installed";
    expect_look_within_its_bound(1, 37);
}

// After a hang-up that nobody takes over, the watch ends a second later,
// its looks included, though each look over the slow walk takes its whole
// half second.
TEST(Sharers, ReceiversTakeOverWatchEndsInASecondOverASlowWalk)
{
    SKIP_WITHOUT_EXTRA("/proc");
    SKIP_WITHOUT_SHIM(LOOK_DELAY_SHIM);
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    SlowWalk walk(40, 0);
    ASSERT_TRUE(walk.ready());
    Process receiver({RECEIVER_BIN}, walk.slowing());
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // It needs CAP_SYS_ADMIN.
    auto hung_up = Clock::now();
    if (ioctl(pty.slave(), TIOCVHANGUP) != 0)
        GTEST_SKIP() << "TIOCVHANGUP: " << std::strerror(errno);
    Result r = receiver.finish();
    double seconds = std::chrono::duration<double>(Clock::now() - hung_up).count();
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, read_fail_line("line hung up"));
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(walk.slowed(), 6u) << "the watch's looks met too few of the slowed processes";
    // No more than 20 slowed calls fit in its second, as in the look's
    // bound above, and two more.
    EXPECT_LE(walk.slowed(), 22u) << "the watch's looks walked on past its bound";
    // A second, and room for a loaded machine; eleven whole looks were 5.5 s.
    EXPECT_LT(seconds, 2.0) << "the watch ended " << seconds << " s after the hang-up";
    std::printf("the watch ended %.3f s after the hang-up, %zu calls slowed\n", seconds,
                walk.slowed());
}

// A holder from before the hang-up with more descriptors of the port than
// the first look keeps (64), none of them opened since: it took nothing
// over, and is not named.
TEST(Sharers, ReceiverNamesNoHolderOfManyDescriptorsFromBeforeAHangUp)
{
    SKIP_WITHOUT_EXTRA("/proc");
    if (!path_exists("/bin/bash"))
        GTEST_SKIP() << "/bin/bash not installed";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    // bash, for a shell's redirection may name descriptors of one digit only.
    Process holder({"/bin/bash", "-c",
                    "for fd in $(seq 3 72); do eval \"exec $fd<>$0\"; done; exec sleep 30",
                    RECEIVER_PORT});
    ASSERT_TRUE(eventually([&] { return command_name(holder.pid()) == "sleep"; }));
    ASSERT_TRUE(process_has_open(holder.pid(), pty.slave_path()));
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // Older than a process that starts just before the hang-up it makes.
    receiver.watch(milliseconds(300));
    // It needs CAP_SYS_ADMIN.
    if (ioctl(pty.slave(), TIOCVHANGUP) != 0)
        GTEST_SKIP() << "TIOCVHANGUP: " << std::strerror(errno);
    Result r = receiver.finish();
    EXPECT_EQ(r.out, receiver_header(kPortFd) + read_line(0) + key_lines("", "", ""));
    EXPECT_EQ(r.err, read_fail_line("line hung up"));
    EXPECT_EQ(r.status, 1);
}

// The POSIX timers of the process PID, as the kernel lists them: a line
// that starts "ID: " for each.
int timers_of(pid_t pid)
{
    std::string text = "\n" + file_read("/proc/" + std::to_string(pid) + "/timers");
    int count = 0;
    for (size_t at = text.find("\nID: "); at != std::string::npos; at = text.find("\nID: ", at + 1))
        count++;
    return count;
}

// The look's timer goes once collecting is over, though it has fired: the
// holder that the look names shows that it did. The receiver is held up in
// its first line after that, a KEY line, on a stdout that the test has
// filled but for the read's line, so that its timers can be seen.
TEST(Sharers, ReceiverDeletesTheLooksTimerThatFired)
{
    SKIP_WITHOUT_EXTRA("/proc");
    if (!path_exists("/proc/self/timers"))
        GTEST_SKIP() << "this kernel does not list a process's timers";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_EQ(timers_of(receiver.pid()), 1);
    const std::string named = sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "sleep"}});
    ASSERT_TRUE(receiver.wait_error(named, milliseconds(4000))) << "the look never came";
    receiver.stdout_fill('#', read_line(17).size());
    pty.send("12345678901234567");
    EXPECT_TRUE(
        eventually([&] { return receiver.waits_in().find("pipe_write") != std::string::npos; }));
    EXPECT_EQ(timers_of(receiver.pid()), 0);
    Result r = receiver.finish();
    r.out.erase(std::remove(r.out.begin(), r.out.end(), '#'), r.out.end());
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(r.status, 0);
}

} // namespace
