// Each case runs the logger probe in a fresh child process and checks what it
// wrote. Lines are parsed into their fields and rendered again with the
// layout's own formats, so every width and padding is checked byte for byte
// whatever the clock shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Declared here so childEnvironment can copy the parent's environment into each probe.
extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer builds; it raises the hang deadline from 20 to 60
// seconds and lets the crash test accept the sanitizer's own report instead of the logger's.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Everything one probe run left behind: the raw wait status, all bytes read from stdout and
// stderr, and the time from spawn to reaping.
struct ProbeResult {
    int status = 0;
    std::string out;
    std::string err;
    double seconds = 0;  // wall time from spawn to exit

    // Matches only a normal exit with that code, so a probe killed by a signal never satisfies
    // exitedWith(0).
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
    // Splits stderr at '\n'; a trailing newline adds no empty entry, while a last line without one
    // is still kept.
    std::vector<std::string> errLines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The probe reports values on stdout as "key value" lines, and the first line that starts with
    // key plus a space wins. For key "file /tmp/a.log", the line "file /tmp/a.log true" gives
    // "true". An absent key yields "<missing>", which never equals the answers compared below.
    std::string outValue(const std::string& key) const {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
        }
        return "<missing>";
    }
};

// Environment settings for the child: "NAME=value" sets, "NAME" unsets.
using EnvChanges = std::vector<std::string>;

// Builds the child's environment in a map keyed by name, so a later entry replaces an earlier one.
// The order is the parent's variables, then pinned TZ and TERM, then the caller's changes. A test
// can therefore still override or unset TZ and TERM. The result is sorted by name.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // The key is the text before the first '='; an entry without '=' is keyed on the whole
        // string.
        env[kv.substr(0, kv.find('='))] = kv;
    }
    // UTC and a colourless terminal name make timestamps and escapes predictable unless a case
    // asks otherwise.
    env["TZ"] = "TZ=UTC0";
    env["TERM"] = "TERM=dumb";
    for (const auto& c : changes) {
        size_t eq = c.find('=');
        if (eq == std::string::npos) {
            // Unsetting by name, e.g. "HOME", lets a case check what happens when a path's "~" has
            // nothing to expand to.
            env.erase(c);
        } else {
            env[c.substr(0, eq)] = c;
        }
    }
    std::vector<std::string> out;
    for (auto& kv : env) out.push_back(kv.second);
    return out;
}

// Runs the probe with `args`; stderr goes to a pipe, or to a terminal when
// `err_on_terminal` is set.
ProbeResult runProbe(const std::vector<std::string>& args, const EnvChanges& env = {}, bool err_on_terminal = false) {
    ProbeResult result;
    int out_pipe[2];
    int err_fds[2];  // [0] read side, [1] the child's stderr
    if (pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    if (err_on_terminal) {
        // openpty fills the controller into [0] and the terminal side into [1], so the pipe
        // indexing below holds for both. Raw mode turns off output processing, so the bytes read
        // back are the bytes the probe wrote, without "\n" becoming "\r\n".
        if (openpty(&err_fds[0], &err_fds[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        tcgetattr(err_fds[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(err_fds[1], TCSANOW, &raw);
    } else if (pipe(err_fds) != 0) {
        throw std::runtime_error("pipe");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so the probe can never wait on the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
    // The read ends are closed in the child, so only the parent holds them.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_fds[0]);

    // posix_spawn does not search PATH, so argv[0] doubles as the executable path the build
    // supplies.
    std::vector<std::string> argv_store = {QUORVIX_LOGGER_PROBE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argv_store's strings, which must stay alive and unresized until
    // posix_spawn has run.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = childEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Actions are destroyed and write ends closed before the throw, so a failed spawn leaks
    // neither.
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the write ends; otherwise read would never report end of
    // file, because the parent would still count as a writer.
    close(out_pipe[1]);
    close(err_fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");

    // Both streams are read together, so a probe that fills one pipe while the test waits on the
    // other cannot stall.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // A probe that hangs (a crash handler that deadlocks) is killed, and the test fails by itself.
    const std::chrono::seconds bound(kSanitized ? 60 : 20);
    // The deadline counts from just before the spawn, so it also covers the probe's start-up.
    const auto deadline = start + bound;
    bool killed = false;
    while (open_count > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Before the kill, poll waits for the time left, clamped at 0 so an expired deadline falls
        // straight into the timeout branch. After the kill, each wait is 5 s.
        const int ready = poll(fds, 2, killed ? 5000 : static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0) {
            // An interrupted poll is retried; any other error ends the loop, and the streams still
            // open are closed below.
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (killed) break;  // something else holds its pipes
            // A non-fatal failure lets the loop keep draining and lets waitpid reap the killed
            // probe.
            ADD_FAILURE() << "the probe did not end within " << bound.count() << " s: killed";
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            // A descriptor of -1 marks a stream already closed. POLLHUP or POLLERR also set
            // revents, and the read that follows then returns 0 or -1, which closes the stream.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[65536];
            // Each read takes at most 64 KiB, so large outputs, such as the 12000-line thread
            // test, take many rounds.
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<size_t>(n));
            } else {  // end of file, or EIO once a terminal's last writer is gone
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    // After an early break, the streams still open are closed here.
    for (const pollfd& left_open : fds) {
        if (left_open.fd >= 0) close(left_open.fd);
    }
    // Reaps the probe; after SIGKILL this returns promptly.
    waitpid(pid, &result.status, 0);
    // Measured after draining and reaping, so it bounds from above any uptime the probe printed.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// One logger line split into its fields.
struct LogLine {
    // Date and time fields as printed, with millis in 0..999.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // Seconds since load, printed with three decimals.
    double uptime = 0;
    // Set when a bracketed thread/file/line block follows the uptime; the tests expect it for
    // warn, error, fatal and the banner, but not for info or debug.
    bool columns = false;
    // Kept with its padding, e.g. "main thread     " fills all 16 columns.
    std::string thread;
    std::string file;
    unsigned line = 0;
    std::string level;
    std::string text;
};

// Lenient on widths: the exact layout is checked by rendering the fields again.
bool parseLine(const std::string& raw, LogLine& out) {
    int consumed = 0;
    // %n stores the count of characters used up to and including "(". sscanf returns 7 because %n
    // is not counted, and consumed stays 0 if the literal text failed to match. Widths such as %4d
    // cap digits but do not require them.
    if (std::sscanf(raw.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d (%n", &out.year, &out.month, &out.day, &out.hour,
                    &out.minute, &out.second, &out.millis, &consumed) != 7 ||
        consumed == 0) {
        return false;
    }
    size_t pos = static_cast<size_t>(consumed);
    // The uptime ends at "s) "; strtod skips the leading spaces that %8.3f padding adds.
    size_t close = raw.find("s) ", pos);
    if (close == std::string::npos) return false;
    out.uptime = std::strtod(raw.substr(pos, close - pos).c_str(), nullptr);
    pos = close + 3;
    // The column block is detected by a '[' straight after the uptime.
    out.columns = pos < raw.size() && raw[pos] == '[';
    if (out.columns) {
        size_t end = raw.find(']', pos);
        if (end == std::string::npos) return false;
        out.thread = raw.substr(pos + 1, end - pos - 1);
        // The file name is right-aligned in 23 columns, so padding is skipped. With an empty name,
        // as for "/trailing/", only spaces precede ':', pos lands on the colon, and file comes out
        // empty.
        pos = raw.find_first_not_of(' ', end + 1);
        size_t colon = raw.find(':', pos);
        if (pos == std::string::npos || colon == std::string::npos) return false;
        out.file = raw.substr(pos, colon - pos);
        char* after = nullptr;
        // strtoul stops at the first non-digit, leaving `after` on the padding that follows the
        // line number.
        out.line = static_cast<unsigned>(std::strtoul(raw.c_str() + colon + 1, &after, 10));
        pos = static_cast<size_t>(after - raw.c_str());
    }
    // The level is right-aligned in four columns, so "   1| " yields "1" and "INFO| " yields
    // "INFO".
    pos = raw.find_first_not_of(' ', pos);
    // The search starts at the level, so a "| " inside the text stays part of the text.
    size_t bar = raw.find("| ", pos);
    if (pos == std::string::npos || bar == std::string::npos) return false;
    out.level = raw.substr(pos, bar - pos);
    out.text = raw.substr(bar + 2);
    return true;
}

// Rebuilds a line with the layout's exact formats: 16 left-aligned thread columns, 23
// right-aligned file columns, a line number left-aligned in 5, and a level right-aligned in 4. Any
// width that differs from what the logger wrote shows up as a mismatch. An uptime of 1.5 renders
// as "(   1.500s)".
std::string render(const LogLine& l) {
    char buf[2048];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d (%8.3fs) ", l.year, l.month, l.day,
                          l.hour, l.minute, l.second, l.millis, l.uptime);
    if (l.columns) {
        n += std::snprintf(buf + n, sizeof buf - n, "[%-16s]%23s:%-5u ", l.thread.c_str(), l.file.c_str(), l.line);
    }
    n += std::snprintf(buf + n, sizeof buf - n, "%4s| ", l.level.c_str());
    // The text is appended outside buf, so its length is not bounded by the buffer.
    return std::string(buf, static_cast<size_t>(n)) + l.text;
}

// Every stderr line of the probe, parsed; fails the test on a line that does
// not parse or does not render back to itself.
std::vector<LogLine> logLines(const ProbeResult& r) {
    std::vector<LogLine> lines;
    for (const auto& raw : r.errLines()) {
        LogLine l;
        if (!parseLine(raw, l)) {
            ADD_FAILURE() << "unparsable line: " << raw;
            continue;
        }
        // EXPECT rather than ASSERT, so every line is checked and each bad one is reported.
        EXPECT_EQ(render(l), raw);
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// Returns the first line whose text matches exactly, or nullptr. The pointer is valid only while
// `lines` is alive and unchanged.
const LogLine* findText(const std::vector<LogLine>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l.text == text) return &l;
    }
    return nullptr;
}

// The text the tests expect on the first line of every run.
const char* const kBanner = "Quorvix SDK Version: 1.0.0";
// The name the logger gives the first thread to use it, padded to the 16-column thread width.
const char* const kMainThread = "main thread     ";

// A path that cannot be opened reads as an empty string, so a later find on it fails.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates a unique directory under /tmp and removes it, with everything the probe created inside,
// when it goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/quorvix_logger_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---- First use ----

TEST(LoggerProbe, BannerIsPrintedOnceAndFirstWhateverTheFirstCall) {
    // Each first call is followed by "info again", so the banner count covers at least two logging
    // calls.
    const std::vector<std::vector<std::string>> first_calls = {
        {"info", "hello"}, {"level", "1", "info", "hello"}, {"file", ""}, {"warn", "hello"}, {"first-from-thread"},
    };
    for (const auto& args : first_calls) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> full = args;
        full.insert(full.end(), {"info", "again"});
        ProbeResult r = runProbe(full);
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        auto lines = logLines(r);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, kBanner);
        EXPECT_TRUE(lines[0].columns);
        EXPECT_EQ(lines[0].level, "INFO");
        EXPECT_EQ(lines[0].thread, kMainThread);
        EXPECT_EQ(lines[0].file, "logger.cpp");
        int banners = 0;
        // The bool adds as 0 or 1.
        for (const auto& l : lines) banners += l.text == kBanner;
        EXPECT_EQ(banners, 1);
    }
}

// "first-from-thread" has another thread log first; that thread gets the main-thread name, while
// the real main thread shows the id the probe prints as "main-thread", right-aligned to 16.
TEST(LoggerProbe, ThreadThatFirstUsesTheLoggerIsTheMainThread) {
    ProbeResult r = runProbe({"first-from-thread"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    const LogLine* first = findText(lines, "from first thread");
    const LogLine* main = findText(lines, "from main");
    ASSERT_TRUE(first && main);
    EXPECT_EQ(first->thread, kMainThread);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%16s", r.outValue("main-thread").c_str());
    EXPECT_EQ(main->thread, expected);
}

// ---- Layout ----

struct LevelCase {
    std::vector<std::string> args;  // the probe call; its text is the last argument
    std::string level;
    bool columns;
};

TEST(LoggerProbe, EachLevelHasItsNameAndColumns) {
    const std::vector<LevelCase> cases = {
        {{"info", "an info"}, "INFO", false},
        {{"warn", "a warning"}, "WARN", true},
        {{"error", "an error"}, "ERR", true},
        {{"fatal", "a fatal"}, "FATL", true},
        {{"debug", "a debug"}, "1", false},
        {{"log", "7", "log seven"}, "INFO", false},
        {{"log", "-9", "log minus nine"}, "INFO", false},
        {{"log", "-3", "log fatal"}, "FATL", true},
        {{"log", "-2", "log error"}, "ERR", true},
        {{"log", "-1", "log warning"}, "WARN", true},
        {{"log", "0", "log info"}, "INFO", false},
        {{"log", "1", "log debug"}, "1", false},
    };
    // All cases run in one probe after "level 1", so debug lines pass; lines[i + 1] skips the
    // banner.
    std::vector<std::string> args = {"level", "1"};
    for (const auto& c : cases) args.insert(args.end(), c.args.begin(), c.args.end());
    ProbeResult r = runProbe(args);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const LogLine& l = lines[i + 1];
        SCOPED_TRACE(cases[i].args.back());
        EXPECT_EQ(l.text, cases[i].args.back());
        // Debug shows its number "1" as the level, and levels 7 and -9 show as INFO.
        EXPECT_EQ(l.level, cases[i].level);
        EXPECT_EQ(l.columns, cases[i].columns);
        if (l.columns) {
            EXPECT_EQ(l.thread, kMainThread);
            EXPECT_EQ(l.file, "logger_probe.cpp");
        }
    }
}

TEST(LoggerProbe, FileColumnShowsTheBaseNameCutTo23Characters) {
    struct Case {
        std::string file, line, shown;
    };
    const std::vector<Case> cases = {
        {"/a/b/short.cpp", "12", "short.cpp"},
        {"C:\\dir\\win.cpp", "3", "win.cpp"},
        {"no_dir.cpp", "99999", "no_dir.cpp"},
        {"/x/a_source_file_with_a_very_long_name.cpp", "7", "a_source_file_with_a_ve"},
        {"/x/exactly_23_characters.h", "123456", "exactly_23_characters.h"},
        {"/trailing/", "0", ""},
    };
    std::vector<std::string> args;
    for (const auto& c : cases) args.insert(args.end(), {"at", c.file, c.line, "at " + c.file});
    ProbeResult r = runProbe(args);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    for (const auto& c : cases) {
        const LogLine* l = findText(lines, "at " + c.file);
        ASSERT_TRUE(l) << c.file;
        EXPECT_EQ(l->file, c.shown);
        EXPECT_EQ(std::to_string(l->line), c.line);
    }
    // Preamble widths while uptime and line number are small.
    std::vector<std::string> raw = r.errLines();
    EXPECT_EQ(raw[1].find("| "), 88u) << raw[1];
}

TEST(LoggerProbe, DateAndTimeAreLocal) {
    struct Zone {
        const char* tz;
        int offset_seconds;  // east of UTC
    };
    // POSIX TZ offsets count west of UTC, so "IST-5:30" is 19800 s east and "XYZ+9:15" is 33300 s
    // west.
    for (Zone zone : {Zone{"UTC0", 0}, Zone{"IST-5:30", 19800}, Zone{"XYZ+9:15", -33300}}) {
        SCOPED_TRACE(zone.tz);
        ProbeResult r = runProbe({"clock", "warn", "one", "info", "two", "clock"}, {std::string("TZ=") + zone.tz});
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        // The first and last "clock" values bracket every logged line.
        long long before = std::stoll(r.outValue("clock"));
        long long after = std::stoll(r.out.substr(r.out.rfind("clock ") + 6));
        for (const auto& l : logLines(r)) {
            tm t{};
            t.tm_year = l.year - 1900;
            t.tm_mon = l.month - 1;
            t.tm_mday = l.day;
            t.tm_hour = l.hour;
            t.tm_min = l.minute;
            t.tm_sec = l.second;
            // timegm reads the printed fields as UTC; subtracting the east offset turns local wall
            // time back into UTC. For example, 05:30 under IST-5:30 gives 05:30 UTC minus 19800,
            // which is 00:00 UTC.
            long long utc = static_cast<long long>(timegm(&t)) - zone.offset_seconds;
            // One second of slack on each side lets the whole-second fields differ by one from the
            // probe's clock readings.
            EXPECT_GE(utc, before - 1) << l.text;
            EXPECT_LE(utc, after + 1) << l.text;
        }
    }
}

TEST(LoggerProbe, UptimeCountsFromLoadAndGrows) {
    // 1200 ms pass between "a" and "b"; together with the banner, that makes three lines.
    ProbeResult r = runProbe({"info", "a", "sleep", "1200", "info", "b"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_LE(lines[0].uptime, lines[1].uptime);
    EXPECT_LE(lines[0].uptime, r.seconds);
    // 1.19 rather than 1.2 leaves room for the three printed decimals.
    EXPECT_GE(lines[2].uptime - lines[1].uptime, 1.19);
}

TEST(LoggerProbe, ConcurrentLevelsKeepTheirOwnColumns) {
    // 8 threads log 2000 messages each.
    ProbeResult r = runProbe({"threads", "8", "2000"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err.substr(0, 2000);
    auto lines = logLines(r);
    // A quarter of the messages are debug and are dropped at the default cutoff: 8 × 2000 × 3 / 4
    // = 12000 lines, plus the banner.
    ASSERT_EQ(lines.size(), 1u + 8 * 2000 * 3 / 4);  // debug is below the cutoff
    for (size_t i = 1; i < lines.size(); ++i) {
        const LogLine& l = lines[i];
        char level[16], id[32];
        int t = 0, k = 0;
        // Each text carries its thread index, message index, level name and thread id, and the
        // probe logs it at line t of "thread_file.cpp". Matching them against the same line's
        // columns shows that fields from concurrent calls never mix.
        ASSERT_EQ(std::sscanf(l.text.c_str(), "t%d i%d level=%15s id=%31s", &t, &k, level, id), 4) << l.text;
        std::string lv = level;
        ASSERT_NE(lv, "debug");
        // ASSERT stops at the first bad line rather than reporting thousands.
        ASSERT_EQ(l.columns, lv != "info") << l.text;
        ASSERT_EQ(l.level, lv == "info" ? "INFO" : lv == "warn" ? "WARN" : "ERR") << l.text;
        if (l.columns) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%16s", id);
            ASSERT_EQ(l.thread, shown);
            ASSERT_EQ(l.file, "thread_file.cpp");
            ASSERT_EQ(l.line, static_cast<unsigned>(t));
        }
    }
}

// ---- Text ----

TEST(LoggerProbe, TextIsCutAt1023CharactersAndPrintedLiterally) {
    // "repeat" logs a letter n times; "percent" logs a text made of format specifiers.
    ProbeResult r = runProbe({"repeat", "a", "1023", "repeat", "b", "1024", "repeat", "c", "5000", "percent"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    ASSERT_EQ(lines.size(), 5u);
    // 1023 characters are kept; 1024 and 5000 are both cut to 1023.
    EXPECT_EQ(lines[1].text, std::string(1023, 'a'));
    EXPECT_EQ(lines[2].text, std::string(1023, 'b'));
    EXPECT_EQ(lines[3].text, std::string(1023, 'c'));
    // Specifiers come out literally and are not expanded.
    EXPECT_EQ(lines[4].text, "value 100%d and {} {:x}");
}

// ---- Cutoffs ----

TEST(LoggerProbe, StderrCutoffFollowsSetLogLevel) {
    // Trace with fatal -3, error -2, warn -1, info 0, debug 1: a message passes when its level is
    // at most the cutoff. Under -1, info is dropped and warn passes. Under -9, even fatal (-3) is
    // dropped. Under 5, debug passes.
    ProbeResult r = runProbe({"info", "i0", "debug", "d0",                   // default: info and up
                              "level", "1", "debug", "d1",                   //
                              "level", "-1", "info", "i-1", "warn", "w-1",   //
                              "level", "-2", "warn", "w-2", "error", "e-2",  //
                              "level", "-3", "error", "e-3", "fatal", "f-3", //
                              "level", "-9", "fatal", "f-9",                 //
                              "level", "5", "debug", "d5"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{kBanner, "i0", "d1", "w-1", "e-2", "f-3", "d5"}));
    EXPECT_EQ(findText(lines, "d1")->level, "1");
    EXPECT_FALSE(findText(lines, "d1")->columns);
}

// ---- Log files ----

TEST(LoggerProbe, LogFileGetsTheSameLinesFromWhenItIsAdded) {
    TempDir dir;
    std::string a = dir.path() + "/a.log";
    // Neither parent directory exists yet; adding the file has to create them.
    std::string b = dir.path() + "/nested/deeper/b.log";
    {
        std::ofstream old(a);
        old << "old content\n";
    }
    // stderr holds the banner, "before", w1, e1 and i1. a receives err[2..4] after its old
    // content, and b receives err[3..4].
    ProbeResult r = runProbe({"info", "before", "file", a, "warn", "w1", "file", b, "error", "e1", "info", "i1"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(r.outValue("file " + a), "true");
    EXPECT_EQ(r.outValue("file " + b), "true");
    auto err = r.errLines();
    ASSERT_EQ(err.size(), 5u);
    // File lines are byte-identical to the stderr lines.
    EXPECT_EQ(readFile(a), "old content\n" + err[2] + "\n" + err[3] + "\n" + err[4] + "\n");
    EXPECT_EQ(readFile(b), err[3] + "\n" + err[4] + "\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/nested").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is restored at once. Under 022 the directory
    // must be 0755, and under 077 it must be 0700.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST(LoggerProbe, LogFileKeepsTheCutoffItWasAddedWith) {
    TempDir dir;
    std::string path = dir.path() + "/frozen.log";
    // The file is added at the default cutoff and keeps it. At -1, info is dropped from stderr but
    // still reaches the file; at 1, debug reaches stderr but not the file.
    ProbeResult r = runProbe({"file", path, "level", "-1", "info", "info after", "level", "1", "debug", "debug after"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto on_stderr = texts(logLines(r));
    EXPECT_EQ(on_stderr, (std::vector<std::string>{kBanner, "debug after"}));
    std::string file = readFile(path);
    EXPECT_NE(file.find("INFO| info after\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("debug after"), std::string::npos) << file;
}

TEST(LoggerProbe, LogFilePathsThatCannotBeOpenedAnswerFalse) {
    TempDir dir;
    std::string plain = dir.path() + "/plain";
    // A regular file, so nothing can be created beneath it.
    std::ofstream(plain) << "x";
    struct Case {
        std::string path;
        EnvChanges env;
        std::string answer;
        std::string created;  // a file that must exist afterwards, if any
    };
    // The empty path answers false without an error line; "~" expands to HOME, parent directories
    // included, and with HOME unset the answer is false.
    const std::vector<Case> cases = {
        {"", {}, "false", ""},
        {dir.path(), {}, "false", ""},
        {plain + "/under_a_file.log", {}, "false", ""},
        {"/proc/quorvix_no_such/x.log", {}, "false", ""},
        {"~/home.log", {"HOME=" + dir.path()}, "true", dir.path() + "/home.log"},
        {"~/sub/home.log", {"HOME=" + dir.path()}, "true", dir.path() + "/sub/home.log"},
        {"~/home.log", {"HOME"}, "false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.env.empty() ? "" : " with " + c.env[0]));
        ProbeResult r = runProbe({"file", c.path, "warn", "still logging"}, c.env);
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_EQ(r.outValue("file " + c.path), c.answer);
        auto lines = logLines(r);
        ASSERT_NE(findText(lines, "still logging"), nullptr);
        if (!c.created.empty()) {
            EXPECT_NE(readFile(c.created).find("WARN| still logging\n"), std::string::npos);
        }
        // Any failed non-empty path logs an ERR line straight after the banner, naming the quoted
        // path before the reason.
        if (c.answer == "false" && !c.path.empty()) {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1].level, "ERR");
            EXPECT_EQ(lines[1].text.rfind("Failed to open '" + c.path + "': ", 0), 0u) << lines[1].text;
        }
        if (c.path.empty()) {
            // Empty path: only the banner and "still logging".
            EXPECT_EQ(lines.size(), 2u);
        }
    }
}

TEST(LoggerProbe, LoggingAfterTheLoggerIsDestroyedStillReachesStderr) {
    TempDir dir;
    std::string path = dir.path() + "/closed.log";
    // "late" logs after the logger's teardown; that line must still reach stderr as WARN, but not
    // the closed file.
    ProbeResult r = runProbe({"late", "file", path, "warn", "normal"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto lines = logLines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "late line 1");
    EXPECT_EQ(lines.back().level, "WARN");
    std::string file = readFile(path);
    EXPECT_NE(file.find("normal"), std::string::npos);
    EXPECT_EQ(file.find("late line"), std::string::npos);
}

// ---- Fatal and signals ----

TEST(LoggerProbe, FatalLogsAndReturns) {
    ProbeResult r = runProbe({"fatal", "boom", "marker", "after fatal"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    auto raw = r.errLines();
    // The banner, the fatal line, and the probe's "after fatal" marker, which shows execution went
    // on; "exit" on stdout confirms the probe finished.
    ASSERT_EQ(raw.size(), 3u);
    LogLine l;
    ASSERT_TRUE(parseLine(raw[1], l));
    EXPECT_EQ(l.level, "FATL");
    EXPECT_TRUE(l.columns);
    EXPECT_EQ(l.text, "boom");
    EXPECT_EQ(raw[2], "after fatal");
    EXPECT_NE(r.out.find("exit\n"), std::string::npos);
}

// Counts lines containing ")[0x", the shape the tests take as a stack frame.
size_t frameLines(const std::string& text) {
    size_t frames = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) frames += l.find(")[0x") != std::string::npos;
    return frames;
}

// Under a sanitizer its own SEGV handler is in place before ours and is
// kept; the crash must then still end the process, with the sanitizer's report.
TEST(LoggerProbe, CrashesDieByTheirSignalWithAStackTrace) {
    TempDir dir;
    std::string path = dir.path() + "/crash.log";
    struct Case {
        const char* action;
        int sig;
        const char* name;
    };
    for (Case c : {Case{"segv", SIGSEGV, "SIGSEGV"}, Case{"abort", SIGABRT, "SIGABRT"}}) {
        SCOPED_TRACE(c.name);
        // The same path is reused and removed after each case, so each crash file holds only its
        // own report.
        ProbeResult r = runProbe({"file", path, "warn", "before crash", c.action});
        // True when the logger's own handler printed its header.
        bool ours = r.err.find(std::string("Caught signal: ") + c.name) != std::string::npos;
        if (kSanitized && !ours) {
            // A sanitizer may end the process with a non-zero exit code instead of the signal.
            EXPECT_TRUE(r.killedBy(c.sig) || (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0)) << r.err;
            EXPECT_NE(r.err.find("Sanitizer"), std::string::npos) << r.err;
            continue;
        }
        // The handler has to let the original signal end the process after reporting.
        EXPECT_TRUE(r.killedBy(c.sig)) << r.status;
        EXPECT_TRUE(ours) << r.err;
        EXPECT_NE(r.err.find("\nStack trace:\n"), std::string::npos);
        EXPECT_GE(frameLines(r.err), 2u) << r.err;
        // The signal is also logged as an ordinary FATL line.
        EXPECT_NE(r.err.find(std::string("FATL| Signal: ") + c.name + "\n"), std::string::npos);
        std::string file = readFile(path);
        EXPECT_NE(file.find(std::string("Caught signal: ") + c.name), std::string::npos) << file;
        EXPECT_GE(frameLines(file), 2u);
        std::remove(path.c_str());
    }
}

TEST(LoggerProbe, InterruptAndTerminateAreLeftAlone) {
    // "dispositions" prints each signal's current disposition after the logger is in use.
    ProbeResult d = runProbe({"info", "x", "dispositions"});
    ASSERT_TRUE(d.exitedWith(0)) << d.err;
    EXPECT_EQ(d.outValue("SIGINT"), "default");
    EXPECT_EQ(d.outValue("SIGTERM"), "default");
    EXPECT_EQ(d.outValue("SIGABRT"), "handler");

    // A SIGINT ignored before the logger starts stays ignored.
    ProbeResult ignored = runProbe({"ignore-int", "info", "x", "dispositions"});
    EXPECT_EQ(ignored.outValue("SIGINT"), "ignore");

    // Raising SIGINT kills the process by its default action, with no crash report.
    ProbeResult r = runProbe({"info", "x", "raise-int"});
    EXPECT_TRUE(r.killedBy(SIGINT)) << r.status;
    EXPECT_EQ(r.err.find("Caught signal"), std::string::npos);
}

TEST(LoggerProbe, AnExistingCrashHandlerIsKept) {
    // "pre-handler" installs the probe's own SIGSEGV handler before logging. Exit code 42 after
    // "segv" shows that this handler, not the logger's, ran.
    ProbeResult r = runProbe({"pre-handler", "info", "x", "dispositions", "segv"});
    if (r.outValue("pre-handler") != "probe") GTEST_SKIP() << "the sanitizer refuses a SIGSEGV handler";
    EXPECT_EQ(r.outValue("SIGSEGV"), "probe");
    EXPECT_TRUE(r.exitedWith(42)) << r.status << r.err;
    EXPECT_EQ(r.err.find("Caught signal"), std::string::npos);
}

// ---- Isolation, colour, allocation ----

TEST(LoggerProbe, ApplicationsOwnSpdlogUseChangesNothing) {
    // The application uses spdlog itself, and its line goes to stdout; the logger's own lines and
    // columns must be unaffected.
    ProbeResult r = runProbe({"app-spdlog", "warn", "after app", "info", "info after app"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_NE(r.out.find("APP info application line"), std::string::npos) << r.out;
    auto lines = logLines(r);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{kBanner, "after app", "info after app"}));
    EXPECT_TRUE(lines[1].columns);
}

// Opens and closes one pseudo-terminal pair to learn whether the machine has any.
bool terminalsAvailable() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    close(master);
    close(slave);
    return true;
}

// Colour needs both stderr on a terminal and a TERM value the logger recognises.
TEST(LoggerProbe, ColourOnlyOnAKnownTerminal) {
    if (!terminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    const std::string reset = "\033[0m";
    ProbeResult r = runProbe({"info", "i", "warn", "w", "error", "e", "fatal", "f", "level", "1", "debug", "d"},
                             {"TERM=xterm-256color"}, true);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    std::vector<std::string> raw = r.errLines();
    ASSERT_EQ(raw.size(), 6u);
    struct Case {
        std::string text, colour;
        bool undim_text;
    };
    const std::vector<Case> cases = {
        {"i", "\033[2m", true}, {"w", "\033[33m", false}, {"e", "\033[31m", false},
        {"f", "\033[31m", false}, {"d", "\033[2m", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& line = raw[i + 1];
        const Case& c = cases[i];
        SCOPED_TRACE(line);
        std::string head = reset + c.colour;
        ASSERT_EQ(line.rfind(head, 0), 0u);
        std::string tail = (c.undim_text ? reset : "") + c.text + reset;
        ASSERT_GE(line.size(), head.size() + tail.size());
        ASSERT_EQ(line.substr(line.size() - tail.size()), tail);
        LogLine l;
        // Strips the codes around the preamble and re-attaches the text, so the uncoloured layout
        // is checked the same way as on a pipe.
        std::string plain = line.substr(head.size(), line.size() - head.size() - tail.size()) + c.text;
        ASSERT_TRUE(parseLine(plain, l));
        EXPECT_EQ(render(l), plain);
    }
    // "xterm-256colorx" getting no escapes shows that TERM is matched exactly, not by prefix.
    for (const char* term : {"dumb", "vt100", "xterm-256colorx"}) {
        ProbeResult plain = runProbe({"warn", "w"}, {std::string("TERM=") + term}, true);
        EXPECT_EQ(plain.err.find('\033'), std::string::npos) << term;
    }
    ProbeResult unset = runProbe({"warn", "w"}, {"TERM"}, true);
    EXPECT_EQ(unset.err.find('\033'), std::string::npos);
    // A known TERM on a pipe still gets no colour.
    ProbeResult piped = runProbe({"warn", "w"}, {"TERM=xterm"});
    EXPECT_EQ(piped.err.find('\033'), std::string::npos);
}

TEST(LoggerProbe, MessagesAllocateNothing) {
    TempDir dir;
    // Logs 10000 messages with a file attached; the probe counts heap allocations made during them
    // and reports "allocations 0".
    ProbeResult r = runProbe({"file", dir.path() + "/a.log", "allocations", "10000"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err.substr(0, 2000);
    EXPECT_EQ(r.outValue("allocations"), "0");
}

}  // namespace
