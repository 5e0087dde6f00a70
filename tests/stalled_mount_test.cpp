// A mount that has stopped answering, as a dead sshfs or a hard NFS mount
// whose server is down: a process that is no part of the exchange holds a
// file on it. Both programs look at every process's descriptors, and
// neither may wait on that file: the sender keeps its one-second hold, and
// a waiting receiver still ends at once on SIGTERM.
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace
{

// Newer kernels ask for the attributes beyond stat's with their own
// request, which older headers do not name.
constexpr uint32_t kFuseStatx = 52;

// A FUSE file system of one file, served from /dev/fuse by a thread of
// the process that holds the file open. Once the file is open, every
// request for its attributes is left unanswered, for as long as the
// server lives: anything that asks for them waits until it is killed.
class StalledMount
{
  public:
    StalledMount()
    {
        // The kernel speaks its own byte order on /dev/fuse; a test
        // program for another one, under qemu-user, cannot serve it.
        if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
            why_ = "the FUSE server is big-endian, under qemu-user on a little-endian kernel";
            return;
        }
        int stop[2];
        if (folder_.empty() || pipe2(stop, O_CLOEXEC) != 0)
            return;
        ForkedServer server = fork_server(
            [&](int ready) {
                close(stop[1]);
                serve(ready, stop[0]);
            },
            "the mount's holder");
        close(stop[0]);
        stop_ = stop[1];
        child_ = server.child;
        fd_ = server.number;
        why_ = server.why;
    }
    ~StalledMount()
    {
        end();
        rmdir(folder_.c_str()); // mounted in the child's namespace alone
    }
    StalledMount(const StalledMount &) = delete;
    StalledMount &operator=(const StalledMount &) = delete;

    // "" when the file is held and its mount stalled, else why not.
    const std::string &unavailable() const
    {
        return why_;
    }
    // Ends the mount, and with it every wait on it: each gets an error.
    // Not by SIGKILL: the child's exit would close the file, and wait for
    // ever for its dying server to answer the flush.
    void end()
    {
        if (stop_ >= 0)
            close(stop_);
        stop_ = -1;
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
        child_ = -1;
    }
    // The holder's descriptor of the file, as /proc shows it to anyone.
    std::string held_file() const
    {
        return "/proc/" + std::to_string(child_) + "/fd/" + std::to_string(fd_);
    }

  private:
    // In the child: a mount namespace of its own, the file system mounted,
    // its server started, and the file opened; then the file's descriptor
    // goes to READY. Once STOP ends, the file is closed while the server
    // still answers, and the child exits, its mount with it.
    void serve(int ready, int stop)
    {
        auto fail = [&](const std::string &why) {
            server_fails(ready, why + ": " + std::strerror(errno));
        };
        // A signal that ends the test (a timeout's SIGTERM to its group)
        // must not end this child before it has closed the file.
        for (int signal : {SIGHUP, SIGINT, SIGTERM})
            std::signal(signal, SIG_IGN);
        if (std::string why = mount_namespace_enter(); !why.empty()) {
            errno = 0;
            fail(why);
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("mount --make-rprivate /");
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0)
            fail("/dev/fuse");
        std::string options = "fd=" + std::to_string(fuse) +
                              ",rootmode=40000,user_id=" + std::to_string(geteuid()) +
                              ",group_id=" + std::to_string(getegid());
        if (mount("stalled", folder_.c_str(), "fuse.stalled", MS_NOSUID | MS_NODEV,
                  options.c_str()) != 0)
            fail("mount fuse");
        std::thread([this, fuse] { answer(fuse); }).detach();
        int fd = open((folder_ + "/file").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("open the file");
        stalled_ = true;
        std::string number = std::to_string(fd);
        (void)!write(ready, number.data(), number.size());
        close(ready);
        char none;
        while (read(stop, &none, 1) < 0 && errno == EINTR) {
        }
        close(fd);
        _exit(0);
    }

    // The server: the root folder (node 1) holds "file" (node 2).
    void answer(int fuse)
    {
        std::vector<char> request(1 << 20);
        for (;;) {
            ssize_t length = read(fuse, request.data(), request.size());
            if (length < 0 && errno == EINTR)
                continue;
            if (length < static_cast<ssize_t>(sizeof(fuse_in_header)))
                return;
            fuse_in_header in;
            std::memcpy(&in, request.data(), sizeof(in));
            const char *body = request.data() + sizeof(in);
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out init{};
                init.major = FUSE_KERNEL_VERSION;
                init.minor = FUSE_KERNEL_MINOR_VERSION;
                init.max_write = 4096;
                reply(fuse, in, 0, &init, sizeof(init));
                break;
            }
            case FUSE_LOOKUP:
                if (in.nodeid == FUSE_ROOT_ID && std::strcmp(body, "file") == 0) {
                    fuse_entry_out entry{};
                    entry.nodeid = 2;
                    entry.attr = attributes(2);
                    reply(fuse, in, 0, &entry, sizeof(entry));
                } else {
                    reply(fuse, in, -ENOENT, nullptr, 0);
                }
                break;
            case FUSE_GETATTR:
                if (!stalled_) { // with no timeout: each stat asks again
                    fuse_attr_out attr{};
                    attr.attr = attributes(in.nodeid);
                    reply(fuse, in, 0, &attr, sizeof(attr));
                }
                break;
            case kFuseStatx: // a stat that asks for more, such as stat(1)'s
                if (!stalled_)
                    reply(fuse, in, -ENOSYS, nullptr, 0); // then GETATTR
                break;
            case FUSE_OPEN: {
                fuse_open_out open{};
                reply(fuse, in, 0, &open, sizeof(open));
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break; // no answer is wanted
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                reply(fuse, in, 0, nullptr, 0);
                break;
            default:
                reply(fuse, in, -ENOSYS, nullptr, 0);
            }
        }
    }

    static fuse_attr attributes(uint64_t node)
    {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = node == FUSE_ROOT_ID ? 040755 : 0100644;
        attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        return attr;
    }

    static void reply(int fuse, const fuse_in_header &in, int error, const void *body, size_t size)
    {
        std::vector<char> out(sizeof(fuse_out_header) + size);
        fuse_out_header header{};
        header.len = static_cast<uint32_t>(out.size());
        header.error = error;
        header.unique = in.unique;
        std::memcpy(out.data(), &header, sizeof(header));
        if (size > 0)
            std::memcpy(out.data() + sizeof(header), body, size);
        (void)!write(fuse, out.data(), out.size());
    }

    const std::string folder_ = case_folder("stalled-mount");
    pid_t child_ = -1;
    int stop_ = -1;
    int fd_ = -1;
    std::atomic<bool> stalled_{false};
    std::string why_ = "no folder for the mount";
};

// The fixture stalls for real: a plain stat of the held file waits, even
// SIGKILL cannot end it, until the mount ends.
TEST(StalledMount, AStatOfTheHeldFileWaitsUntilTheMountEnds)
{
    StalledMount mount;
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "no stalled mount: " << mount.unavailable();
    Process stat({"/usr/bin/stat", "-L", mount.held_file()});
    stat.watch(milliseconds(1000));
    EXPECT_TRUE(stat.running()) << stat.out() << stat.err();
    mount.end();
    Result r = stat.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.status, 0) << r.out;
}

// The sender looks at every process during its hold, that file's holder
// too, and keeps to its second; a holder of its port shows that the look
// was made, and finished.
TEST(StalledMount, SenderKeepsItsHold)
{
    SKIP_WITHOUT_EXTRA("/proc");
    StalledMount mount;
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "no stalled mount: " << mount.unavailable();
    expect_sender_names_its_holder();
}

// A receiver that has waited past its look, in which it met that file,
// ends at once on SIGTERM, and leaves no lock file; a holder of its port
// shows that the look was made, and finished.
TEST(StalledMount, WaitingReceiverEndsOnSigterm)
{
    SKIP_WITHOUT_EXTRA("/proc");
    StalledMount mount;
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "no stalled mount: " << mount.unavailable();
    SharedPort shared(RECEIVER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    Process receiver({RECEIVER_BIN});
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    const std::string named =
        sharers_line("receiver", RECEIVER_PORT, {{shared.holder().pid(), "sleep"}});
    EXPECT_TRUE(receiver.wait_error(named, milliseconds(4000))) << receiver.err();
    EXPECT_TRUE(path_exists(pty_lock_file(shared.pty())));

    auto sent = Clock::now();
    kill(receiver.pid(), SIGTERM);
    Result r = receiver.finish(milliseconds(5000));
    double took = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, killed_by(SIGTERM));
    EXPECT_LT(took, 0.5);
    EXPECT_EQ(r.err, named);
    EXPECT_FALSE(path_exists(pty_lock_file(shared.pty())));
}

} // namespace
