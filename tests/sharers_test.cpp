// Programs that share the port and take no lock, as a forgotten cat or a
// getty does: no lock keeps them out, so the pair names them on stderr,
// and only them. The far end of a pty (here the test itself, which holds
// its master) is never named.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

const std::string kRecord = "12345678901234567";

// A cat forgotten on the port takes the record; once the receiver has
// waited 2 s it names cat, and then goes on waiting.
TEST(Sharers, ReceiverNamesACatThatTookTheRecord)
{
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
    Pty pty;
    PortNode port = PortNode::link(SENDER_PORT, pty.slave_path());
    Holder holder(SENDER_PORT);
    ASSERT_TRUE(holder.ready());
    Result r = Process({SENDER_BIN}).finish();
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, sharers_line("sender", SENDER_PORT, {{holder.pid(), "sleep"}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.seconds, 1.5);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
}

// A pty numbered as the port's, but in a devpts instance of its own, as a
// container's is, and a process there that holds its slave alone.
class ForeignPty
{
  public:
    explicit ForeignPty(int index)
    {
        int ready[2];
        if (mkdtemp(folder_) == nullptr || pipe(ready) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            serve(index, ready[1]);
            _exit(1);
        }
        close(ready[1]);
        char answer[128] = "";
        ssize_t length = read(ready[0], answer, sizeof(answer) - 1);
        close(ready[0]);
        answer[length > 0 ? length : 0] = '\0';
        holder_ = std::atoi(answer);
        why_ = holder_ > 0 ? "" : length > 0 ? answer : "the namespace's child said nothing";
    }
    ~ForeignPty()
    {
        if (holder_ > 0)
            kill(holder_, SIGKILL);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        rmdir(folder_); // the instance is mounted in the child's namespace alone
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
        auto fail = [&](const std::string &why) {
            (void)!write(ready, why.data(), why.size());
            _exit(1);
        };
        if (std::string why = mount_namespace_enter(); !why.empty())
            fail(why);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("devpts", folder_, "devpts", 0, "newinstance,ptmxmode=0666") != 0)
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

    char folder_[32] = "/tmp/foreign-pty-XXXXXX";
    pid_t child_ = -1;
    pid_t holder_ = -1;
    std::string why_ = "no folder for the instance";
};

// A pty of another devpts instance has the same numbers as the port: only
// its file system tells it apart, and its holder is not named.
TEST(Sharers, PtyOfAnotherDevptsInstanceIsNotNamed)
{
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    ForeignPty foreign(std::stoi(pty_name(pty)));
    if (!foreign.unavailable().empty())
        GTEST_SKIP() << "no devpts instance of its own: " << foreign.unavailable();
    // A holder of the port itself shows that the look was made.
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    const std::string named = sharers_line("receiver", RECEIVER_PORT, {{holder.pid(), "sleep"}});
    EXPECT_TRUE(receiver.wait_error(named, milliseconds(5000))) << receiver.err();

    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(r.status, 0);
}

// systemd hangs a port up before it starts a getty there, and the getty
// then takes what arrives: the waiting receiver names the program that has
// the port after the hang-up. Where nobody takes it, the line is as before
// (the hang-up cases of receiver_test).
TEST(Sharers, ReceiverNamesWhoTookTheHungUpPort)
{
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
    EXPECT_EQ(r.err, "read fail!: line hung up, and then taken over: pid " +
                         std::to_string(cat.pid()) + " (cat) has the port open now\n");
    EXPECT_EQ(r.status, 1);
}

// The receiver's look starts on a timer's realtime signal. The same signal
// sent by anyone else ends the receiver, as its default action does, and
// its lock file goes: it starts no look, though a holder is there to name.
TEST(Sharers, ReceiverEndsOnAnOutsideRealtimeSignal)
{
    // qemu-user gives the guest's realtime signals other host numbers.
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "a realtime signal under qemu-user is another host signal";
    Pty pty;
    PortNode port = PortNode::link(RECEIVER_PORT, pty.slave_path());
    Holder holder(RECEIVER_PORT);
    ASSERT_TRUE(holder.ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    ASSERT_TRUE(path_exists(pty_lock_file(pty)));
    kill(receiver.pid(), SIGRTMIN);
    Result r = receiver.finish();
    EXPECT_EQ(r.status, 128 + SIGRTMIN);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, 1.5);
    EXPECT_FALSE(path_exists(pty_lock_file(pty)));
}

} // namespace
