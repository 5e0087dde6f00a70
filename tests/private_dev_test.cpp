// The shipped build, with the default ports /dev/ttyS1 and /dev/ttyS0, run
// in a private mount namespace whose /dev is a fresh tmpfs. There the ports
// are links to ptys made by the test; the host's serial ports are out of
// reach.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

constexpr char kSenderPort[] = "/dev/ttyS1";
constexpr char kReceiverPort[] = "/dev/ttyS0";
constexpr long kTmpfsMagic = 0x01021994;

std::string g_unavailable = "private /dev not set up"; // empty once it is

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// A new mount namespace, as root or else as root of a new user namespace.
std::string namespace_enter()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNS) == 0 ? "" : failure("unshare(CLONE_NEWNS)");
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failure("not root, and unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return failure("user namespace id maps");
    return "";
}

// Everything under /dev is staged aside, /dev is covered with a tmpfs, and
// the staged pts and null are moved back in. As `unshare --mount
// --propagation private` does, nothing mounted here reaches the host.
std::string private_dev_make()
{
    std::string why = namespace_enter();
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

TEST(ShippedBuild, NoDevice)
{
    if (!g_unavailable.empty())
        GTEST_SKIP() << "no private mount namespace: " << g_unavailable;
    ASSERT_EQ(private_ports_check(), "");
    Process sender({SENDER_DEFAULT_BIN});
    Process receiver({RECEIVER_DEFAULT_BIN}, /*merge_stderr=*/true);
    Result sent = sender.finish();
    Result received = receiver.finish();

    EXPECT_EQ(sent.out, sender_report(1, -1, -1, -1, -1));
    EXPECT_EQ(sent.err, no_port_line("sender", kSenderPort));
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(received.out, no_port_line("receiver", kReceiverPort) + receiver_header(-1) +
                                "read fail!: Bad file descriptor\n" + key_lines("", "", ""));
    EXPECT_EQ(received.status, 1);
}

} // namespace
