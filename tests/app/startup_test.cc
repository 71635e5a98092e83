// The inkloom program run as a subprocess: where it puts the database, its
// settings, the browser launch, the port-in-use failure and the shutdown on
// interrupt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives "" for a file that cannot be opened, which lets callers poll for output and skip a process
// that has just left /proc. Reading to the end of the stream also suits /proc files, whose
// reported size is 0.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` until it holds or the deadline passes.
template <class F>
bool PollUntil(F done, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // deadline of zero. The steady clock keeps a change of the system time from stretching or
  // cutting the wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The kernel completes a loopback connection as soon as the port listens, before the program
// accepts it. True therefore means "listening", not "answering requests"; FaviconStatus checks the
// latter.
bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A status line of GET /favicon.ico, or "" when nothing answered.
std::string FaviconStatus(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // The Host header carries the port because the reader accepts a host without one only on port
    // 80. "Connection: close" asks the server to hang up after its answer, which is what ends the
    // read loop below.
    std::string req = "GET /favicon.ico HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns all that was read, which is "" after a
  // failed connect.
  return out.substr(0, out.find("\r\n"));
}

// A port that was free a moment ago.
uint16_t FreePort() {
  // The port field stays 0, so bind lets the kernel choose a port and getsockname reads back which
  // one. The socket never listens or connects, so closing it leaves no connection state on the
  // port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The program running with a chosen environment and working directory; its
// output goes to files so that it can be read while it runs.
class Program {
 public:
  // Starts the program at once. The output files are truncated at each start, so when a test runs
  // several programs in turn on the same `dir`, each one's output is read without that of the one
  // before.
  Program(const fs::path& dir, const std::map<std::string, std::string>& env, const fs::path& cwd) {
    out_ = dir / "stdout.txt";
    err_ = dir / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Changes the directory of the child alone; the test process keeps its own. A relative
    // XDG_CACHE_HOME is thus resolved against `cwd`.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited across exec. Were the tests started with SIGINT
    // ignored, as a shell may do for background jobs, the program would inherit that too; the
    // empty mask and the default action give it a known start, so that Interrupt can work.
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> envs;
    // The child sees these variables and nothing of the tester's own environment, so a real HOME
    // or XDG_CACHE_HOME cannot leak into a case.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into the strings of `envs`, so that vector must be complete before this
    // loop: growing it later could move the strings and leave the pointers dangling.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = INKLOOM_EXE;
    char* argv[] = {exe.data(), nullptr};
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure, in a form
    // that a constructor does not allow.
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // A failed ASSERT leaves the test early with the program still running; this ends and reaps it.
  // Once `status_` is set the process has been reaped and its pid may belong to another, so no
  // signal is sent then.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

  // A process can be reaped just once, so the status is kept and later calls answer from it. While
  // the program runs, waitpid with WNOHANG returns 0 and `status_` stays empty.
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or -1 when it did not end within the deadline or died of a signal.
  int WaitExit(std::chrono::milliseconds deadline = 20s) {
    if (!PollUntil([&] { return Exited(); }, deadline)) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  bool Serving(uint16_t port) {
    // The poll also stops when the program exits, so that a failed start is reported at once
    // instead of after the full deadline. The second Exited() then tells that case from a port
    // that accepts.
    return PollUntil([&] { return Exited() || PortAccepts(port); }) && !Exited();
  }
  void Interrupt() { ::kill(pid_, SIGINT); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // trees. An earlier run may have left a directory of the same name, hence the removal first.
    root_ = fs::temp_directory_path() /
            ("inkloom-app-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "nobin");  // a PATH without xdg-open
  }
  // A Program is a local of the test body, so it has been destroyed, and its process ended, before
  // the tree is removed here.
  void TearDown() override { fs::remove_all(root_); }

  // The environment: no xdg-open on PATH and a free port unless the case says otherwise.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env{{"PATH", (root_ / "nobin").string()},
                                           {"INKLOOM_PORT", std::to_string(port_)}};
    // Values of the case replace the defaults, PATH and INKLOOM_PORT included. HOME and
    // XDG_CACHE_HOME are unset unless the case gives them. `port_` is read at the time of the
    // call, so a test that changes it must do so before calling Env.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Everything under root_ but the program's own output files.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.path().parent_path() != root_ / "out") out.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting makes two listings of the same tree compare
    // equal.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  // GoogleTest builds a new fixture for each test, so each one starts with a port picked for it.
  uint16_t port_ = FreePort();
};

TEST_F(StartupTest, DatabaseGoesUnderTheCacheDirectory) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> make_dirs;  // under root_
    std::string want_file;               // under root_
  };
  const fs::path r = root_;
  // The unclean path ends in "cache2//x/../" while no "x" exists. The kernel would fail to walk
  // through "x", so the case passes only if the path is cleaned as text first, to "cache2". The
  // relative path is expected under "work", the program's working directory, and an empty variable
  // counts as unset.
  const Case cases[] = {
      {"absolute XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", (r / "cache").string()}, {"HOME", "/nonexistent"}},
       {"cache"},
       "cache/Inkloom/db.sqlite"},
      {"unclean absolute XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", (r / "cache2").string() + "//x/../"}},
       {"cache2"},
       "cache2/Inkloom/db.sqlite"},
      {"relative XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", "rel/./cache"}},
       {"work/rel/cache"},
       "work/rel/cache/Inkloom/db.sqlite"},
      {"empty XDG_CACHE_HOME uses HOME",
       {{"XDG_CACHE_HOME", ""}, {"HOME", (r / "home").string()}},
       {"home/.cache"},
       "home/.cache/Inkloom/db.sqlite"},
      {"unset XDG_CACHE_HOME uses HOME",
       {{"HOME", (r / "home2").string()}},
       {"home2/.cache"},
       "home2/.cache/Inkloom/db.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.make_dirs) fs::create_directories(root_ / d);
    Program p(root_ / "out", Env(c.env), root_ / "work");
    ASSERT_TRUE(p.Serving(port_)) << p.Stdout() << p.Stderr();
    const fs::path file = root_ / c.want_file;
    // Looked at as soon as the port accepts, so the database has to be in place before the program
    // starts to listen.
    EXPECT_TRUE(fs::is_regular_file(file));
    // Only the owner's bits are compared, since those of group and others may depend on the umask
    // the tests run under.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::owner_all,
              fs::perms::owner_all);
    EXPECT_GT(fs::file_size(file), 0u);  // the schema was created in it
    p.Interrupt();
    // Status 0 shows that the program caught SIGINT and ended by itself; dying of the signal would
    // give -1. The wait must come before the output checks, as the closing line is written during
    // shutdown.
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_NE(p.Stdout().find("Server starting...\n"), std::string::npos);
    EXPECT_NE(p.Stdout().find("Attempting to save and close DB\n"), std::string::npos)
        << p.Stdout();
    // Env and Serving read `port_` in the next round, so each case runs on a port picked anew.
    port_ = FreePort();
  }
}

// A fresh account has no ~/.cache: the program makes the cache directory
// itself, private to the user, but nothing above it.
TEST_F(StartupTest, MissingCacheDirectoryIsCreatedPrivate) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string make_dir;   // under root_: the existing parent
    std::string cache_dir;  // under root_: the directory to be created
  };
  const fs::path r = root_;
  // In both cases the parent exists and just the last directory is missing, which is as much as
  // the program is expected to create; a missing parent is a failure, tested below.
  const Case cases[] = {
      {"HOME without .cache", {{"HOME", (r / "home").string()}}, "home", "home/.cache"},
      {"XDG_CACHE_HOME missing", {{"XDG_CACHE_HOME", (r / "xdg/c").string()}}, "xdg", "xdg/c"},
  };
  ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root_ / c.make_dir);
    Program p(root_ / "out", Env(c.env), root_ / "work");
    ASSERT_TRUE(p.Serving(port_)) << p.Stdout() << p.Stderr();
    // Compared as a whole, unlike the check in the test above. The program inherits the umask 022,
    // under which a directory made with mode 0777 would come out as 0755; exactly 0700 means that
    // it asked for a private one.
    EXPECT_EQ(fs::status(root_ / c.cache_dir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(root_ / c.cache_dir / "Inkloom" / "db.sqlite"));
    p.Interrupt();
    EXPECT_EQ(p.WaitExit(), 0);
    port_ = FreePort();
  }
}

TEST_F(StartupTest, FailuresBeforeServingExitWithStatus2AndCreateNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> make_dirs;
    std::string stderr_has;
  };
  const fs::path r = root_;
  // The cases with a bad port or address have a usable cache directory, so that the setting alone
  // can stop the start. Those that expect "mkdir" lack the parent: for "no/such" there is no "no",
  // and the program must not create it.
  const Case cases[] = {
      {"neither variable", {}, {}, "neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"both empty",
       {{"XDG_CACHE_HOME", ""}, {"HOME", ""}},
       {},
       "neither $XDG_CACHE_HOME nor $HOME"},
      {"missing parent of XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", (r / "no/such").string()}},
       {},
       "mkdir"},
      {"missing home above .cache", {{"HOME", (r / "nohome").string()}}, {}, "mkdir"},
      {"port not a number",
       {{"HOME", (r / "h2").string()}, {"INKLOOM_PORT", "abc"}},
       {"h2/.cache"},
       "INKLOOM_PORT"},
      {"port zero",
       {{"HOME", (r / "h3").string()}, {"INKLOOM_PORT", "0"}},
       {"h3/.cache"},
       "INKLOOM_PORT"},
      {"port too large",
       {{"HOME", (r / "h4").string()}, {"INKLOOM_PORT", "65536"}},
       {"h4/.cache"},
       "INKLOOM_PORT"},
      {"port with junk",
       {{"HOME", (r / "h5").string()}, {"INKLOOM_PORT", "80x"}},
       {"h5/.cache"},
       "INKLOOM_PORT"},
      {"site not http",
       {{"HOME", (r / "h6").string()}, {"INKLOOM_SITE", "ftp://bato.to"}},
       {"h6/.cache"},
       "INKLOOM_SITE"},
      {"MangaDex API not http",
       {{"HOME", (r / "h7").string()}, {"INKLOOM_MANGADEX_API", "file:///etc/passwd"}},
       {"h7/.cache"},
       "INKLOOM_MANGADEX_API"},
      {"MangaDex uploads with a query",
       {{"HOME", (r / "h8").string()}, {"INKLOOM_MANGADEX_UPLOADS", "https://u.example/?x=1"}},
       {"h8/.cache"},
       "INKLOOM_MANGADEX_UPLOADS"},
      {"MangaDex report without a host",
       {{"HOME", (r / "h9").string()}, {"INKLOOM_MANGADEX_REPORT", "https:///report"}},
       {"h9/.cache"},
       "INKLOOM_MANGADEX_REPORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.make_dirs) fs::create_directories(root_ / d);
    // Taken after the case's own directories are made, so that any difference afterwards is the
    // program's doing. For a bad setting this also proves the order: it must be rejected before
    // the Inkloom directory or the database is created.
    auto before = Entries();
    Program p(root_ / "out", Env(c.env), root_ / "work");
    EXPECT_EQ(p.WaitExit(), 2);
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
    // Not even "Server starting..." may appear, which separates these failures from a port in use,
    // where that line comes first.
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(Entries(), before);
  }
}

TEST_F(StartupTest, ExistingFileIsNeverTouched) {
  const fs::path dir = root_ / "cache" / "Inkloom";
  fs::create_directories(dir);
  const std::string junk = "this is not a database, and must stay as it is";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the program starts.
  std::ofstream(dir / "db.sqlite") << junk;
  Program p(root_ / "out", Env({{"XDG_CACHE_HOME", (root_ / "cache").string()}}), root_ / "work");
  // The open fails: a start-up failure (the error on standard error, status
  // 2), no server.
  EXPECT_EQ(p.WaitExit(), 2);
  // The ending is SQLite's own message for a file without its header; whatever the program puts
  // before it is left open.
  EXPECT_TRUE(p.Stderr().ends_with("file is not a database\n")) << p.Stderr();
  EXPECT_EQ(p.Stdout().find("Server starting..."), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "db.sqlite"), junk);
}

TEST_F(StartupTest, PortInUseStopsAfterServerStarting) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening matters: on Linux a port that is merely bound can be bound again if both sockets set
  // SO_REUSEADDR, but not one that listens. The holder is close-on-exec, so the program does not
  // inherit it.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  // Set before Env is called, so that the program is told to use the very port held here.
  port_ = ntohs(sa.sin_port);

  fs::create_directories(root_ / "cache");
  Program p(root_ / "out", Env({{"XDG_CACHE_HOME", (root_ / "cache").string()}}), root_ / "work");
  EXPECT_EQ(p.WaitExit(), 2);
  // An exact match: the first line is printed before the port is bound, and the line with the
  // address must not follow when binding fails.
  EXPECT_EQ(p.Stdout(), "Server starting...\n");
  EXPECT_NE(p.Stderr().find("address already in use"), std::string::npos) << p.Stderr();
  ::close(holder);
}

TEST_F(StartupTest, MissingXdgOpenIsReportedAndServingGoesOn) {
  fs::create_directories(root_ / "cache");
  Program p(root_ / "out", Env({{"XDG_CACHE_HOME", (root_ / "cache").string()}}), root_ / "work");
  ASSERT_TRUE(p.Serving(port_)) << p.Stderr();
  const std::string line = "exec: \"xdg-open\": executable file not found in $PATH\n";
  // Polled, because the port may accept connections before the failed launch has been reported.
  EXPECT_TRUE(PollUntil([&] { return p.Stdout().find(line) != std::string::npos; })) << p.Stdout();
  EXPECT_EQ(FaviconStatus(port_), "HTTP/1.1 200 OK");
  EXPECT_FALSE(p.Exited());
  p.Interrupt();
  EXPECT_EQ(p.WaitExit(), 0);
}

// Zombie children of `pid` (state Z in /proc).
int ZombieChildren(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Processes are the entries of /proc whose names are all digits; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    // The process name stands in parentheses and may itself contain spaces or ")", so the search
    // is for the last one. In "42 (a) b) Z 7" the text two characters after it is "Z 7": the
    // state, then the parent's pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid && ppid == pid && state == 'Z') ++n;
  }
  return n;
}

TEST_F(StartupTest, BrowserLaunchGetsTheAddressAndLeavesNoZombie) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path got = root_ / "xdg-open.args";
  {
    // The inner block closes the script before it is run: its text is then flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream stub(bin / "xdg-open");
    // The stub records its argument count and first argument in a temporary file and then renames
    // it, so that once `got` exists it is complete. It calls mv by its full path because PATH
    // holds the stub's directory alone.
    stub << "#!/bin/sh\n"
         << "printf '%s|%s\\n' \"$#\" \"$1\" > '" << got.string() << ".tmp'\n"
         << "exec /bin/mv '" << got.string() << ".tmp' '" << got.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(root_ / "cache");
  Program p(root_ / "out",
            Env({{"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"INKLOOM_LIBRARY", (root_ / "library").string()},
                 {"PATH", bin.string()}}),
            root_ / "work");
  ASSERT_TRUE(p.Serving(port_)) << p.Stderr();
  ASSERT_TRUE(PollUntil([&] { return fs::exists(got); }));
  // The leading 1 is the argument count: the address arrives as a single argument, with nothing
  // else beside it.
  EXPECT_EQ(ReadFile(got), "1|http://localhost:" + std::to_string(port_) + "\n");
  // A child that has exited stays a zombie until its parent waits for it; polling gives the
  // program time to do so.
  EXPECT_TRUE(PollUntil([&] { return ZombieChildren(p.pid()) == 0; }));
  // The address once it listens; a launch that worked adds nothing.
  EXPECT_EQ(p.Stdout(),
            "Server starting...\nInkloom is at http://localhost:" + std::to_string(port_) +
                "\nLocal library: " + (root_ / "library").string() +
                " (not there yet: put comic archives or folders of images there)\n");
  p.Interrupt();
  EXPECT_EQ(p.WaitExit(), 0);
}

// A headless machine has xdg-open but no browser: xdg-open fails, and its
// output went to /dev/null, so the program says so, with the address.
TEST_F(StartupTest, FailingOpenerIsReportedAndServingGoesOn) {
  struct Case {
    std::string name;
    std::string script;  // the stub's last line
    std::string why;
  };
  // In the second script "$$" is the shell's own pid, so the opener itself dies of the signal
  // rather than exiting with a status. SIGTERM is number 15, as the expected text says.
  const Case cases[] = {
      {"non-zero exit", "exit 3", "xdg-open exited with status 3"},
      {"killed", "kill -TERM $$", "xdg-open was ended by signal 15"},
  };
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::create_directories(root_ / "cache");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the stub of the one before; as above, the stream is closed by the end
    // of the statement, before the script can be run.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    Program p(root_ / "out",
              Env({{"XDG_CACHE_HOME", (root_ / "cache").string()},
                   {"INKLOOM_LIBRARY", (root_ / "library").string()},
                   {"PATH", bin.string()}}),
              root_ / "work");
    ASSERT_TRUE(p.Serving(port_)) << p.Stderr();
    const std::string address = "http://localhost:" + std::to_string(port_);
    const std::string want = "Server starting...\nInkloom is at " + address +
                             "\nLocal library: " + (root_ / "library").string() +
                             " (not there yet: put comic archives or folders of images there)" +
                             "\nThe browser could not be opened (" + c.why + "); open " + address +
                             " in a browser yourself\n";
    // The whole output is compared, so an extra or repeated line fails the case too. It is polled
    // because the last line can be written only after the opener has ended, which may be later
    // than the port's first accept.
    EXPECT_TRUE(PollUntil([&] { return p.Stdout() == want; })) << p.Stdout();
    EXPECT_EQ(FaviconStatus(port_), "HTTP/1.1 200 OK");
    p.Interrupt();
    EXPECT_EQ(p.WaitExit(), 0);
    port_ = FreePort();
  }
}

TEST_F(StartupTest, OtherTerminationSignalsSkipTheCloseLine) {
  fs::create_directories(root_ / "cache");
  Program p(root_ / "out", Env({{"XDG_CACHE_HOME", (root_ / "cache").string()}}), root_ / "work");
  ASSERT_TRUE(p.Serving(port_));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.WaitExit(), -1);  // died of the signal
  // On SIGINT this line is printed during shutdown. Its absence shows that SIGTERM keeps its
  // default action and ends the program without going that way.
  EXPECT_EQ(p.Stdout().find("Attempting to save and close DB"), std::string::npos);
}

}  // namespace
