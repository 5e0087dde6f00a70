/*
 * Starts the programs under test as child processes, gives them pseudo-terminals, links, fifos and
 * files as their ports, gathers what they print, and builds the text they should have printed. Two
 * global test environments check the build's settings and then isolate the ports before a case
 * runs. A Process forks in its constructor; its waiting methods go through pump(), which reads the
 * pipes and reaps the child, and finish() turns what was gathered into a Result. Expected text
 * comes from named templates by way of expected_line(). Helpers that set something up throw with
 * errno, or return "" for success and a reason otherwise.
 */
#include "harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace harness
{

namespace
{

// Reads errno at the moment of the throw, so a caller must get here before another library call
// can change it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes into the pipe FD until it holds all it can: a write after this
// one waits until someone reads. FD stays blocking.
bool pipe_fill(int fd)
{
    // The flags are kept whole so that the end can put back just what was there.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const std::string bytes(4096, '#');
    // A non-blocking pipe write of at most PIPE_BUF bytes, 4096 on Linux, goes in whole or not at
    // all, so this stops while up to 4095 bytes may still fit.
    while (write(fd, bytes.data(), bytes.size()) > 0) {
    }
    // Single bytes take up what the blocks left, until not even one fits.
    while (write(fd, bytes.data(), 1) > 0) {
    }
    // EAGAIN shows that the pipe is full and that no other error ended the loop. It is tested
    // first, since fcntl() may change errno.
    return errno == EAGAIN && fcntl(fd, F_SETFL, flags) == 0;
}

// The file of a SizeLimit stream: nameless, appended to, and all but ROOM
// bytes of kFileSizeLimit long already (a hole, which takes no disk).
int size_limited_file(size_t room)
{
    // mkostemp() writes the name it chose over the X's, hence an array that can be written to.
    char path[] = "/tmp/harness_size_limit.XXXXXX";
    int fd = mkostemp(path, O_APPEND | O_CLOEXEC);
    if (fd < 0)
        fail("a file at its size limit");
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp
    // however the case ends.
    unlink(path);
    // ROOM is compared first because the subtraction must not go below zero. With a ROOM of 10 the
    // file starts 10 bytes short of the limit, so a program's write of 17 bytes gets 10 of them
    // in.
    if (room > kFileSizeLimit || ftruncate(fd, static_cast<off_t>(kFileSizeLimit - room)) != 0)
        fail("a file at its size limit");
    return fd;
}

// The milliseconds until DEADLINE, never below 0: poll() takes a negative timeout as a wait
// without end. Less than one millisecond counts as 0.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The settings, read once: KEY=VALUE a line.
const std::map<std::string, std::string> &settings()
{
    // A static local is filled on the first call, by one thread alone, and later calls get the
    // same map; a change of HARNESS_SETTINGS after that has no effect.
    static const std::map<std::string, std::string> read = [] {
        std::map<std::string, std::string> found;
        const char *path = std::getenv("HARNESS_SETTINGS");
        std::ifstream file(path != nullptr ? path : "");
        for (std::string line; std::getline(file, line);) {
            // The first '=' splits the line, so "A=b=c" gives A the value "b=c". Lines without one
            // are skipped, and a key given twice keeps its later value.
            size_t equals = line.find('=');
            if (equals != std::string::npos)
                found[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return found;
    }();
    return read;
}

// Every case needs its build's settings: without them it would start
// programs that are not there.
class SettingsCheck : public ::testing::Environment
{
  public:
    // A fatal failure in an environment's SetUp makes GoogleTest skip the cases, so one clear
    // message replaces a failure in each.
    void SetUp() override
    {
        const char *path = std::getenv("HARNESS_SETTINGS");
        ASSERT_NE(path, nullptr) << "HARNESS_SETTINGS names no build's settings: run the cases "
                                    "with ctest, in the build's folder";
        ASSERT_TRUE(settings().count("RECEIVER_BIN")) << path << " holds no build's settings";
    }
};

// Registered while globals are initialised, before main() runs the tests. GoogleTest owns the
// object and sets environments up in the order they were added, so this check comes before
// g_private_ports below.
const auto *const g_settings_check = ::testing::AddGlobalTestEnvironment(new SettingsCheck);

} // namespace

// The pointer leads into the map that settings() keeps, so the caller must not free it. A missing
// key and an empty value look the same here.
const char *setting(const char *key)
{
    auto found = settings().find(key);
    return found != settings().end() ? found->second.c_str() : "";
}

namespace
{

// A fresh tmpfs over FOLDER, with its owner and mode: what the case puts
// there is its own.
bool folder_cover(const std::string &folder)
{
    // Read before the mount, since afterwards the same path shows the tmpfs and no longer the
    // folder it covers.
    struct stat st {
    };
    if (stat(folder.c_str(), &st) != 0)
        return false;
    char options[64];
    // The mask drops the file type and keeps the permission bits: a root folder with st_mode
    // 040755 gives "mode=755,uid=0,gid=0".
    snprintf(options, sizeof(options), "mode=%o,uid=%u,gid=%u",
             static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_gid));
    // Device nodes allowed: a case makes one for a port.
    return mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, options) == 0;
}

// The build's ports and lock folder as this case's alone, in a mount
// namespace of its own; "" when made, else why not. Only root may: an
// unprivileged user namespace would show the programs another uid.
std::string ports_make_private()
{
    if (geteuid() != 0)
        return "not root";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A slave: nothing mounted here reaches the host.
    if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return std::string("make / a slave mount: ") + std::strerror(errno);
    // Both folders must exist already, for folder_cover() copies their owner and mode. The first
    // one that fails ends the attempt, and the caller turns to locks instead.
    for (const char *folder : {PORT_DIR, TEST_LOCK_FOLDER}) {
        if (!folder_cover(folder))
            return std::string("tmpfs on ") + folder + ": " + std::strerror(errno);
    }
    return "";
}

// Where the ports cannot be made private, the case holds a flock for each
// port it uses (HARNESS_PORTS, "a,b" as its registration names them), in
// one order, until it ends: the cases of one port then run one at a time.
// "" once it holds them, else why not.
std::string ports_lock()
{
    const char *named = std::getenv("HARNESS_PORTS");
    std::vector<std::string> ports;
    std::istringstream words(named != nullptr ? named : "");
    for (std::string port; std::getline(words, port, ',');)
        if (!port.empty())
            ports.push_back(port);
    // One order for all cases prevents a deadlock: were one to take "a,b" and another "b,a", each
    // could hold one lock and wait for the other's.
    std::sort(ports.begin(), ports.end());
    for (const auto &port : ports) {
        const std::string lock = std::string(PORT_DIR) + "/../" + port + ".lock";
        // The descriptor is left open on purpose, as closing it would give up the flock. O_CLOEXEC
        // keeps it from the programs that the case starts, which could otherwise hold the lock
        // beyond the case.
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return "open " + lock + ": " + std::strerror(errno);
        // Bounded by the case's own timeout.
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR)
                return "flock " + lock + ": " + std::strerror(errno);
    }
    return "";
}

// Before any case starts a thread, for a process with threads cannot
// change its mount namespace.
class PrivatePorts : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // SettingsCheck has reported this already, and without settings no case will run.
        if (settings().empty())
            return;
        const std::string why = ports_make_private();
        if (!why.empty()) {
            printf("the ports shared with this build's other cases (%s)\n", why.c_str());
            // On failure the comparison prints the reason that ports_lock() returned.
            ASSERT_EQ(ports_lock(), "");
        }
    }
};

// Defined after g_settings_check in the same file, and so initialised and set up after it.
const auto *const g_private_ports = ::testing::AddGlobalTestEnvironment(new PrivatePorts);

} // namespace

namespace
{

// The templates of the expected lines, read once: NAME, spaces, TEMPLATE
// a line, with \n in a template for a printed line's end.
const std::map<std::string, std::string> &line_templates()
{
    static const std::map<std::string, std::string> read = [] {
        std::map<std::string, std::string> found;
        constexpr char path[] = EXPECTED_LINES_FILE;
        std::ifstream file(path);
        // If this throws, the static stays uninitialised and the next call tries to read the file
        // again.
        if (!file)
            throw std::runtime_error(std::string(path) + ": cannot be read");
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            const size_t space = line.find(' ');
            // With no space in the line, SPACE is npos and this search gives npos too, so the one
            // test below catches both a name alone and a name with nothing but spaces after it.
            const size_t start = line.find_first_not_of(' ', space);
            if (start == std::string::npos)
                throw std::runtime_error("an expected line without its template: " + line);
            std::string text = line.substr(start);
            // The two characters, backslash and n, become one newline; at++ then steps past it.
            for (size_t at = 0; (at = text.find("\\n", at)) != std::string::npos; at++)
                text.replace(at, 2, "\n");
            found[line.substr(0, space)] = text;
        }
        return found;
    }();
    return read;
}

} // namespace

// Copies the template NAME, putting a value from FIELDS in place of each {field}: "a {x} b" with x
// as "1" gives "a 1 b". An unknown name or a field without a value throws, so a misspelling cannot
// pass as a mismatch in the program's output. Fields that the template does not use are ignored.
std::string expected_line(const std::string &name, const Fields &fields)
{
    const auto found = line_templates().find(name);
    if (found == line_templates().end())
        throw std::runtime_error("no expected line \"" + name + "\"");
    std::string line;
    const std::string &text = found->second;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('{', at);
        const size_t close = text.find('}', open);
        // No complete pair of braces is left, so the rest is copied as it stands, a lone brace
        // included.
        if (open == std::string::npos || close == std::string::npos) {
            line += text.substr(at);
            break;
        }
        const std::string field = text.substr(open + 1, close - open - 1);
        const auto value = std::find_if(fields.begin(), fields.end(),
                                        [&](const auto &given) { return given.first == field; });
        if (value == fields.end())
            throw std::runtime_error("the expected line \"" + name + "\" wants a " + field);
        // The search goes on in the template and not in the line built so far, so braces within a
        // value are never taken for a field.
        line += text.substr(at, open - at) + value->second;
        at = close + 1;
    }
    return line;
}

// Opens both ends of a new pty. The harness keeps the slave open as well, so the line and its
// settings outlast a program that opens and closes it. Any step that fails throws.
Pty::Pty(Mode mode)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling one.
    master_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        fail("open /dev/ptmx");
    char name[128];
    // The slave cannot be opened until it is unlocked, so this order matters.
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof(name)) != 0)
        fail("pty slave");
    slave_path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        fail("open " + slave_path_);
    // A Fresh line keeps the kernel's defaults, with echo and line editing on, for cases about
    // what a program itself sets.
    if (mode == Mode::Fresh)
        return;
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0)
        fail("tcgetattr");
    cfmakeraw(&tio); // raw, and unlike `stty raw` also echo off
    // With VMIN 1 and VTIME 0 a read waits for at least one byte, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &tio) != 0)
        fail("tcsetattr");
}

Pty::~Pty()
{
    // A case that failed part way may leave a lock file, or a folder that
    // squats on its name, for this pty: the next case to get its number
    // would meet it instead of what it tests.
    if (!slave_path_.empty() && *TEST_LOCK_FOLDER != '\0') {
        // Done while the pty is still open: once both ends are closed its number can go to another
        // pty, and the lock file of that name might be someone else's.
        const std::string lock = pty_lock_file(*this);
        // unlink() refuses a folder, which rmdir() then removes if it is empty.
        if (unlink(lock.c_str()) != 0)
            rmdir(lock.c_str());
    }
    close_slave();
    close_master();
}

// Writes all of BYTES as if from the far end of the line, going on after short writes. The
// deadline is looked at when a write moves nothing, so kTimeout bounds the retries and not the
// whole transfer.
void Pty::send(std::string_view bytes)
{
    auto deadline = Clock::now() + kTimeout;
    while (!bytes.empty()) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            fail("write to pty master");
        if (n > 0)
            bytes.remove_prefix(static_cast<size_t>(n));
        else if (Clock::now() > deadline)
            fail("pty master stays full");
    }
}

// Setting -1 makes a second call do nothing, so a case may hang up the line itself and leave the
// rest to the destructor.
void Pty::close_master()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

void Pty::close_slave()
{
    if (slave_ >= 0)
        close(slave_);
    slave_ = -1;
}

// Tries every 10 ms until a reader has the fifo open or kTimeout has passed. The caller gets a
// non-blocking descriptor to close, or -1 with errno from the last open().
int fifo_open_writer(const std::string &path)
{
    // A non-blocking open for writing fails until the reader is there.
    auto deadline = Clock::now() + kTimeout;
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || Clock::now() >= deadline)
            return fd;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// lstat() looks at the name itself, so a symbolic link whose target is gone still counts as there.
bool path_exists(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

// Reads to the end of the stream without asking for a size first, which suits /proc, whose files
// report a size of 0. A file that cannot be opened gives "", as an empty one does.
std::string file_read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// mkdtemp() replaces the six X's in place, so the string's own buffer is passed: the stem "log"
// gives something like "log-a1B2c3". The folder stays until the caller removes it; "" means it
// could not be made.
std::string case_folder(const std::string &stem)
{
    std::string folder = std::string(PORT_DIR) + "/" + stem + "-XXXXXX";
    return mkdtemp(&folder[0]) != nullptr ? folder : "";
}

// The process id in the witness's name keeps cases that run side by side apart.
FaultShim::FaultShim(const Environment &faults)
    : witness_(std::string(PORT_DIR) + "/fault_witness." + std::to_string(getpid()))
{
    // Ids are used again, so an earlier run may have left a file of this name, whose lines would
    // count as this case's.
    unlink(witness_.c_str());
    environment_ = faults;
    // Kept in a list to hand to a child instead of being set in this process, so other programs
    // the test starts run without the shim.
    environment_.emplace_back("LD_PRELOAD", FAULT_SHIM);
    environment_.emplace_back("FAULT_WITNESS", witness_);
}

FaultShim::~FaultShim()
{
    unlink(witness_.c_str());
}

// One entry for each line of the witness file; no file means no entries.
std::vector<std::string> FaultShim::fired() const
{
    std::vector<std::string> lines;
    std::istringstream text(file_read(witness_));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// The redirections bind to the last command in COMMAND, so a list such as "a; b" would still show
// what a prints.
bool shell_succeeds(const std::string &command)
{
    std::string quiet = command + " >/dev/null 2>&1";
    return system(quiet.c_str()) == 0;
}

// NAME goes inside single quotes, so it must hold none itself. A full path works as well as a bare
// name.
bool tool_installed(const std::string &name)
{
    return shell_succeeds("command -v '" + name + "'");
}

// Collects until QUIET passes without a byte, or the descriptor ends or fails. Each read starts
// the wait anew, so a steady writer keeps this going for as long as it writes.
std::string drain(int fd, milliseconds quiet)
{
    std::string got;
    char buf[256];
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0 || !(pfd.revents & POLLIN))
            return got;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

bool eventually(const std::function<bool()> &holds, milliseconds timeout)
{
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (holds())
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    // A last look after the deadline, so a condition that came true during the final sleep still
    // counts. It also means that HOLDS is asked at least once, even with a timeout of 0.
    return holds();
}

namespace
{

bool write_file(const char *path, const std::string &text)
{
    // No O_CREAT: the file must exist, as those under /proc do. The text goes in a single write(),
    // which the id maps require.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

// Gives this process a mount namespace of its own, or returns why not. Without root it also takes
// a user namespace, in which it appears as root and so may mount. Call it before any thread
// starts, as a process with threads cannot enter a user namespace.
std::string mount_namespace_enter()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNS) == 0 ? "" : failure("unshare(CLONE_NEWNS)");
    // Read before unshare(): in a new user namespace without maps, both ids would show as the
    // overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failure("not root, and unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // An unprivileged process may write gid_map only after setgroups is denied, so the order is
    // fixed. For uid 1000 the map reads "0 1000 1": id 0 inside is 1000 outside, for one id.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return failure("user namespace id maps");
    return "";
}

// Compares device and inode numbers instead of names, so a port that is a symbolic link matches a
// process that opened the pty behind it.
bool process_has_open(pid_t pid, const std::string &path)
{
    struct stat wanted {
    };
    if (stat(path.c_str(), &wanted) != 0)
        return false;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // With ERROR passed in, the folder of a process that has gone, or that may not be read, gives
    // an empty loop and so false instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
        struct stat st {
        };
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
            st.st_ino == wanted.st_ino)
            return true;
    }
    return false;
}

// The shell opens the port as its standard input and then becomes sleep, under the same pid. PORT
// is passed as $0, so its characters need no quoting.
Holder::Holder(const std::string &port) : process_({"/bin/sh", "-c", "exec sleep 30 <\"$0\"", port})
{
    // The shell redirects before it executes sleep, so once the process bears that name the port
    // is open.
    ready_ = eventually([&] { return command_name(process_.pid()) == "sleep"; });
}

// Holds no port: a process to be named where one is wanted that has nothing to do with the line.
Holder::Holder() : process_({"/bin/sleep", "30"})
{
    ready_ = eventually([&] { return command_name(process_.pid()) == "sleep"; });
}

// The name as the kernel keeps it, cut to 15 bytes, without the newline that /proc adds; "" once
// the process is gone.
std::string command_name(pid_t pid)
{
    std::string name = file_read("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Leaves PATH free and its folder in place, ready for the factories below to put a node there.
// Only the last folder is created, so the one above it must exist.
PortNode::PortNode(const std::string &path) : path_(path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + dir);
    // A path that was already free is no error. rmdir() is tried when unlink() fails otherwise,
    // and throws if the folder is not empty.
    if (unlink(path.c_str()) != 0 && errno != ENOENT && rmdir(path.c_str()) != 0)
        fail("clear " + path);
}

PortNode::PortNode(PortNode &&other) noexcept : path_(std::move(other.path_))
{
    // A moved-from string may still hold text, and the empty path is what tells the destructor to
    // remove nothing. Without this the node could be removed while its new owner still needs it.
    other.path_.clear();
}

PortNode::~PortNode()
{
    // Removes whatever bears the name by then, even if a program has replaced the node.
    if (!path_.empty() && unlink(path_.c_str()) != 0)
        rmdir(path_.c_str());
}

// Leaves the path empty, but still clears up afterwards anything that a program creates there.
PortNode PortNode::none(const std::string &path)
{
    return PortNode(path);
}

PortNode PortNode::link(const std::string &path, const std::string &target)
{
    // Built before the link, so the old name is cleared first, and removed again by its destructor
    // if the next step throws. The other factories do the same.
    PortNode node(path);
    if (symlink(target.c_str(), path.c_str()) != 0)
        fail("symlink " + path);
    return node;
}

PortNode PortNode::fifo(const std::string &path)
{
    PortNode node(path);
    if (mkfifo(path.c_str(), 0600) != 0)
        fail("mkfifo " + path);
    return node;
}

PortNode PortNode::directory(const std::string &path)
{
    PortNode node(path);
    if (mkdir(path.c_str(), 0700) != 0)
        fail("mkdir " + path);
    return node;
}

PortNode PortNode::file(const std::string &path, std::string_view contents)
{
    PortNode node(path);
    // The constructor has just cleared the name, so O_EXCL fails if something has taken it since,
    // instead of writing into another's file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("create " + path);
    bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    // Closed before the result is judged, so a throw leaves no descriptor behind.
    close(fd);
    if (!ok)
        fail("write " + path);
    return node;
}

// Puts the emulator's words before BIN when BIN's path starts with the build folder. Tools of the
// host, such as /bin/sh, run as they are.
std::vector<std::string> program_command(const std::string &bin)
{
    std::vector<std::string> command;
    if (bin.rfind(BUILD_DIR, 0) == 0) {
        std::istringstream words(PROGRAM_EMULATOR);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    command.push_back(bin);
    return command;
}

constexpr char kUnshare[] = "/usr/bin/unshare";

// Ends with a real attempt, because a container may refuse the namespace even to root.
std::string pid_namespace_unavailable()
{
    if (!tool_installed(kUnshare))
        return std::string(kUnshare) + " is not installed";
    if (geteuid() != 0)
        return "only root may make a pid namespace with unshare";
    if (!shell_succeeds("unshare --pid --fork --mount-proc true"))
        return "unshare --pid --fork --mount-proc fails here";
    return "";
}

// --kill-child implies --fork and ties the program to unshare's life: a Process knows unshare's
// pid, and killing that must end the program inside too.
std::vector<std::string> first_in_pid_namespace(const std::string &bin, bool own_proc)
{
    std::vector<std::string> argv = {kUnshare, "--pid", "--kill-child"};
    if (own_proc)
        argv.push_back("--mount-proc");
    // Every signal at its default action: util-linux 2.36's unshare (Debian
    // 11's) hands its child SIGINT and SIGTERM ignored, which the programs
    // keep, as a program that nohup starts does.
    argv.insert(argv.end(), {"--", "/usr/bin/env", "--default-signal"});
    // The emulator has to be added here. Process looks at the first word alone, which is now
    // unshare, a tool of the host.
    for (const std::string &word : program_command(bin))
        argv.push_back(word);
    return argv;
}

Process::Process(const std::vector<std::string> &argv, bool merge_stderr)
    : Process(argv,
              Stdio{Stream::Null, Stream::Pipe, merge_stderr ? Stream::ToStdout : Stream::Pipe})
{
}

Process::Process(const std::vector<std::string> &argv, const Environment &environment)
    : Process(argv, Stdio{}, environment)
{
}

// Prepares all that the child needs, forks, and keeps the reading ends of the pipes. The
// arguments, the environment and the descriptors are settled before fork(), since another thread
// may hold the allocator's lock at that moment and the child could never get it.
Process::Process(const std::vector<std::string> &argv, const Stdio &stdio,
                 const Environment &environment)
{
    std::vector<std::string> command = program_command(argv.at(0));
    // COMMAND must stay unchanged from here on, for ARGS holds pointers into its strings. An empty
    // ARGV has thrown at at(0) already.
    command.insert(command.end(), argv.begin() + 1, argv.end());
    std::vector<char *> args;
    for (const auto &arg : command)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The test's environment with ENVIRONMENT's variables in place of any of
    // the same name, made here: the child may call nothing that allocates.
    std::vector<std::string> variables;
    for (char **variable = environ; *variable != nullptr; variable++) {
        std::string_view text = *variable;
        // The name ends at the first '=', so "A=b=c" is the variable A.
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = std::any_of(environment.begin(), environment.end(),
                                    [&](const auto &given) { return given.first == name; });
        if (!replaced)
            variables.emplace_back(text);
    }
    for (const auto &[name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (const auto &variable : variables)
        envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    int no_reader[2];
    // All three pipes are made whatever STDIO asks for, which keeps the steps below the same for
    // each choice; the ends not needed are closed after the fork.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(no_reader, O_CLOEXEC) != 0)
        fail("pipe");
    // With its reading end closed, a write into this pipe raises SIGPIPE or fails with EPIPE.
    close(no_reader[0]);
    int stalled[2] = {-1, -1};
    if ((stdio.out == Stream::Stalled || stdio.err == Stream::Stalled) &&
        (pipe2(stalled, O_CLOEXEC) != 0 || !pipe_fill(stalled[1])))
        fail("a full pipe");
    // The reading end is kept open and unread: closing it would turn a write that waits into one
    // that fails.
    stalled_fd_ = stalled[0];
    // /dev/full only when asked for: the private /dev has none.
    bool wants_full =
        stdio.in == Stream::Full || stdio.out == Stream::Full || stdio.err == Stream::Full;
    bool limited = stdio.out == Stream::SizeLimit || stdio.err == Stream::SizeLimit;
    limited_fd_ = limited ? size_limited_file(stdio.room) : -1;
    // Where finish() puts what it reads back from the file. If both streams are limited they share
    // one file, and its bytes count as standard output.
    limited_sink_ = stdio.out == Stream::SizeLimit ? &out_ : &err_;
    limited_room_ = stdio.room;
    rlimit size_limit = {};
    // The soft limit set next may not exceed the hard one, so a lower hard limit is reported here
    // instead of failing in the child.
    if (limited && (getrlimit(RLIMIT_FSIZE, &size_limit) != 0 ||
                    size_limit.rlim_max < static_cast<rlim_t>(kFileSizeLimit)))
        fail("a file size limit");
    size_limit.rlim_cur = kFileSizeLimit;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int full = wants_full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    if (null < 0 || (wants_full && full < 0))
        fail("open /dev/null or /dev/full");
    // The descriptor each standard stream gets in the child, or -1 for none.
    // All of them are above 2 here, so no dup2 below undoes another.
    auto source = [&](Stream stream, int pipe_end) {
        switch (stream) {
        case Stream::Null:
            return null;
        case Stream::Pipe:
            return pipe_end;
        case Stream::ToStdout:
            return out[1];
        case Stream::Closed:
            return -1;
        case Stream::Full:
            return full;
        case Stream::NoReader:
            return no_reader[1];
        case Stream::Stalled:
            return stalled[1];
        case Stream::SizeLimit:
            return limited_fd_;
        }
        return -1;
    };
    const int sources[3] = {source(stdio.in, null), source(stdio.out, out[1]),
                            source(stdio.err, err[1])};
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the test may have threads.
        // A program that a test ends by SIGQUIT leaves no core file.
        signal(SIGPIPE, SIG_DFL);
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (limited && setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
            _exit(126);
        // dup2() makes copies without close-on-exec, so these three outlive execve() while their
        // sources do not. A failure ends the child with 126.
        for (int fd = 0; fd < 3; fd++) {
            if (sources[fd] < 0)
                close(fd);
            else if (dup2(sources[fd], fd) < 0)
                _exit(126);
        }
        // Drops what this process inherited or opened without close-on-exec, so the program starts
        // with its three streams and its first open() gets a predictable number.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // No search along PATH is made, so the first word has to be a path.
        execve(args[0], args.data(), envp.data());
        // Reached when execve() fails. 127 is what a shell reports for a command it cannot find,
        // and _exit() leaves the copied test's buffers unflushed.
        _exit(127);
    }
    // While the parent held a writing end, the reading end would never come to its end, and
    // finish() would wait until its deadline.
    close(out[1]);
    close(err[1]);
    close(no_reader[1]);
    if (stalled[1] >= 0)
        close(stalled[1]);
    close(null);
    if (full >= 0)
        close(full);
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Ends of pipes that the child was not given are dropped.
    if (stdio.out != Stream::Pipe && stdio.err != Stream::ToStdout) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (stdio.err != Stream::Pipe) {
        close(err_fd_);
        err_fd_ = -1;
    }
    // This sets the flag on the reading end alone. The program's end is a separate open
    // description and still blocks as usual.
    if (out_fd_ >= 0)
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    if (err_fd_ >= 0)
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// SIGKILL cannot be caught, so the blocking reap() that follows comes to an end and leaves no
// zombie.
Process::~Process()
{
    if (!exited_) {
        kill(pid_, SIGKILL);
        reap(0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
    if (stalled_fd_ >= 0)
        close(stalled_fd_);
    if (limited_fd_ >= 0)
        close(limited_fd_);
}

// Collects the child's end once: with OPTIONS 0 it waits, with WNOHANG it just looks. After a
// successful wait the pid may belong to another process, so EXITED_ guards against a second one.
void Process::reap(int options)
{
    if (exited_)
        return;
    int status = 0;
    if (waitpid(pid_, &status, options) == pid_) {
        exited_ = true;
        // The time at which the end was noticed, which may be a little after the program ended.
        end_ = Clock::now();
        // Exit codes and signals share one number: signals start at killed_by(0), above the codes,
        // which ended() uses to tell them apart.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : killed_by(WTERMSIG(status));
    }
}

// The one place that takes in output while the program runs. It waits up to TIMEOUT_MS for either
// pipe, reads each ready one once, then looks whether the child has ended.
void Process::pump(int timeout_ms)
{
    pollfd pfds[2];
    std::string *sinks[2];
    int *fds[2];
    nfds_t n = 0;
    for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
        if (*fd >= 0) {
            pfds[n] = {*fd, POLLIN, 0};
            sinks[n] = sink;
            // Pointers to the members are kept, so that a stream which ends below can be marked
            // closed with -1.
            fds[n++] = fd;
        }
    }
    if (n == 0) {
        // With no pipe to wake it, it sleeps 10 ms at most, so that an exit is noticed soon.
        std::this_thread::sleep_for(milliseconds(timeout_ms < 10 ? timeout_ms : 10));
    } else if (poll(pfds, n, timeout_ms) > 0) {
        for (nfds_t i = 0; i < n; i++) {
            // A hangup sets revents as well. The reads then give what is left in the pipe, and 0
            // after that.
            if (pfds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(*fds[i], buf, sizeof(buf));
            if (got > 0) {
                // Output is appended and never removed, so later waits and finish() see all of it.
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EAGAIN) {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    reap(WNOHANG);
}

bool Process::wait_output(std::string_view text, milliseconds timeout)
{
    return wait_for(out_, text, timeout);
}

bool Process::wait_error(std::string_view text, milliseconds timeout)
{
    return wait_for(err_, text, timeout);
}

// Searches the stream from its start, so text that came before the call counts too. It gives up
// before the timeout once the child has ended and both pipes are closed, as nothing more can come.
bool Process::wait_for(const std::string &stream, std::string_view text, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || (exited_ && out_fd_ < 0 && err_fd_ < 0))
            return false;
        pump(std::min(ms_left(deadline), 20));
    }
    return true;
}

bool Process::running()
{
    // Without this the answer would be as old as the last call that pumped.
    pump(0);
    return !exited_;
}

// Text to append to a failure message. It reports what has been reaped so far and does not look
// for a newer end.
std::string Process::ended() const
{
    if (!exited_)
        return "";
    if (status_ < killed_by(0))
        return " (it exited with " + std::to_string(status_) + ")";
    int signal = status_ - killed_by(0);
    return " (it died of signal " + std::to_string(signal) + ", " + strsignal(signal) + ")";
}

// Lets time pass while still emptying the pipes, so that the program does not stall on a full one.
// It returns early if the program ends.
void Process::watch(milliseconds duration)
{
    auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline && !exited_)
        pump(std::min(ms_left(deadline), 20));
}

// Fills the program's own standard output pipe until ROOM bytes are free. It counts from the
// pipe's whole size, so the pipe should be empty when this is called.
void Process::stdout_fill(char filler, size_t room)
{
    // A descriptor of the pipe of its own, so that its O_NONBLOCK is not
    // the program's.
    std::string end = "/proc/" + std::to_string(pid_) + "/fd/1";
    int fd = open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int size = fd >= 0 ? fcntl(fd, F_GETPIPE_SZ) : -1;
    // The cast is reached only for a size of 0 or more. A standard output that is no pipe fails
    // here, since it has no pipe size.
    if (size < 0 || static_cast<size_t>(size) < room)
        fail("the pipe of " + end);
    // Whole pages first, then the rest of the last: the room stays in it.
    const std::string page(4096, filler);
    // With a pipe of 65536 bytes and a ROOM of 100, 65436 go in: 15 pages make 61440, then 3996
    // more, which leaves 100 bytes of the last page.
    for (size_t left = static_cast<size_t>(size) - room; left > 0;) {
        ssize_t put = write(fd, page.data(), std::min(left, page.size()));
        if (put <= 0)
            break;
        left -= static_cast<size_t>(put);
    }
    close(fd);
}

// The kernel function in which the program sleeps, or "" while it is not sleeping; /proc then
// shows "0".
std::string Process::waits_in() const
{
    std::string where = file_read("/proc/" + std::to_string(pid_) + "/wchan");
    return where == "0" ? "" : where;
}

double Process::cpu_seconds() const
{
    // Fields 14 and 15 of /proc/PID/stat, after the command name in
    // parentheses: user and system time in clock ticks.
    std::string stat = file_read("/proc/" + std::to_string(pid_) + "/stat");
    // The last ')' is the right one, because a command name may hold parentheses and spaces
    // itself.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    // Skipping ") " makes the first word field 3, hence the loop's start. At 100 ticks a second,
    // 120 of user time and 30 of system time give 1.5.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i >= 14)
            ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for the end of the program and of both pipes, for a child of its own may still be writing
// after it exits. At the deadline the program is killed, and what was read until then is returned.
Result Process::finish(milliseconds timeout)
{
    Result result;
    auto deadline = Clock::now() + timeout;
    while (!exited_ || out_fd_ >= 0 || err_fd_ >= 0) {
        if (Clock::now() >= deadline) {
            // Not a time-out if the program itself has ended and just a pipe is still held open by
            // someone else.
            result.timed_out = !exited_;
            if (!exited_) {
                kill(pid_, SIGKILL);
                reap(0);
            }
            break;
        }
        pump(std::min(ms_left(deadline), 20));
    }
    if (limited_fd_ >= 0) {
        // What the program wrote, after the hole.
        std::string fitted(limited_room_, '\0');
        // The hole fills the file up to the limit less the room, and O_APPEND put the program's
        // bytes right behind it. GOT is how many there are, so the unused part of FITTED is not
        // appended.
        ssize_t got = pread(limited_fd_, fitted.data(), fitted.size(),
                            static_cast<off_t>(kFileSizeLimit - limited_room_));
        limited_sink_->append(fitted, 0, got > 0 ? static_cast<size_t>(got) : 0);
        close(limited_fd_);
        // A second finish() must not append the same bytes again.
        limited_fd_ = -1;
    }
    result.status = status_;
    result.out = out_;
    result.err = err_;
    result.seconds = std::chrono::duration<double>(end_ - start_).count();
    return result;
}

// The thread runs from here on, so the members that run() uses must be declared before thread_ in
// the class, to be initialised first.
Relay::Relay(int from, int to) : thread_([this, from, to] { run(from, to); })
{
}

Relay::~Relay()
{
    stop();
}

// Joins the thread before carried_ is read, so the two never touch it at once. It may be called
// again: the destructor does so after a case has.
std::string Relay::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    return carried_;
}

void Relay::run(int from, int to)
{
    while (!stopping_) {
        pollfd pfd = {from, POLLIN, 0};
        // The 20 ms bound how long stop() waits for a silent line before the flag is seen.
        if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
            continue;
        char buf[64];
        ssize_t n = read(from, buf, sizeof(buf));
        // An error here may pass, as a pty master gives one while no one has the slave open, so
        // the loop tries again.
        if (n <= 0)
            continue;
        // Recorded before it is passed on, so carried_ shows what was sent even if the far end no
        // longer takes it.
        carried_.append(buf, static_cast<size_t>(n));
        // A write may take part of the bytes, so it goes on from where the last one stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                return;
            done += w;
        }
    }
}

// Finds each printed count by its label; stoi() stops at the first character that is no digit, so
// "[17]" gives 17. A label with no number after it throws.
std::vector<int> read_counts(const std::string &out)
{
    const std::string label = "read len    [";
    std::vector<int> counts;
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1))
        counts.push_back(std::stoi(out.substr(at + label.size())));
    return counts;
}

int read_total(const std::string &out)
{
    std::vector<int> counts = read_counts(out);
    return std::accumulate(counts.begin(), counts.end(), 0);
}

// Runs the pair over two ptys joined by a relay. The relay is declared after the ptys and so is
// destroyed first, which ends its thread before the descriptors it uses are closed.
void check_exchange(const std::string &sender_bin, const std::string &sender_port,
                    const std::string &receiver_bin, const std::string &receiver_port,
                    const Command &command)
{
    auto run = [&](const std::string &bin) {
        return command ? command(bin) : std::vector<std::string>{bin};
    };
    Pty sender_line;
    Pty receiver_line;
    PortNode sender_node = PortNode::link(sender_port, sender_line.slave_path());
    PortNode receiver_node = PortNode::link(receiver_port, receiver_line.slave_path());
    Relay relay(sender_line.master(), receiver_line.master());

    // The receiver goes first and waits; then the sender runs.
    Process receiver(run(receiver_bin));
    // Seeing the header means that the receiver has its port open before a byte is sent. A failed
    // ASSERT leaves this function and not the case that called it.
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out() << receiver.err();
    Process sender(run(sender_bin));
    Result sent = sender.finish();
    Result received = receiver.finish();

    EXPECT_EQ(relay.stop(), "12345678901234567");
    expect_record_carried(sent, received);
}

void expect_record_carried(const Result &sent, const Result &received)
{
    using ::testing::EndsWith;
    using ::testing::StartsWith;
    // 3, 10 and 4 are the lengths of "123", "4567890123" and "4567", the 17 bytes of the record.
    EXPECT_EQ(sent.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(received.err, "");
    EXPECT_EQ(received.status, 0);
    // Just the start and the end are compared, since the lines between depend on how many reads
    // the record took.
    EXPECT_THAT(received.out, StartsWith(receiver_header(kPortFd)));
    EXPECT_THAT(received.out, EndsWith(key_lines("123", "4567890123", "4567")));
    // However the reads split the record, their counts add up to 17.
    EXPECT_EQ(read_total(received.out), 17) << received.out;
}

std::string read_fail_line(const std::string &why)
{
    return expected_line("read_fail", {{"why", why}});
}

std::string damage_line(const std::string &port, const std::string &what)
{
    return expected_line("damage", {{"port", port}, {"what", what}});
}

// What either program prints when it gets no port. The sender reports -1 for the descriptor and
// each write; the receiver goes on to a read that fails, so its error line follows WHY.
void expect_turned_away(const std::string &program, const Result &r, const std::string &why)
{
    if (program == "sender") {
        EXPECT_EQ(r.out, sender_report(1, -1, -1, -1, -1));
        EXPECT_EQ(r.err, why);
    } else {
        EXPECT_EQ(r.out, receiver_header(-1) + key_lines("", "", ""));
        EXPECT_EQ(r.err, why + read_fail_line("Bad file descriptor"));
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
}

// Waits for the text SAID before the record is sent, which shows that the receiver speaks up while
// it waits and not after the data.
void expect_record_taken(Pty &pty, Process &receiver, const std::string &said)
{
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out() << receiver.err();
    if (!said.empty()) {
        EXPECT_TRUE(receiver.wait_error(said, milliseconds(5000))) << receiver.err();
    }
    pty.send("12345678901234567");
    Result r = receiver.finish();
    // Exact, whatever the split of its reads.
    std::string reads;
    // The expected read lines are built from the counts the program printed, so the comparison
    // holds for any split. It cannot show a wrong count, which is why the total is checked as
    // well.
    for (int count : read_counts(r.out))
        reads += read_line(count);
    EXPECT_EQ(r.out, receiver_header(kPortFd) + reads + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(read_total(r.out), 17) << r.out;
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(r.status, 0);
}

std::string pyserial_missing()
{
    return shell_succeeds(std::string(kPython) + " -c 'import serial'")
               ? ""
               : std::string("python3-serial not installed for ") + kPython;
}

std::string no_port_line(const std::string &program, const std::string &port)
{
    return expected_line("no_port", {{"program", program}, {"port", port}});
}

// The receiver's two streams in the order in which they reach one shared log: the error about the
// port comes before the header, and the failed read before the keys.
std::string no_port_log(const std::string &port)
{
    return no_port_line("receiver", port) + receiver_header(-1) +
           read_fail_line("Bad file descriptor") + key_lines("", "", "");
}

std::string extra_missing(const std::string &extra)
{
    return POSIX_ONLY_BUILD ? "this build has nothing beyond POSIX and flock(): no " + extra : "";
}

// The text as the program's C library words it, which may not be the library this test runs with;
// strerror() here knows the test's own.
std::string error_text(int err)
{
    if (std::string(C_LIBRARY_OF_TARGET) == "musl" && err == EBUSY)
        return "Resource busy";
    return std::strerror(err);
}

// A build with nothing beyond POSIX gives the pid alone, so COMMAND is then ignored.
std::string holder_named(long pid, const std::string &command)
{
    if (POSIX_ONLY_BUILD)
        return expected_line("holder_without_command", {{"pid", std::to_string(pid)}});
    return expected_line("holder", {{"pid", std::to_string(pid)}, {"command", command}});
}

std::string flock_held_line(const std::string &program, const std::string &port, long pid,
                            const std::string &command)
{
    if (POSIX_ONLY_BUILD)
        return expected_line("flock_held_unnamed", {{"program", program}, {"port", port}});
    return expected_line(
        "flock_held",
        {{"program", program}, {"port", port}, {"holder", holder_named(pid, command)}});
}

// The pid as four raw bytes in the order of the target, which may differ from the host's under an
// emulator. Pid 4660, 0x1234, gives 34 12 00 00 in little-endian order and 00 00 12 34 in
// big-endian.
std::string binary_pid(pid_t pid)
{
    const auto value = static_cast<uint32_t>(pid);
    const bool big = std::string(BYTE_ORDER_OF_TARGET) == "BIG_ENDIAN";
    std::string bytes;
    for (int i = 0; i < 4; i++)
        bytes += static_cast<char>((value >> (big ? 24 - 8 * i : 8 * i)) & 0xff);
    return bytes;
}

// An id without an entry in the user database is shown as its number.
std::string user_name(uid_t uid)
{
    const passwd *user = getpwuid(uid);
    return user != nullptr ? user->pw_name : std::to_string(uid);
}

std::string lock_held_line(const std::string &program, const std::string &port, long pid,
                           const std::string &command, const std::string &lock,
                           const std::string &owner)
{
    return expected_line("lock_held", {{"program", program},
                                       {"port", port},
                                       {"holder", holder_named(pid, command)},
                                       {"lock", lock},
                                       {"owner", owner}});
}

std::string lock_held_unnamed_line(const std::string &program, const std::string &port,
                                   const std::string &lock, const std::string &why,
                                   const std::string &owner)
{
    return expected_line(
        "lock_held_unnamed",
        {{"program", program}, {"port", port}, {"lock", lock}, {"owner", owner}, {"why", why}});
}

// Holders are joined with ", " in the order given, which must therefore be the order the program
// prints. The closing risk differs by program, so its template is picked by PROGRAM's name.
std::string sharers_line(const std::string &program, const std::string &port,
                         const std::vector<std::pair<pid_t, std::string>> &holders)
{
    std::string named;
    for (const auto &[pid, command] : holders)
        named += (named.empty() ? "" : ", ") +
                 expected_line("holder", {{"pid", std::to_string(pid)}, {"command", command}});
    return expected_line("sharers", {{"program", program},
                                     {"port", port},
                                     {"holders", named},
                                     {"risk", expected_line("sharers_risk_" + program)}});
}

// CAUSE is the name of a template and not the text itself. With 0 unsent a separate template is
// used; 1 takes "byte" and other counts "bytes".
std::string stalled_line(const std::string &port, int unsent, const std::string &cause)
{
    if (unsent == 0)
        return expected_line("stalled_in_uart",
                             {{"port", port}, {"cause", expected_line(cause, {{"port", port}})}});
    return expected_line("stalled", {{"port", port},
                                     {"unsent", std::to_string(unsent)},
                                     {"bytes", unsent == 1 ? "byte" : "bytes"},
                                     {"cause", expected_line(cause, {{"port", port}})}});
}

// The link needs the pty's path and the holder opens the link, so the class must declare pty_,
// node_ and holder_ in that order.
SharedPort::SharedPort(const std::string &port)
    : node_(PortNode::link(port, pty_.slave_path())), holder_(port)
{
}

void expect_sender_names_its_holder()
{
    SharedPort shared(SENDER_PORT);
    ASSERT_TRUE(shared.holder().ready());
    Result r = Process({SENDER_BIN}).finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, sender_report(1, kPortFd, 3, 10, 4));
    EXPECT_EQ(r.err, sharers_line("sender", SENDER_PORT, {{shared.holder().pid(), "sleep"}}));
    EXPECT_EQ(r.status, 0);
    // The holder sleeps for 30 seconds, so this bound shows that the sender did not wait for it to
    // let go.
    EXPECT_LT(r.seconds, 1.5);
    // The record is read after the sender has ended: the pty keeps it, as the harness still holds
    // the slave open.
    EXPECT_EQ(drain(shared.pty().master(), milliseconds(200)), "12345678901234567");
}

// Forks a child that runs SERVE, and waits for its one answer through a pipe: a positive number
// when it serves, or the reason it cannot. The caller must end and reap the child whenever one was
// started, even if WHY is set.
ForkedServer fork_server(const std::function<void(int ready)> &serve, const std::string &who)
{
    ForkedServer server;
    int ready[2];
    // Close-on-exec: the programs that the case starts later inherit none.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        server.why = std::string("pipe: ") + std::strerror(errno);
        return server;
    }
    server.child = fork();
    if (server.child < 0) {
        server.why = std::string("fork: ") + std::strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return server;
    }
    if (server.child == 0) {
        close(ready[0]);
        serve(ready[1]);
        // Should SERVE return, the child ends here, so a second copy of the test never runs on.
        _exit(1);
    }
    // With this end closed in the parent, a child that dies without a word ends the pipe, and
    // poll() returns at once instead of at the timeout.
    close(ready[1]);
    // Bounded, as every wait: a child that neither answers nor ends is
    // one that cannot serve, and its caller ends it.
    pollfd answered = {ready[0], POLLIN, 0};
    if (poll(&answered, 1, static_cast<int>(kTimeout.count())) != 1) {
        close(ready[0]);
        server.why = who + " did not answer";
        return server;
    }
    char answer[256] = "";
    // A single read, so the child must answer in one write of at most 255 bytes; the last place is
    // for the terminator.
    ssize_t length = read(ready[0], answer, sizeof(answer) - 1);
    close(ready[0]);
    answer[length > 0 ? length : 0] = '\0';
    // "4711" becomes the number, with no reason. Text that does not start with a number gives 0
    // and is taken as the reason, so a reason must not begin with a digit.
    server.number = std::atoi(answer);
    server.why = server.number > 0 ? "" : length > 0 ? answer : who + " said nothing";
    return server;
}

// For use within SERVE, in the child: the text reaches the parent as its reason, and _exit() skips
// the test's own clean-up.
void server_fails(int ready, const std::string &why)
{
    (void)!write(ready, why.data(), why.size());
    _exit(1);
}

void check_cat_named(Pty &pty, const std::string &port, Process &cat, Process &receiver)
{
    const std::string record = "12345678901234567";
    // The name shows that cat has replaced the forked copy of the test, and the open file that it
    // is on this line.
    ASSERT_TRUE(eventually([&] {
        return command_name(cat.pid()) == "cat" && process_has_open(cat.pid(), pty.slave_path());
    }));
    ASSERT_TRUE(receiver.wait_output(receiver_header(kPortFd))) << receiver.out();
    // Stopped, the receiver cannot race cat for the bytes: cat takes them
    // all, as one that reads first does.
    kill(receiver.pid(), SIGSTOP);
    // kill() returns before the stop has taken effect, so the state letter after the command name
    // is awaited: "T" is a stopped process.
    ASSERT_TRUE(eventually([&] {
        std::string stat = file_read("/proc/" + std::to_string(receiver.pid()) + "/stat");
        size_t end = stat.rfind(')');
        return end != std::string::npos && stat.compare(end, 3, ") T") == 0;
    }));
    pty.send(record);
    EXPECT_TRUE(cat.wait_output(record)) << cat.out();
    kill(receiver.pid(), SIGCONT);
    const std::string named = sharers_line("receiver", port, {{cat.pid(), "cat"}});
    EXPECT_TRUE(receiver.wait_error(named, milliseconds(5000))) << receiver.err();

    kill(cat.pid(), SIGTERM);
    // Waits until cat is gone before the second record is sent, else cat could take part of it.
    cat.finish();
    pty.send(record);
    Result r = receiver.finish();
    // The first record went to cat whole, so the receiver shows the second alone, in one read of
    // 17.
    EXPECT_EQ(r.out,
              receiver_header(kPortFd) + read_line(17) + key_lines("123", "4567890123", "4567"));
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(r.status, 0);
}

// The part after the last slash: "/dev/pts/7" gives "7".
std::string pty_name(const Pty &pty)
{
    const std::string &device = pty.slave_path();
    return device.substr(device.rfind('/') + 1);
}

// The lock's name is made from the device behind a port and not from the link that leads to it:
// pty 7 gives "LCK..7".
std::string pty_lock_file(const Pty &pty)
{
    return std::string(TEST_LOCK_FOLDER) + "/LCK.." + pty_name(pty);
}

std::string receiver_header(int fd)
{
    return expected_line("receiver_header", {{"fd", std::to_string(fd)}});
}

std::string read_line(int len)
{
    return expected_line("read_line", {{"len", std::to_string(len)}});
}

std::string key_lines(std::string_view key1, std::string_view key2, std::string_view key3)
{
    std::string out;
    for (auto key : {key1, key2, key3})
        out += expected_line("key_line", {{"key", std::string(key)}});
    return out;
}

// The opening lines and then one for each of the three writes; a descriptor or length of -1 stands
// for a call that failed.
std::string sender_report(int argc, int fd, int len1, int len2, int len3)
{
    std::string out = expected_line("sender_report",
                                    {{"argc", std::to_string(argc)}, {"fd", std::to_string(fd)}});
    for (int len : {len1, len2, len3})
        out += expected_line("write_line", {{"len", std::to_string(len)}});
    return out;
}

// Finds a real-time signal for which the process has a handler, from the mask in /proc; 0 if there
// is none or the process is gone.
int first_realtime_signal_caught(pid_t pid)
{
    const std::string status = file_read("/proc/" + std::to_string(pid) + "/status");
    // The newline in front ties the name to the start of a line.
    const std::string field = "\nSigCgt:\t";
    const auto at = status.find(field);
    if (at == std::string::npos)
        return 0;
    // The mask is in hex, with signal N at bit N - 1: a handler for signal 34 alone shows as
    // 200000000.
    const unsigned long long caught = std::stoull(status.substr(at + field.size()), nullptr, 16);
    // From this C library's first: glibc before 2.34 catches 32 and 33
    // for its own threads wherever librt brings libpthread in, and no C
    // library's programs keep fewer than this one.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
        if ((caught >> (signal - 1)) & 1)
            return signal;
    return 0;
}

} // namespace harness
