// The shipped build, with the default ports /dev/ttyS1 and /dev/ttyS0, run
// in a private mount namespace whose /dev and lock folder are fresh tmpfs.
// There the ports are links to ptys made by the test; the host's serial
// ports and lock files are out of reach. The terminal programs that share
// ports with these, minicom and cu, run there too, in tmux.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

constexpr char kSenderPort[] = "/dev/ttyS1";
constexpr char kReceiverPort[] = "/dev/ttyS0";
constexpr long kTmpfsMagic = 0x01021994;

constexpr char kLockFolder[] = "/var/lock";
constexpr char kTmux[] = "/usr/bin/tmux";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr uid_t kNobody = 65534;

std::string g_unavailable = "private /dev not set up"; // empty once it is
bool g_root = false;                                   // real root: may run as another user

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Everything under /dev is staged aside, /dev is covered with a tmpfs, and
// the staged pts and null are moved back in. As `unshare --mount
// --propagation private` does, nothing mounted here reaches the host.
std::string private_dev_make()
{
    std::string why = mount_namespace_enter();
    if (!why.empty())
        return why;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("make / private");
    char stash[] = "/tmp/private-dev-XXXXXX";
    if (mkdtemp(stash) == nullptr)
        return failure("stage directory");
    const std::string stash_pts = std::string(stash) + "/pts";
    const std::string stash_null = std::string(stash) + "/null";
    mkdir(stash_pts.c_str(), 0700);
    close(open(stash_null.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (mount("/dev/pts", stash_pts.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("/dev/null", stash_null.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failure("stage /dev/pts and /dev/null");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
        return failure("tmpfs on /dev");
    mkdir("/dev/pts", 0755);
    close(open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (mount(stash_pts.c_str(), "/dev/pts", nullptr, MS_MOVE, nullptr) != 0 ||
        mount(stash_null.c_str(), "/dev/null", nullptr, MS_MOVE, nullptr) != 0)
        return failure("move pts and null into /dev");
    unlink(stash_null.c_str());
    rmdir(stash_pts.c_str());
    rmdir(stash);
    if (symlink("pts/ptmx", "/dev/ptmx") != 0)
        return failure("link /dev/ptmx");
    // Without root the host's pts/ptmx is often mode 000.
    int ptmx = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptmx < 0)
        return failure("open /dev/ptmx");
    close(ptmx);
    // The shipped build's lock files go to a folder of this namespace's
    // own, never the host's: /var/lock, which Debian links to /run/lock.
    mkdir("/run/lock", 01777); // a bare chroot may have none
    if (mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failure("tmpfs on /run/lock");
    char resolved[PATH_MAX];
    if (realpath("/var/lock", resolved) == nullptr || std::string(resolved) != "/run/lock") {
        mkdir("/var/lock", 01777);
        if (mount("tmpfs", "/var/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return failure("tmpfs on /var/lock");
    }
    return "";
}

class PrivateDev : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        g_root = geteuid() == 0;
        g_unavailable = private_dev_make();
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new PrivateDev);

// Checked before any default build runs, and before the test links its
// ports: /dev is our tmpfs and holds no serial port of its own. Empty when
// so, else what is wrong.
std::string private_ports_check()
{
    struct statfs fs {
    };
    if (statfs("/dev", &fs) != 0 || static_cast<long>(fs.f_type) != kTmpfsMagic)
        return "/dev is not the private tmpfs";
    if (statfs("/var/lock", &fs) != 0 || static_cast<long>(fs.f_type) != kTmpfsMagic)
        return "/var/lock is not a private tmpfs";
    for (const char *port : {kSenderPort, kReceiverPort}) {
        struct stat st {
        };
        if (lstat(port, &st) == 0)
            return std::string(port) + " exists before the test made it";
    }
    return "";
}

TEST(ShippedBuild, ExchangeOverPtys)
{
    if (!g_unavailable.empty())
        GTEST_SKIP() << "no private mount namespace: " << g_unavailable;
    ASSERT_EQ(private_ports_check(), "");
    check_exchange(SENDER_DEFAULT_BIN, kSenderPort, RECEIVER_DEFAULT_BIN, kReceiverPort);
}

// A bare board, an initramfs or a minimal container has no lock folder at
// all: no peer can take a lock file there either, so nothing is said, and
// the flock keeps the port.
TEST(ShippedBuild, NoLockFolderAtAll)
{
    if (!g_unavailable.empty())
        GTEST_SKIP() << "no private mount namespace: " << g_unavailable;
    ASSERT_EQ(private_ports_check(), "");
    // An empty tmpfs over the folder's parent (/run, where /var/lock leads
    // on Debian), for this case alone.
    char folder[PATH_MAX];
    ASSERT_NE(realpath(kLockFolder, folder), nullptr);
    std::string parent = std::filesystem::path(folder).parent_path();
    ASSERT_EQ(mount("tmpfs", parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0)
        << std::strerror(errno);
    EXPECT_FALSE(path_exists(folder));
    check_exchange(SENDER_DEFAULT_BIN, kSenderPort, RECEIVER_DEFAULT_BIN, kReceiverPort);
    EXPECT_EQ(umount2(parent.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_TRUE(path_exists(folder));
}

TEST(ShippedBuild, NoDevice)
{
    if (!g_unavailable.empty())
        GTEST_SKIP() << "no private mount namespace: " << g_unavailable;
    ASSERT_EQ(private_ports_check(), "");
    Process sender({SENDER_DEFAULT_BIN});
    Process receiver({RECEIVER_DEFAULT_BIN}, /*merge_stderr=*/true);
    Result sent = sender.finish();
    Result received = receiver.finish();

    expect_turned_away("sender", sent, no_port_line("sender", kSenderPort));
    EXPECT_EQ(received.out, no_port_log(kReceiverPort));
    EXPECT_EQ(received.status, 1);
}

// Ports shared with other programs: lock files, exclusive mode, users.

// True once PATH exists, within kTimeout.
bool appears(const std::string &path)
{
    return eventually([&] { return path_exists(path); });
}

// The pid in the HDB lock file at PATH, 0 if none.
long lock_pid(const std::string &path)
{
    return std::atol(file_read(path).c_str());
}

std::string lock_path(const std::string &name)
{
    return std::string(kLockFolder) + "/LCK.." + name;
}

// Writes TEXT to a new file at PATH, readable by all.
bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// What stands in the lock folder.
std::vector<std::string> lock_folder()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(kLockFolder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A terminal program (minicom, cu), run in a detached tmux session of its
// own, with a server of its own in this namespace.
class Terminal
{
  public:
    explicit Terminal(const std::string &command)
        : socket_("/tmp/private-dev-tmux-" + std::to_string(getpid()))
    {
        Process({kTmux, "-S", socket_, "new-session", "-d", "-x", "100", "-y", "30",
                 command + "; sleep 60"})
            .finish();
    }
    ~Terminal()
    {
        Process({kTmux, "-S", socket_, "kill-server"}).finish();
        unlink(socket_.c_str());
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // True once the screen shows TEXT, within kTimeout.
    bool shows(const std::string &text)
    {
        return eventually([&] { return screen().find(text) != std::string::npos; });
    }
    std::string screen()
    {
        return Process({kTmux, "-S", socket_, "capture-pane", "-p"}).finish().out;
    }

  private:
    std::string socket_;
};

// Why a test of shared ports cannot run here, or "": the namespace, its
// ports' check, and the TOOLS it needs.
std::string shared_port_unavailable(std::initializer_list<const char *> tools)
{
    if (!g_unavailable.empty())
        return "no private mount namespace: " + g_unavailable;
    if (std::string wrong = private_ports_check(); !wrong.empty())
        return wrong;
    for (const char *tool : tools)
        if (!tool_installed(tool))
            return std::string(tool) + " is not installed";
    return "";
}

const std::string kRecord = "12345678901234567";

// Checks, with gtest expectations, that RECEIVER, started on PTY, takes
// the record with SAID on stderr, and leaves the lock folder empty.
void expect_record_taken_and_folder_left_empty(Pty &pty, Process &receiver,
                                               const std::string &said = "")
{
    expect_record_taken(pty, receiver, said);
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
}

// minicom keeps its port by a lock file alone: the receiver leaves the port
// to it, and minicom gets the whole record.
TEST(Minicom, HoldsThePortAndTheReceiverLeavesIt)
{
    if (std::string why = shared_port_unavailable({kTmux, "minicom"}); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    std::string capture = "/tmp/private-dev-minicom-" + std::to_string(getpid());
    Terminal minicom("minicom -D " + std::string(kReceiverPort) + " -C " + capture);
    ASSERT_TRUE(appears(lock_path("ttyS0"))) << minicom.screen();

    expect_turned_away("receiver", Process({RECEIVER_DEFAULT_BIN}).finish(),
                       lock_held_line("receiver", kReceiverPort, lock_pid(lock_path("ttyS0")),
                                      "minicom", lock_path("ttyS0")));

    pty.send(kRecord);
    eventually([&] { return file_read(capture) == kRecord; });
    EXPECT_EQ(file_read(capture), kRecord);
    unlink(capture.c_str());
}

// The receiver's lock file keeps minicom out while it waits.
TEST(Minicom, FindsTheWaitingReceiversPortLocked)
{
    if (std::string why = shared_port_unavailable({kTmux, "minicom"}); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    Process receiver({RECEIVER_DEFAULT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // Under the pty's own name, and under the one minicom gives the link.
    EXPECT_EQ(lock_pid(lock_path(pty_name(pty))), receiver.pid());
    EXPECT_EQ(lock_pid(lock_path("ttyS0")), receiver.pid());
    {
        Terminal minicom("minicom -D " + std::string(kReceiverPort));
        EXPECT_TRUE(minicom.shows("Device /dev/ttyS0 is locked.")) << minicom.screen();
    }
    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_total(r.out), 17) << r.out;
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
}

// A port reached through relative links, as udev makes /dev/serial/by-id:
// its device's lock file is named after the device at the chain's end.
TEST(ReceiverLockFile, NamedAfterTheDeviceBehindLinks)
{
    if (std::string why = shared_port_unavailable({}); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    ASSERT_EQ(mkdir("/dev/serial", 0755), 0);
    PortNode by_id = PortNode::link("/dev/serial/port0", "../pts/" + pty_name(pty));
    PortNode port = PortNode::link(kReceiverPort, "serial/port0");
    Process receiver({RECEIVER_DEFAULT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(lock_pid(lock_path(pty_name(pty))), receiver.pid());
    EXPECT_EQ(lock_pid(lock_path("ttyS0")), receiver.pid());
    pty.send(kRecord);
    EXPECT_EQ(receiver.finish().status, 0);
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
    rmdir("/dev/serial");
}

// A port in a folder below /dev, as a by-id link is: minicom's name for
// it is its path below /dev with each '/' as '_', beside its device's.
TEST(ReceiverLockFile, PortBelowDevIsLockedUnderMinicomsName)
{
    if (std::string why = shared_port_unavailable({}); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    ASSERT_EQ(mkdir("/dev/serial", 0755), 0);
    ASSERT_EQ(mkdir("/dev/serial/by-id", 0755), 0);
    PortNode port = PortNode::link(RECEIVER_BY_ID_PORT, "../../pts/" + pty_name(pty));
    Process receiver({RECEIVER_BY_ID_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(receiver.err(), "");
    std::vector<std::string> names = lock_folder();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LCK.." + pty_name(pty),
                                               "LCK..serial_by-id_usb-Test_Serial-if00-port0"}));
    EXPECT_EQ(lock_pid(lock_path("serial_by-id_usb-Test_Serial-if00-port0")), receiver.pid());
    EXPECT_EQ(lock_pid(lock_path(pty_name(pty))), receiver.pid());
    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_total(r.out), 17) << r.out;
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
}

// The sender's port, with cu on it: cu runs as uucp, so the port is one
// that uucp may open.
class Cu : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (std::string why = shared_port_unavailable({kTmux, "cu"}); !why.empty())
            GTEST_SKIP() << why;
        // Opened after the skip: a user who may not open /dev/ptmx skips.
        pty_.emplace();
        ASSERT_EQ(fchmod(pty_->slave(), 0666), 0);
        port_.emplace(PortNode::link(kSenderPort, pty_->slave_path()));
    }

    const std::string command_ = "cu -l " + std::string(kSenderPort) + " -s 9600";
    std::optional<Pty> pty_;
    std::optional<PortNode> port_;
};

TEST_F(Cu, HoldsThePortAndTheSenderWritesNothing)
{
    Terminal cu(command_);
    ASSERT_TRUE(appears(lock_path("ttyS1"))) << cu.screen();
    ASSERT_TRUE(cu.shows("Connected.")) << cu.screen();

    // Debian's cu is set-user-ID uucp, whose file it is then.
    struct stat lock {
    };
    ASSERT_EQ(stat(lock_path("ttyS1").c_str(), &lock), 0);
    expect_turned_away("sender", Process({SENDER_DEFAULT_BIN}).finish(),
                       lock_held_line("sender", kSenderPort, lock_pid(lock_path("ttyS1")), "cu",
                                      lock_path("ttyS1"), user_name(lock.st_uid)));
    EXPECT_EQ(drain(pty_->master(), milliseconds(200)), "") << "the sender wrote onto the line";
}

TEST_F(Cu, FindsTheSendersPortLocked)
{
    Process sender({SENDER_DEFAULT_BIN});
    ASSERT_TRUE(sender.wait_output("fp [3]\n")) << sender.out();
    {
        // The sender holds its port for a second after its writes.
        Terminal cu(command_);
        EXPECT_TRUE(cu.shows("cu: /dev/ttyS1: Line in use")) << cu.screen();
    }
    Result r = sender.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(drain(pty_->master(), milliseconds(200)), kRecord);
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
}

// The start of a command that runs as nobody, with the groups GROUPS
// (none by default).
std::vector<std::string> nobody_command(const std::string &groups = "", gid_t gid = kNobody)
{
    return {kSetpriv, "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(gid),
            groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

// The command that runs BIN as nobody, with the groups GROUPS and the
// group GID as its own: a copy of it where nobody may run it.
std::vector<std::string> as_nobody(const std::string &bin, const std::string &folder,
                                   const std::string &groups = "", gid_t gid = kNobody)
{
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    std::string copy = folder + "/" + bin.substr(bin.rfind('/') + 1);
    std::filesystem::copy_file(bin, copy, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> command = nobody_command(groups, gid);
    std::vector<std::string> program = program_command(bin);
    program.back() = copy;
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

// True when the shell command COMMAND succeeds as nobody.
bool nobody_does(const std::string &command)
{
    std::vector<std::string> shell = nobody_command();
    shell.insert(shell.end(), {"/bin/sh", "-c", command});
    return Process(shell).finish().status == 0;
}

class AsAnotherUser : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (std::string why = shared_port_unavailable({kSetpriv}); !why.empty())
            GTEST_SKIP() << why;
        if (!g_root)
            GTEST_SKIP() << "only root may run a program as another user";
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder_);
    }
    std::vector<std::string> receiver()
    {
        return as_nobody(RECEIVER_DEFAULT_BIN, folder_);
    }

    std::string folder_ = "/tmp/private-dev-nobody-" + std::to_string(getpid());
};

// Another user sees its own processes: the receiver, run as nobody, names
// nobody's forgotten cat.
TEST_F(AsAnotherUser, NamesItsOwnCatOnThePort)
{
    SKIP_WITHOUT_EXTRA("/proc");
    Pty pty;
    ASSERT_EQ(fchown(pty.slave(), kNobody, static_cast<gid_t>(-1)), 0);
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    std::vector<std::string> cat_command = nobody_command();
    cat_command.insert(cat_command.end(), {"/bin/cat", kReceiverPort});
    Process cat(cat_command);
    Process receiver(this->receiver());
    check_cat_named(pty, kReceiverPort, cat, receiver);
}

// A process whose descriptors this user may not read (root's) is still
// named where its controlling terminal is the port: a root sleep whose
// stat, bound over in this namespace, gives the port as its terminal. The
// port is a node of /dev/zero's device, no pty: a pty's number is
// ambiguous between devpts instances, and there the descriptors alone tell.
// The sleep and the sender are a pid namespace's, with a /proc of their
// own, for any other process of this machine may hold /dev/zero (another
// build's copy of this case among them), and would be named too.
TEST_F(AsAnotherUser, SenderNamesAHiddenHolderWhoseTerminalIsThePort)
{
    SKIP_WITHOUT_EXTRA("/proc");
    if (!tool_installed(kUnshare))
        GTEST_SKIP() << kUnshare << " is not installed";
    PortNode port = PortNode::none(kSenderPort);
    const dev_t zero = makedev(1, 5);
    ASSERT_EQ(mknod(kSenderPort, S_IFCHR | 0666, zero), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(kSenderPort, 0666), 0) << std::strerror(errno); // past the umask
    // The controlling terminal (field 7), in the kernel's 32-bit encoding.
    const unsigned terminal =
        (minor(zero) & 0xffU) | (major(zero) << 8) | ((minor(zero) & ~0xffU) << 12);
    std::vector<std::string> sender = as_nobody(SENDER_DEFAULT_BIN, folder_);
    std::string exec_sender = "exec";
    for (const std::string &word : sender)
        exec_sender += " '" + word + "'";
    const std::string script = "/bin/sleep 30 & hidden=$!; echo $hidden >" + folder_ +
                               "/hidden\n"
                               "until grep -q '(sleep)' /proc/$hidden/stat; do sleep 0.01; done\n"
                               "sed -E 's/^(([^ ]+ ){6})[^ ]+/\\1" +
                               std::to_string(terminal) + "/' /proc/$hidden/stat >" + folder_ +
                               "/stat\n"
                               "mount --bind " +
                               folder_ + "/stat /proc/$hidden/stat\n" + exec_sender + "\n";
    Result r = Process({kUnshare, "--pid", "--fork", "--kill-child", "--mount-proc", "--",
                        "/bin/sh", "-ec", script})
                   .finish();
    const long hidden = std::atol(file_read(folder_ + "/hidden").c_str());
    ASSERT_GT(hidden, 1) << "no sleep started: " << r.err;
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, sharers_line("sender", kSenderPort, {{hidden, "sleep"}}));
    EXPECT_EQ(r.status, 0);
}

// The line says why, and advises joining the port's group only where that
// group may do what was refused and the user is not in it yet: never
// root's group, nor tty, whose ports are logins'.
struct HintCase {
    const char *name;
    bool sender;       // the program asks to write: the hint weighs the group's write access
    const char *group; // the port's group, or a number that names none; its owner is root
    mode_t mode;
    bool member;      // the user is in the port's group
    const char *hint; // after "Permission denied"; nullptr: the hint to join the group
};

class RefusedOpen : public AsAnotherUser, public ::testing::WithParamInterface<HintCase>
{
};

TEST_P(RefusedOpen, SaysWhyAndAdvisesOnlyWhatHelps)
{
    const HintCase &c = GetParam();
    gid_t gid = 0;
    if (const group *named = getgrnam(c.group))
        gid = named->gr_gid;
    else if (std::isdigit(static_cast<unsigned char>(*c.group)))
        gid = static_cast<gid_t>(std::stoul(c.group));
    else
        GTEST_SKIP() << "no group " << c.group;
    if (std::isdigit(static_cast<unsigned char>(*c.group)) && getgrgid(gid) != nullptr)
        GTEST_SKIP() << "group " << c.group << " has a name here";
    Pty pty;
    ASSERT_EQ(fchown(pty.slave(), 0, gid), 0);
    ASSERT_EQ(fchmod(pty.slave(), c.mode), 0);
    PortNode port = PortNode::link(c.sender ? kSenderPort : kReceiverPort, pty.slave_path());

    std::string groups = c.member ? std::to_string(gid) : "";
    Result r =
        Process(as_nobody(c.sender ? SENDER_DEFAULT_BIN : RECEIVER_DEFAULT_BIN, folder_, groups))
            .finish();
    const std::string program = c.sender ? "sender" : "receiver";
    const std::string port_path = c.sender ? "/dev/ttyS1" : "/dev/ttyS0";
    expect_turned_away(
        program, r,
        c.hint == nullptr
            ? expected_line("dialout",
                            {{"program", program}, {"port", port_path}, {"group", c.group}})
            : program + ": " + port_path + ": Permission denied" + c.hint + "\n");
    if (c.sender) {
        EXPECT_EQ(drain(pty.master(), milliseconds(200)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, RefusedOpen,
    ::testing::Values(
        HintCase{"RootsGroup", false, "root", 0600, false,
                 ": the port's owner is root, its group root, its mode crw-------"},
        HintCase{"Tty", false, "tty", 0620, false,
                 ": a login is on the port (its group is tty, its mode crw--w----)"},
        HintCase{"Dialout", false, "dialout", 0660, false, nullptr},
        HintCase{"DialoutWithoutGroupAccess", false, "dialout", 0600, true,
                 ": the port's owner is root, its group dialout, its mode crw-------"},
        // A group that /etc/group does not name is told by its number, which
        // usermod takes too.
        HintCase{"GroupWithoutAName", false, "4242", 0660, false, nullptr},
        HintCase{"SenderDialout", true, "dialout", 0660, false, nullptr},
        // Joining a group that may only read would not let the sender write.
        HintCase{"SenderDialoutMayOnlyRead", true, "dialout", 0640, false,
                 ": the port's owner is root, its group dialout, its mode crw-r-----"}),
    [](const auto &test) { return std::string(test.param.name); });

// The port's owner is refused by the owner's bits, whatever the group's
// allow: one whose own group is the port's is in that group already, and
// is told the port's owner, group and mode, not to join it.
TEST_F(AsAnotherUser, OwnerWhoseGroupIsThePortsIsNotToldToJoinIt)
{
    group *dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group dialout";
    Pty pty;
    ASSERT_EQ(fchown(pty.slave(), kNobody, dialout->gr_gid), 0);
    ASSERT_EQ(fchmod(pty.slave(), 0060), 0);
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    Result r = Process(as_nobody(RECEIVER_DEFAULT_BIN, folder_, "", dialout->gr_gid)).finish();
    expect_turned_away("receiver", r,
                       "receiver: /dev/ttyS0: Permission denied: the port's owner is nobody, its "
                       "group dialout, its mode c---rw----\n");
}

// Where /var/lock is root's, the flock alone guards the port, and nothing
// is said.
TEST_F(AsAnotherUser, LockFolderItMayNotWrite)
{
    ASSERT_EQ(mount("tmpfs", kLockFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0);
    Pty pty;
    ASSERT_EQ(fchown(pty.slave(), kNobody, static_cast<gid_t>(-1)), 0);
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    Process receiver(this->receiver());
    expect_record_taken_and_folder_left_empty(pty, receiver);
    umount(kLockFolder);
}

// screen sets exclusive mode: the kernel refuses another user's open, and
// lets root's through, which the receiver then refuses itself.
class ExclusiveMode : public AsAnotherUser
{
  protected:
    void SetUp() override
    {
        AsAnotherUser::SetUp();
        if (IsSkipped())
            return;
        pty_.emplace();
        ASSERT_EQ(fchown(pty_->slave(), kNobody, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(ioctl(pty_->slave(), TIOCEXCL), 0);
        port_.emplace(PortNode::link(kReceiverPort, pty_->slave_path()));
    }

    std::optional<Pty> pty_;
    std::optional<PortNode> port_;
    const std::string excl_ = " " + expected_line("exclusive_mode") + "\n";
};

TEST_F(ExclusiveMode, AnotherUserIsRefusedByTheKernel)
{
    expect_turned_away("receiver", Process(receiver()).finish(),
                       "receiver: /dev/ttyS0: " + error_text(EBUSY) + ":" + excl_);
}

TEST_F(ExclusiveMode, RootIsRefusedByTheReceiver)
{
    SKIP_WITHOUT_EXTRA("TIOCGEXCL");
    if (*PROGRAM_EMULATOR != '\0')
        GTEST_SKIP() << "qemu-user does not translate TIOCGEXCL";
    expect_turned_away("receiver", Process({RECEIVER_DEFAULT_BIN}).finish(),
                       "receiver: /dev/ttyS0:" + excl_);
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
}

// The lock folder is every local user's (1777), as Debian's /run/lock is:
// nothing that another user plants there is trusted. The receiver runs as
// root, as it often does on a board.
class PlantedLockFile : public AsAnotherUser
{
  protected:
    void TearDown() override
    {
        if (unlink(lock_.c_str()) != 0)
            rmdir(lock_.c_str());
        AsAnotherUser::TearDown();
    }

    // COMMAND, in which LOCK stands for the lock file, run by nobody.
    bool plant(std::string command)
    {
        for (size_t at; (at = command.find("LOCK")) != std::string::npos;)
            command.replace(at, 4, lock_);
        return nobody_does(command);
    }

    const std::string lock_ = lock_path("ttyS0");
};

// A link is no lock file, and what it leads to is never opened: here a
// root-only terminal, whose unread input a read would take.
TEST_F(PlantedLockFile, LinkIsNeverFollowed)
{
    Pty victim;
    ASSERT_EQ(fchmod(victim.slave(), 0600), 0);
    victim.send("typed");
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    ASSERT_TRUE(plant("ln -s " + victim.slave_path() + " LOCK"));

    Process receiver({RECEIVER_DEFAULT_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    EXPECT_EQ(lock_pid(lock_), receiver.pid());
    pty.send(kRecord);
    Result r = receiver.finish();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lock_folder(), std::vector<std::string>{});
    EXPECT_EQ(drain(victim.slave(), milliseconds(200)), "typed");
}

// A pid that anyone may write, init's here: the line blames pid 1, and
// says whose file it is.
TEST_F(PlantedLockFile, NamesTheOwnerOfAFileThatBlamesInit)
{
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    ASSERT_TRUE(plant("echo 1 >LOCK"));

    expect_turned_away(
        "receiver", Process({RECEIVER_DEFAULT_BIN}).finish(),
        lock_held_line("receiver", kReceiverPort, 1, command_name(1), lock_, user_name(kNobody)));
    EXPECT_EQ(file_read(lock_), "1\n");
}

struct PlantedCase {
    const char *name;
    const char *plant;        // what nobody runs first, LOCK standing for the file
    bool held;                // the receiver leaves the port to another program
    const char *unnamed;      // why the receiver's line names no holder, "" for no line
    bool stays;               // what was planted is still there afterwards
    const char *untaken = ""; // why its lock file cannot be taken, said in place of SAID
};

class PlantedLockFiles : public PlantedLockFile, public ::testing::WithParamInterface<PlantedCase>
{
};

TEST_P(PlantedLockFiles, AreTakenForWhatTheyAre)
{
    const PlantedCase &c = GetParam();
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    ASSERT_TRUE(plant(c.plant));
    std::string said = *c.unnamed != '\0' ? lock_held_unnamed_line("receiver", kReceiverPort, lock_,
                                                                   c.unnamed, user_name(kNobody))
                                          : "";
    if (*c.untaken != '\0')
        said = expected_line("lock_untaken", {{"program", "receiver"},
                                              {"port", "/dev/ttyS0"},
                                              {"lock", "/var/lock/LCK..ttyS0"},
                                              {"why", c.untaken}});

    Process receiver({RECEIVER_DEFAULT_BIN});
    if (c.held)
        expect_turned_away("receiver", receiver.finish(), said);
    else
        expect_record_taken(pty, receiver, said);
    EXPECT_EQ(path_exists(lock_), c.stays);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedLockFiles,
    ::testing::Values(PlantedCase{"SquattingFolder", "mkdir LOCK", false, "", true,
                                  "Is a directory"},
                      // minicom writes its pid just after it makes its file.
                      PlantedCase{"FreshEmptyFile", ": >LOCK", true, "names no pid yet", true},
                      PlantedCase{"HourOldEmptyFile", ": >LOCK && touch -d \"1 hour ago\" LOCK",
                                  false, "", false},
                      // Of a file longer than what is read, only whole words are: a pid
                      // cut short would be another, here 1 of 12, a live process.
                      PlantedCase{"PidCutShortByWhatIsRead", "printf '%65d\\n' 12 >LOCK", true,
                                  "names no pid yet", true}),
    [](const auto &test) { return std::string(test.param.name); });

// Lock files that the receiver, run as nobody, must respect: one that this
// user may not read may well be a live peer's, and a live process of
// another user's, which kill() may not signal (EPERM), holds the port by
// its lock file all the same.
// The file names a live process of root's, in HDB form.
struct RespectedCase {
    const char *name;
    mode_t mode;       // the file's
    bool holder_named; // the line names the holder; else it says the file is unread
};

class RespectedLockFile : public PlantedLockFile,
                          public ::testing::WithParamInterface<RespectedCase>
{
};

TEST_P(RespectedLockFile, HoldsThePort)
{
    const RespectedCase &c = GetParam();
    Holder holder; // root's
    ASSERT_TRUE(holder.ready());
    char contents[16];
    std::snprintf(contents, sizeof(contents), "%10d\n", static_cast<int>(holder.pid()));
    int fd = open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, c.mode);
    ASSERT_GE(fd, 0) << lock_;
    ASSERT_EQ(write(fd, contents, std::strlen(contents)),
              static_cast<ssize_t>(std::strlen(contents)));
    close(fd);
    Pty pty;
    ASSERT_EQ(fchown(pty.slave(), kNobody, static_cast<gid_t>(-1)), 0);
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());

    expect_turned_away(
        "receiver", Process(receiver()).finish(),
        c.holder_named
            ? lock_held_line("receiver", kReceiverPort, holder.pid(), "sleep", lock_)
            : lock_held_unnamed_line("receiver", kReceiverPort, lock_, "this user may not read"));
    EXPECT_EQ(file_read(lock_), contents);
}

INSTANTIATE_TEST_SUITE_P(Files, RespectedLockFile,
                         ::testing::Values(RespectedCase{"Unreadable", 0600, false},
                                           RespectedCase{"AnotherUsersLiveHolder", 0644, true}),
                         [](const auto &test) { return std::string(test.param.name); });

// A lock file's owner may set any time on it, and tmpfs keeps even the
// ends of time_t: such a file without a pid is no peer's still being
// written, and the receiver takes its place.
class LockFileTime : public PlantedLockFile, public ::testing::WithParamInterface<long long>
{
};

TEST_P(LockFileTime, AtTheEdgeOfTimeIsStale)
{
    ASSERT_TRUE(write_text(lock_, ""));
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(GetParam()), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock_.c_str(), times, 0), 0) << std::strerror(errno);
    struct stat st {
    };
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    ASSERT_EQ(static_cast<long long>(st.st_mtime), GetParam()) << "the folder keeps no such time";
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());

    Process receiver({RECEIVER_DEFAULT_BIN});
    expect_record_taken_and_folder_left_empty(pty, receiver);
}

INSTANTIATE_TEST_SUITE_P(Edges, LockFileTime, ::testing::Values(LLONG_MIN, LLONG_MAX),
                         [](const auto &test) { return test.param < 0 ? "Earliest" : "Latest"; });

// A lock folder that takes no file: a full one says so, for peers that
// keep their ports by lock files will not see this one taken; a read-only
// one is as one this user may not write, and nothing is said. Either way
// the flock keeps the port, and the record crosses.
struct FolderCase {
    const char *name;
    unsigned long flags;
    const char *options;
    const char *reason; // in the line for each lock file, "" for no line
};

class UntakenLockFolder : public ::testing::TestWithParam<FolderCase>
{
};

TEST_P(UntakenLockFolder, RecordStillCrosses)
{
    if (std::string why = shared_port_unavailable({}); !why.empty())
        GTEST_SKIP() << why;
    const FolderCase &c = GetParam();
    ASSERT_EQ(mount("tmpfs", kLockFolder, "tmpfs", MS_NOSUID | MS_NODEV | c.flags, c.options), 0)
        << std::strerror(errno);
    Pty pty;
    PortNode port = PortNode::link(kReceiverPort, pty.slave_path());
    std::string said;
    if (*c.reason != '\0')
        for (const std::string &name : {pty_name(pty), std::string("ttyS0")})
            said += expected_line("lock_untaken", {{"program", "receiver"},
                                                   {"port", "/dev/ttyS0"},
                                                   {"lock", lock_path(name)},
                                                   {"why", c.reason}});

    Process receiver({RECEIVER_DEFAULT_BIN});
    expect_record_taken_and_folder_left_empty(pty, receiver, said);
    EXPECT_EQ(umount(kLockFolder), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Folders, UntakenLockFolder,
                         ::testing::Values(
                             // Its one inode is the folder's own.
                             FolderCase{"Full", 0, "mode=1777,nr_inodes=1",
                                        "No space left on device"},
                             FolderCase{"ReadOnly", MS_RDONLY, "mode=1777", ""}),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel's consoles, as /proc/consoles lists them (here a list bound
// over it in this namespace alone, that names the pty's device): the
// sender says that the kernel's messages go out on its line too.
TEST(ShippedBuild, SenderNotesAKernelConsole)
{
    SKIP_WITHOUT_EXTRA("/proc");
    if (std::string why = shared_port_unavailable({}); !why.empty())
        GTEST_SKIP() << why;
    Pty pty;
    PortNode port = PortNode::link(kSenderPort, pty.slave_path());
    struct stat st {
    };
    ASSERT_EQ(stat(pty.slave_path().c_str(), &st), 0);
    const std::string consoles = "/tmp/private-dev-consoles-" + std::to_string(getpid());
    ASSERT_TRUE(write_text(consoles, "tty0                 -WU (E  p  )    4:1\n"
                                     "ttyFAKE0             -W- (EC p a)  " +
                                         std::to_string(major(st.st_rdev)) + ":" +
                                         std::to_string(minor(st.st_rdev)) + "\n"));
    ASSERT_EQ(mount(consoles.c_str(), "/proc/consoles", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    Result r = Process({SENDER_DEFAULT_BIN}).finish();
    EXPECT_EQ(umount("/proc/consoles"), 0) << std::strerror(errno);
    unlink(consoles.c_str());
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, expected_line("console", {{"port", "/dev/ttyS1"}, {"console", "ttyFAKE0"}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(pty.master(), milliseconds(200)), kRecord);
}

} // namespace
