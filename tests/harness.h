// Test support: pseudo-terminals that stand in for serial ports, the port
// paths compiled into the test builds, and the programs run as processes.
#pragma once

// The build's programs, ports and emulator, as its settings give them; the
// cases name them as the build does.
#define BUILD_DIR (::harness::setting("BUILD_DIR"))
#define PROGRAM_EMULATOR (::harness::setting("PROGRAM_EMULATOR"))
#define PORT_DIR (::harness::setting("PORT_DIR"))
#define TEST_LOCK_FOLDER (::harness::setting("TEST_LOCK_FOLDER"))
#define SENDER_PORT (::harness::setting("SENDER_PORT"))
#define RECEIVER_PORT (::harness::setting("RECEIVER_PORT"))
#define SENDER_BIN (::harness::setting("SENDER_BIN"))
#define RECEIVER_BIN (::harness::setting("RECEIVER_BIN"))
#define SENDER_DEFAULT_BIN (::harness::setting("SENDER_DEFAULT_BIN"))
#define RECEIVER_DEFAULT_BIN (::harness::setting("RECEIVER_DEFAULT_BIN"))
#define RECEIVER_BY_ID_PORT (::harness::setting("RECEIVER_BY_ID_PORT"))
#define RECEIVER_BY_ID_BIN (::harness::setting("RECEIVER_BY_ID_BIN"))
#define SENDER_SOCAT_PORT (::harness::setting("SENDER_SOCAT_PORT"))
#define RECEIVER_SOCAT_PORT (::harness::setting("RECEIVER_SOCAT_PORT"))
#define SENDER_SOCAT_BIN (::harness::setting("SENDER_SOCAT_BIN"))
#define RECEIVER_SOCAT_BIN (::harness::setting("RECEIVER_SOCAT_BIN"))
#define PYSERIAL_PEER (::harness::setting("PYSERIAL_PEER"))
// The virtual machines' suites (vm/).
#define VM_SUITES (::harness::setting("VM_SUITES"))
// Empty where the build made no such shim, or where memcheck can run. A
// shim is what LD_PRELOAD takes: in a sanitized build, the sanitizer's
// runtime and then the shim.
#define ICOUNT_SHIM (::harness::setting("ICOUNT_SHIM"))
#define JUDGE_DELAY_SHIM (::harness::setting("JUDGE_DELAY_SHIM"))
#define LOOK_DELAY_SHIM (::harness::setting("LOOK_DELAY_SHIM"))
#define FAULT_SHIM (::harness::setting("FAULT_SHIM"))
#define MEMCHECK_UNAVAILABLE (::harness::setting("MEMCHECK_UNAVAILABLE"))
// 1 where the programs have nothing beyond POSIX and flock().
#define POSIX_ONLY_BUILD (*::harness::setting("POSIX_ONLY") == '1')
// 1 where the C library's timer_create keeps its timer on the heap.
#define TIMER_ON_HEAP (*::harness::setting("TIMER_ON_HEAP") == '1')
// BIG_ENDIAN or LITTLE_ENDIAN: how the programs store a number.
#define BYTE_ORDER_OF_TARGET (::harness::setting("BYTE_ORDER"))
// glibc or musl: whose words the programs' error texts are.
#define C_LIBRARY_OF_TARGET (::harness::setting("C_LIBRARY"))

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness
{

// What the build under test gave its cases, from the file of settings that
// HARNESS_SETTINGS names: "" for a setting it left empty, or when no file
// is named (a listing of the cases needs none; a case run without one
// fails at its start).
const char *setting(const char *key);

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait is bounded, so a program blocked in a read fails its test
// instead of hanging the run.
constexpr milliseconds kTimeout{10000};

// A pseudo-terminal whose slave end is raw with echo off, as an operator
// prepares a port with `stty raw -echo`. The test plays the far end of the
// line from the master.
class Pty
{
  public:
    // Raw: as prepared for a run. Fresh: as the kernel makes a terminal, in
    // canonical mode with echo on, like a port nobody has set up.
    enum class Mode { Raw, Fresh };
    explicit Pty(Mode mode = Mode::Raw);
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const
    {
        return master_;
    }
    int slave() const
    {
        return slave_;
    }
    const std::string &slave_path() const
    {
        return slave_path_;
    }
    // Writes all of BYTES onto the line from the far end.
    void send(std::string_view bytes);
    void close_master();
    void close_slave();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// Opens the FIFO at PATH for writing once a reader has it open; -1 if none
// does within kTimeout.
int fifo_open_writer(const std::string &path);

// True when something stands at PATH (a link is not followed).
bool path_exists(const std::string &path);

// The whole contents of the file at PATH ("" if it cannot be read).
std::string file_read(const std::string &path);

// A new empty folder STEM-XXXXXX among the case's ports, whose tmpfs
// takes it with the case's end however the case ends; "" if not made.
std::string case_folder(const std::string &stem);

// True when the shell command COMMAND succeeds; its output is dropped.
bool shell_succeeds(const std::string &command);

// True when the command NAME is on PATH.
bool tool_installed(const std::string &name);

// What FD delivers until it ends, fails, or stays silent for QUIET.
std::string drain(int fd, milliseconds quiet);

// True once HOLDS does, within TIMEOUT.
bool eventually(const std::function<bool()> &holds, milliseconds timeout = kTimeout);

// Makes this process a new mount namespace, as root, or else as root of a
// new user namespace: "", or why it cannot.
std::string mount_namespace_enter();

// True when the process PID has the file at PATH open.
bool process_has_open(pid_t pid, const std::string &path);

// The command name of the process PID, as the kernel keeps it.
std::string command_name(pid_t pid);

// The first realtime signal of the C library of the process PID, its
// SIGRTMIN: the lowest one above 31 that it catches (SigCgt in its
// status), for the programs catch every signal that would end them. A C
// library keeps the first few for itself, glibc two and musl three, so
// this machine's SIGRTMIN is not always the programs'. 0 where none is.
int first_realtime_signal_caught(pid_t pid);

// Whatever stands at a compiled-in port path for the life of the object: a
// link to a pty, a FIFO, a directory, a file, or nothing at all.
class PortNode
{
  public:
    static PortNode none(const std::string &path);
    static PortNode link(const std::string &path, const std::string &target);
    static PortNode fifo(const std::string &path);
    static PortNode directory(const std::string &path);
    static PortNode file(const std::string &path, std::string_view contents);
    PortNode(PortNode &&other) noexcept;
    PortNode(const PortNode &) = delete;
    PortNode &operator=(const PortNode &) = delete;
    ~PortNode();

  private:
    explicit PortNode(const std::string &path);
    std::string path_;
};

// The status of a program that signal SIGNAL ended: past every exit code,
// so that a program that exits 128 + SIGNAL in its place is told apart, as
// a shell, systemd and a core dump tell them apart.
constexpr int killed_by(int signal)
{
    return 256 + signal;
}

struct Result {
    int status = -1; // exit code, or killed_by(signal)
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0; // from start to exit
};

// The command that runs BIN. A program built in this tree runs through the
// target's emulator in a cross build; any other program runs as it is.
std::vector<std::string> program_command(const std::string &bin);

// Why a program cannot be run in a pid namespace of its own here, or "".
std::string pid_namespace_unavailable();

// Skips the case where no pid namespace can be made.
#define SKIP_WITHOUT_PID_NAMESPACE()                                                               \
    do {                                                                                           \
        if (std::string why_ = ::harness::pid_namespace_unavailable(); !why_.empty())              \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

// The command that runs BIN as the first process of a new pid namespace,
// with a /proc of its own where OWN_PROC, else the host's. unshare ends it
// if it dies itself (a case's timeout kills unshare), and exits with its
// status, or dies by the signal that ended it.
std::vector<std::string> first_in_pid_namespace(const std::string &bin, bool own_proc);

// What a program's standard stream is connected to.
enum class Stream {
    Null,     // /dev/null
    Pipe,     // a pipe to the test, which collects what comes
    ToStdout, // stderr only: the same pipe as stdout, one log
    Closed,   // no descriptor at all
    Full,     // /dev/full: every write fails with ENOSPC
    NoReader, // a pipe nobody reads: a write raises SIGPIPE
    Stalled,  // a pipe already full, that the test holds and never reads
    // A file at the program's file size limit (RLIMIT_FSIZE, that of no
    // other file: kFileSizeLimit) but for Stdio::room bytes: a write past it
    // fails with EFBIG and raises SIGXFSZ. What fitted is in out(), or in
    // err() for stderr alone, once the program has ended; both streams so
    // share one file, as `>FILE 2>&1`.
    SizeLimit,
};

constexpr size_t kFileSizeLimit = 1 << 20;

struct Stdio {
    Stream in = Stream::Null;
    Stream out = Stream::Pipe;
    Stream err = Stream::Pipe;
    size_t room = 0; // of a SizeLimit stream
};

// Variables that one program gets beside the test's own environment, each
// NAME and VALUE; the test's environment stays as it was.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A program run, as program_command() says, with its standard streams as STDIO says (by default
// stdin on /dev/null, stdout and stderr on pipes), the test's environment and ENVIRONMENT,
// SIGPIPE at its default action, and no other descriptor inherited.
class Process
{
  public:
    Process(const std::vector<std::string> &argv, const Stdio &stdio,
            const Environment &environment = {});
    Process(const std::vector<std::string> &argv, const Environment &environment);
    explicit Process(const std::vector<std::string> &argv, bool merge_stderr = false);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // True once stdout holds TEXT; false if it did not within TIMEOUT.
    bool wait_output(std::string_view text, milliseconds timeout = kTimeout);
    // The same for stderr.
    bool wait_error(std::string_view text, milliseconds timeout = kTimeout);
    bool running();
    // How the program ended, for a failure's message: " (it died of
    // signal 4, Illegal instruction)", " (it exited with 1)", or "" while
    // it runs.
    std::string ended() const;
    // Collects output for DURATION while the program runs.
    void watch(milliseconds duration);
    // CPU time used so far, user and system, from the kernel's accounting.
    double cpu_seconds() const;
    // Fills the pipe of the program's stdout, emptied by the last wait for
    // output, but for ROOM bytes, and reads it only at the next wait: a
    // line that does not fit in ROOM waits until then. The filling is
    // FILLER bytes, which out() then holds too.
    void stdout_fill(char filler, size_t room);
    // Where in the kernel the program waits ("anon_pipe_write"), or "" when it
    // runs or has ended.
    std::string waits_in() const;
    // Waits for the exit and all output; kills the program after TIMEOUT.
    Result finish(milliseconds timeout = kTimeout);
    const std::string &out() const
    {
        return out_;
    }
    const std::string &err() const
    {
        return err_;
    }
    pid_t pid() const
    {
        return pid_;
    }

  private:
    bool wait_for(const std::string &stream, std::string_view text, milliseconds timeout);
    void pump(int timeout_ms);
    void reap(int options);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int stalled_fd_ = -1; // the read end of a Stalled stream
    int limited_fd_ = -1; // the file of a SizeLimit stream
    std::string *limited_sink_ = nullptr;
    size_t limited_room_ = 0;
    bool exited_ = false;
    int status_ = -1;
    std::string out_;
    std::string err_;
    Clock::time_point start_;
    Clock::time_point end_;
};

// A process that holds PORT open, and reads and writes nothing: a shell
// that opens it and then becomes sleep. Ready once it is sleep.
class Holder
{
  public:
    explicit Holder(const std::string &port);
    // Without a port: a live process that holds nothing, as the owner of
    // a lock file that no flock backs.
    Holder();
    bool ready() const
    {
        return ready_;
    }
    pid_t pid() const
    {
        return process_.pid();
    }

  private:
    Process process_;
    bool ready_ = false;
};

// A pty linked at PORT for the life of the object, which a Holder has
// open too: a program that takes no lock, for the programs' look to name.
class SharedPort
{
  public:
    explicit SharedPort(const std::string &port);
    Pty &pty()
    {
        return pty_;
    }
    const Holder &holder() const
    {
        return holder_;
    }

  private:
    Pty pty_;
    PortNode node_;
    Holder holder_;
};

// Checks, with gtest expectations, that the sender, on its port shared as
// SharedPort shares it, names the holder, keeps its one-second hold, and
// sends the record.
void expect_sender_names_its_holder();

// A child that serves something for a case (in a namespace of its own),
// forked to run SERVE with the write end of a pipe. Once ready, SERVE
// writes there a positive number for the case (a pid, a descriptor), or
// else why it cannot, and never returns. CHILD is -1 where the fork
// failed; WHY is "" once the child is ready, and names the child as WHO
// where it said nothing.
struct ForkedServer {
    pid_t child = -1;
    int number = 0;
    std::string why;
};
ForkedServer fork_server(const std::function<void(int ready)> &serve, const std::string &who);

// In a child of fork_server(): says WHY on READY, and exits.
[[noreturn]] void server_fails(int ready, const std::string &why);

// Copies what one line carries onto another, from pty master to pty master,
// and keeps a copy, until stopped: a null-modem between two ptys.
class Relay
{
  public:
    Relay(int from, int to);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    // Stops the copying and returns all that was carried.
    std::string stop();

  private:
    void run(int from, int to);

    std::atomic<bool> stopping_{false};
    std::string carried_;
    std::thread thread_;
};

// The line NAME of the templates in expected_lines.txt, which the virtual
// machines' suites read too, with each {FIELD} in it filled from FIELDS.
// Throws, failing the case, for a NAME not there or a FIELD not given.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string expected_line(const std::string &name, const Fields &fields = {});

// The lines the programs print, for building expected output.
std::string receiver_header(int fd);
std::string read_line(int len);
std::string key_lines(std::string_view key1, std::string_view key2, std::string_view key3);
std::string sender_report(int argc, int fd, int len1, int len2, int len3);

// The receiver's line for a read that failed, or found the end, for WHY.
std::string read_fail_line(const std::string &why);

// The receiver's line that the driver counted WHAT, damage, on PORT while
// the record came.
std::string damage_line(const std::string &port, const std::string &what);

// The stderr line of PROGRAM whose PORT is not there.
std::string no_port_line(const std::string &program, const std::string &port);

// The one log (stderr on stdout) of a receiver whose PORT is not there:
// each line in the order it was printed.
std::string no_port_log(const std::string &port);

// Why a case cannot run on this build, which left out EXTRA (/proc, or a
// terminal request such as TIOCGICOUNT), or "" where it has it.
std::string extra_missing(const std::string &extra);

// Skips the case where the build left out EXTRA.
#define SKIP_WITHOUT_EXTRA(extra)                                                                  \
    do {                                                                                           \
        if (std::string why_ = ::harness::extra_missing(extra); !why_.empty())                     \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

// What the programs' C library says of ERR, as strerror() there does:
// this machine's glibc's text, or musl's where its words differ.
std::string error_text(int err);

// Skips the case where the build made no SHIM (a cross or static build's
// programs cannot load one).
#define SKIP_WITHOUT_SHIM(shim)                                                                    \
    do {                                                                                           \
        if (*(shim) == '\0')                                                                       \
            GTEST_SKIP() << "the shim loads only into programs of this machine's shared "          \
                            "libraries";                                                           \
    } while (0)

// The variables that preload the fault shim into one program and ask it for
// the faults of FAULTS, with a witness file of its own, gone with the
// object, where the shim names each fault that fired.
class FaultShim
{
  public:
    explicit FaultShim(const Environment &faults);
    ~FaultShim();
    FaultShim(const FaultShim &) = delete;
    FaultShim &operator=(const FaultShim &) = delete;

    const Environment &environment() const
    {
        return environment_;
    }
    // The witness's lines so far, one a fault that fired ("write cut 4").
    std::vector<std::string> fired() const;

  private:
    std::string witness_;
    Environment environment_;
};

// The holder PID as the programs name it: "pid 12 (COMMAND)", or "pid 12"
// where the build reads no command names (no /proc).
std::string holder_named(long pid, const std::string &command);

// The stderr line of PROGRAM refused PORT, which PID, running COMMAND,
// holds by its flock; where the build reads no /proc/locks, it names none.
std::string flock_held_line(const std::string &program, const std::string &port, long pid,
                            const std::string &command);

// PID as the 4 bytes of a binary int, in the order the programs under
// test keep one, as old UUCP wrote its lock files.
std::string binary_pid(pid_t pid);

// The name of the user UID, as /etc/passwd gives it, or its number.
std::string user_name(uid_t uid);

// The stderr line of PROGRAM refused PORT, which PID, running COMMAND,
// holds by the lock file LOCK of the user OWNER (by default the test's).
std::string lock_held_line(const std::string &program, const std::string &port, long pid,
                           const std::string &command, const std::string &lock,
                           const std::string &owner = user_name(geteuid()));

// The same for a lock file LOCK of OWNER that names no pid it can tell,
// for WHY ("names no pid yet").
std::string lock_held_unnamed_line(const std::string &program, const std::string &port,
                                   const std::string &lock, const std::string &why,
                                   const std::string &owner = user_name(geteuid()));

// The sender's line for UNSENT bytes stalled on PORT, for its CAUSE: the
// name of that cause's template (stalled_xoff). UNSENT 0: the queue is
// empty and the UART holds bytes, which nothing counts.
std::string stalled_line(const std::string &port, int unsent, const std::string &cause);

// The stderr line of PROGRAM that names HOLDERS, (pid, command) pairs, as
// the other programs that have PORT open.
std::string sharers_line(const std::string &program, const std::string &port,
                         const std::vector<std::pair<pid_t, std::string>> &holders);

// Checks, with gtest expectations, a forgotten cat on the port: CAT holds
// PORT, linked to PTY, where RECEIVER waits; cat takes the record, the
// receiver names cat once it has waited 2 s, and with cat gone it takes
// the next record.
void check_cat_named(Pty &pty, const std::string &port, Process &cat, Process &receiver);

// The base name of PTY's slave device: "5" for /dev/pts/5.
std::string pty_name(const Pty &pty);

// The lock file that the test builds take for a port linked to PTY: its
// device's base name, in the build tree's lock folder.
std::string pty_lock_file(const Pty &pty);

// The counts of the receiver's "read len" lines in OUT, in order.
std::vector<int> read_counts(const std::string &out);

// The sum of the receiver's "read len" counts in OUT.
int read_total(const std::string &out);

// Checks, with gtest expectations, that the sender sent the record and the
// receiver printed it, however its reads split it.
void expect_record_carried(const Result &sent, const Result &received);

// The command that runs a program built here, BIN: as it is, or under a
// tool that watches it.
using Command = std::function<std::vector<std::string>(const std::string &bin)>;

// Starts the receiver, then the sender, over a relay between two fresh ptys
// linked at the ports compiled into them, and checks the exchange end to end
// with gtest expectations. COMMAND, where given, runs each program.
void check_exchange(const std::string &sender_bin, const std::string &sender_port,
                    const std::string &receiver_bin, const std::string &receiver_port,
                    const Command &command = {});

// Checks, with gtest expectations, the run R of PROGRAM ("sender" or
// "receiver") turned away from its port before it wrote or read a byte:
// every step reported with no descriptor, WHY on stderr (the receiver's
// failed read after it), and exit status 1.
void expect_turned_away(const std::string &program, const Result &r, const std::string &why);

// Checks, with gtest expectations, that RECEIVER, started on PTY, prints
// its header and says SAID on stderr (waited for, as a line said after the
// look is), then takes the record sent and exits 0 with nothing more said.
void expect_record_taken(Pty &pty, Process &receiver, const std::string &said = "");

// Debian's python3-serial loads only in Debian's interpreter.
constexpr char kPython[] = "/usr/bin/python3";

// Why the cases of pySerial cannot run here, or "".
std::string pyserial_missing();

// The descriptor a program gets for its port: the first after stdio.
constexpr int kPortFd = 3;

} // namespace harness
