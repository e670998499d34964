// The real terminal on a pseudo-terminal: the test holds the master side,
// as a terminal emulator would, and the Terminal runs on the slave side.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "tests/platform/vt_screen.h"

namespace vexa {
namespace {

using testing::VtScreen;

class PseudoTerminal {
 public:
  explicit PseudoTerminal(int columns = kColumns, int rows = kRows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) std::abort();
    Resize(columns, rows);
    tcgetattr(slave_, &initial_);
  }
  ~PseudoTerminal() {
    close(slave_);
    if (master_ >= 0) close(master_);
  }

  int slave() const { return slave_; }
  // The emulator goes away.
  void HangUp() {
    close(master_);
    master_ = -1;
  }
  const termios& initial() const { return initial_; }

  void Resize(int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Types at the terminal.
  void Type(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }

  // What the program sent, read until the line is quiet for a moment.
  std::string Output() {
    std::string out;
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) return out;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  termios Modes() const {
    termios modes{};
    tcgetattr(slave_, &modes);
    return modes;
  }

  bool Raw() const {
    const termios m = Modes();
    return (m.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
           (m.c_iflag & (ICRNL | IXON)) == 0 && (m.c_oflag & OPOST) == 0 && m.c_cc[VMIN] == 1;
  }

  bool BackAsFound() const {
    const termios m = Modes();
    return m.c_iflag == initial_.c_iflag && m.c_oflag == initial_.c_oflag &&
           m.c_cflag == initial_.c_cflag && m.c_lflag == initial_.c_lflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
};

// The terminal most tests run on: colours and cursor addressing.
const TerminalKind kXterm{.name = "xterm-256color"};
// One without colours, and one without a cursor to place.
const TerminalKind kVt100{.name = "vt100", .colours = false};
const TerminalKind kDumb{.name = "dumb", .colours = false, .cursor_addressing = false};

std::unique_ptr<Terminal> OpenOn(Screen& screen, PseudoTerminal& pty, uint16_t codepage = 437,
                                 const TerminalKind& kind = kXterm) {
  auto terminal = Terminal::Open(screen, codepage, kind, pty.slave(), pty.slave());
  if (!terminal) {
    ADD_FAILURE() << terminal.error();
    return nullptr;
  }
  return std::move(*terminal);
}

TEST(Terminal, RefusesWithoutDrawingAnything) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  PseudoTerminal pty;
  PseudoTerminal narrow(79, 25);
  PseudoTerminal short_one(80, 24);
  const struct {
    const char* name;
    int in_fd;
    int out_fd;
    const TerminalKind& kind;
    PseudoTerminal* shown_on;
    const char* reason;
  } cases[] = {
      {"input is a pipe", pipe_fds[0], pty.slave(), kXterm, &pty,
       "standard input is not a terminal"},
      {"output is a pipe", pty.slave(), pipe_fds[1], kXterm, &pty,
       "standard output is not a terminal"},
      {"too narrow", narrow.slave(), narrow.slave(), kXterm, &narrow, "79x25"},
      {"too short", short_one.slave(), short_one.slave(), kXterm, &short_one, "80x24"},
      {"no cursor to place", pty.slave(), pty.slave(), kDumb, &pty,
       "TERM=dumb is a terminal that cannot place its cursor"},
  };
  for (const auto& c : cases) {
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, c.kind, c.in_fd, c.out_fd);
    ASSERT_FALSE(terminal.has_value()) << c.name;
    EXPECT_NE(terminal.error().find(c.reason), std::string::npos)
        << c.name << ": " << terminal.error();
    EXPECT_EQ(terminal.error().find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(c.shown_on->Output(), "") << c.name;
    EXPECT_TRUE(c.shown_on->BackAsFound()) << c.name;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Terminal, TakesRawModeAndGivesTheTerminalBack) {
  PseudoTerminal pty;
  Screen screen;
  {
    auto terminal = OpenOn(screen, pty);
    ASSERT_TRUE(terminal);
    EXPECT_TRUE(pty.Raw());
    Screen other;
    EXPECT_FALSE(Terminal::Open(other, 437, kXterm, pty.slave(), pty.slave()).has_value());

    screen.SetCursorPosition(5, 0);
    screen.WriteTty("\x1b[0;36;40mHello");
    CursorShape hidden = screen.GetCursorShape();
    hidden.attribute = -1;
    screen.SetCursorShape(hidden);
    terminal->Present();
    VtScreen vt;
    vt.Feed(pty.Output());
    EXPECT_TRUE(vt.errors().empty());
    EXPECT_EQ(vt.DiffersFrom(screen.visible()), "");
    EXPECT_FALSE(vt.cursor_visible());
    // Brought up to date already: nothing more to send.
    terminal->Present();
    EXPECT_EQ(pty.Output(), "");
    screen.SetCursorPosition(8, 0);
    terminal->Present();
    pty.Output();
  }
  EXPECT_TRUE(pty.BackAsFound());
  // Colours reset, the cursor shown where the program left it, although the
  // model still hides it.
  EXPECT_EQ(pty.Output(), "\x1b[0m\x1b[9;1H\x1b[?25h");
  EXPECT_TRUE(screen.GetCursorShape().hidden());
}

TEST(Terminal, WaitKeyDecodesWhatIsTyped) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty);
  ASSERT_TRUE(terminal);
  pty.Type("\x1b[A\xc3\xa9\r");
  EXPECT_EQ(terminal->WaitKey(), (Key{0, 0x48}));
  EXPECT_EQ(terminal->WaitKey(), (Key{0x82, 0}));
  EXPECT_EQ(terminal->WaitKey(), (Key{13, 0}));

  pty.Type("\x1b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(terminal->WaitKey(), (Key{27, 0}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(Terminal, DoubleByteCharactersArriveAsTwoKeys) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty, 932);
  ASSERT_TRUE(terminal);
  pty.Type("あ");
  EXPECT_EQ(terminal->WaitKey(), (Key{0x82, 0}));
  EXPECT_EQ(terminal->WaitKey(), (Key{0xA0, 0}));
}

TEST(Terminal, DiscardDropsWhatWasTypedBefore) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty);
  ASSERT_TRUE(terminal);
  // One key read already and waiting in the decoder, more in the kernel.
  pty.Type("ab\x1b");
  EXPECT_EQ(terminal->WaitKey(), (Key{'a', 0}));
  pty.Type("cd");
  pollfd fd{pty.slave(), POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 1000), 1);
  terminal->Discard();
  pty.Type("z");
  EXPECT_EQ(terminal->WaitKey(), (Key{'z', 0}));
}

TEST(Terminal, ASmallerTerminalShowsANoticeUntilItIsLargeEnough) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty);
  ASSERT_TRUE(terminal);
  screen.WriteTty("before");
  terminal->Present();
  pty.Output();

  pty.Resize(60, 20);
  raise(SIGWINCH);
  screen.SetCursorPosition(3, 0);
  screen.WriteTty("while small");
  screen.Tone();
  terminal->Present();
  const std::string notice = pty.Output();
  EXPECT_NE(notice.find("Terminal too small."), std::string::npos);
  EXPECT_NE(notice.find("60x20"), std::string::npos);
  EXPECT_EQ(notice.find("while small"), std::string::npos);
  EXPECT_NE(notice.find('\a'), std::string::npos);
  terminal->Present();
  EXPECT_EQ(pty.Output(), "");

  // Still too small, at another size: the notice names the new one.
  pty.Resize(70, 22);
  raise(SIGWINCH);
  terminal->Present();
  const std::string resized = pty.Output();
  EXPECT_NE(resized.find("70x22"), std::string::npos) << resized;
  EXPECT_EQ(resized.find("60x20"), std::string::npos) << resized;
  EXPECT_EQ(resized.find("while small"), std::string::npos);

  pty.Resize(100, 30);
  raise(SIGWINCH);
  terminal->Present();
  VtScreen vt(100, 30);
  vt.Feed(pty.Output());
  EXPECT_TRUE(vt.errors().empty());
  EXPECT_EQ(vt.RowText(0), "before");
  EXPECT_EQ(vt.RowText(3), "while small");
  EXPECT_EQ(vt.DiffersFrom(screen.visible()), "");
  // The tone was sounded while small, and is not sounded again.
  EXPECT_EQ(vt.bells(), 0);
}

TEST(Terminal, ContinuedItTakesRawModeAgainAndRedraws) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty);
  ASSERT_TRUE(terminal);
  screen.WriteTty("shown");
  terminal->Present();
  pty.Output();

  // Meanwhile the shell had the terminal back in its own modes.
  tcsetattr(pty.slave(), TCSANOW, &pty.initial());
  raise(SIGCONT);
  EXPECT_TRUE(pty.Raw());
  terminal->Present();
  VtScreen vt;
  vt.Feed(pty.Output());
  EXPECT_EQ(vt.clears(), 1);
  EXPECT_EQ(vt.DiffersFrom(screen.visible()), "");
}

TEST(Terminal, SuspendedItGivesTheTerminalBackUntilContinued) {
  PseudoTerminal pty;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process group of its own keeps it from being orphaned, which would
    // make the kernel ignore the stop.
    setpgid(0, 0);
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kXterm, pty.slave(), pty.slave());
    if (!terminal) _exit(3);
    screen.SetCursorPosition(8, 0);
    (*terminal)->Present();
    raise(SIGTSTP);
    if (!pty.Raw()) _exit(4);
    screen.WriteTty("after");
    (*terminal)->Present();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  EXPECT_TRUE(pty.BackAsFound());
  const std::string before_stop = pty.Output();
  EXPECT_TRUE(before_stop.ends_with("\x1b[0m\x1b[9;1H\x1b[?25h"))
      << ::testing::PrintToString(before_stop);

  kill(child, SIGCONT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: not raw again after SIGCONT";
  // Everything is drawn again, not only what changed.
  VtScreen vt;
  vt.Feed(pty.Output());
  EXPECT_EQ(vt.clears(), 1);
  EXPECT_EQ(vt.RowText(8), "after");
}

TEST(Terminal, TheLinuxConsoleGetsThePitchOfTheToneAndItsDefaultsBack) {
  PseudoTerminal pty;
  {
    Screen screen;
    auto terminal = OpenOn(screen, pty, 437, TerminalKind{.name = "linux", .linux_console = true});
    ASSERT_TRUE(terminal);
    terminal->Present();
    pty.Output();
    screen.Tone();
    terminal->Present();
    EXPECT_EQ(pty.Output(), "\x1b[10;800]\x1b[11;425]\a");
  }
  EXPECT_NE(pty.Output().find("\x1b[10]\x1b[11]"), std::string::npos);
}

TEST(Terminal, AWaitOnATerminalThatWentAwayEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto run = [] {
    PseudoTerminal pty;
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kXterm, pty.slave(), pty.slave());
    if (!terminal) std::_Exit(3);
    // Drawn already, so it is the key wait that finds the line dead.
    (*terminal)->Present();
    pty.HangUp();
    alarm(5);  // a wait that spins on the dead line fails instead of hanging
    (*terminal)->WaitKey();
    std::_Exit(4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "the terminal is gone");
}

// A child about to end on purpose leaves no core file behind.
void NoCoreDumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

bool EndedByCrash(int status) {
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// The normal screen a run left before its pop-up: text on row 5, the cursor
// on row 8.
void DrawNormalScreen(Screen& screen) {
  screen.SetCursorPosition(5, 0);
  screen.WriteTty("\x1b[1;37;44mleft on the normal screen");
  screen.SetCursorPosition(8, 0);
}

// The pop-up over it, in other colours, with the cursor hidden.
void DrawPopUp(Screen& screen) {
  screen.BeginPopUp();
  screen.WriteTty("\x1b[0;36;40m");
  screen.ClearAll(Cell{' ', 0x03});
  screen.SetCursorPosition(2, 10);
  screen.WriteTty("the pop-up");
  CursorShape hidden = screen.GetCursorShape();
  hidden.attribute = -1;
  screen.SetCursorShape(hidden);
}

constexpr char kHandedBack[] = "\x1b[0m\x1b[9;1H\x1b[?25h";

// The terminal after the end: given back as found, showing the normal
// screen with the cursor shown where the run left it.
void ExpectHandedBackWithTheNormalScreen(PseudoTerminal& pty, const std::string& what) {
  EXPECT_TRUE(pty.BackAsFound()) << what;
  const std::string out = pty.Output();
  VtScreen vt;
  vt.Feed(out);
  EXPECT_TRUE(vt.errors().empty()) << what;
  Screen expected;
  DrawNormalScreen(expected);
  EXPECT_EQ(vt.DiffersFrom(expected.normal()), "") << what;
  EXPECT_TRUE(out.ends_with(kHandedBack)) << what << ": " << ::testing::PrintToString(out);
}

// How a signal ends the process: exit code 1 for the three that end a run,
// the signal itself for the rest. The program's own faults may instead end
// in a sanitizer's report.
enum class Ending { kExitCodeOne, kTheSignal, kCrash };

Ending EndingOf(int sig) {
  if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT) return Ending::kExitCodeOne;
  if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT) {
    return Ending::kCrash;
  }
  return Ending::kTheSignal;
}

class TerminalEnds : public ::testing::TestWithParam<int> {};

TEST_P(TerminalEnds, ThroughTheSignalWithTheNormalScreenBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const int sig = GetParam();
  PseudoTerminal pty;
  const auto run = [&] {
    NoCoreDumps();
    // As a process starts; the runner of the tests may have left it ignored.
    signal(sig, SIG_DFL);
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kXterm, pty.slave(), pty.slave());
    if (!terminal) std::_Exit(3);
    DrawNormalScreen(screen);
    (*terminal)->Present();
    DrawPopUp(screen);
    (*terminal)->Present();
    raise(sig);
    std::_Exit(4);
  };
  switch (EndingOf(sig)) {
    case Ending::kExitCodeOne:
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
      break;
    case Ending::kTheSignal:
      EXPECT_EXIT(run(), ::testing::KilledBySignal(sig), "");
      break;
    case Ending::kCrash:
      EXPECT_EXIT(run(), EndedByCrash, "");
      break;
  }
  ExpectHandedBackWithTheNormalScreen(pty, std::to_string(sig));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalEnds,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGSEGV, SIGABRT, SIGBUS,
                                           SIGFPE, SIGILL, SIGQUIT, SIGTRAP, SIGSYS, SIGUSR1,
                                           SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                           if (info.param == SIGRTMIN) return std::string("RTMIN");
                           if (info.param == SIGRTMAX) return std::string("RTMAX");
                           return std::string(sigabbrev_np(info.param));
                         });

TEST(Terminal, WithoutColoursNoColourIsSentToTheEnd) {
  GTEST_FLAG_SET(death_test_style, "fast");
  PseudoTerminal pty;
  const auto run = [&] {
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kVt100, pty.slave(), pty.slave());
    if (!terminal) std::_Exit(3);
    DrawNormalScreen(screen);
    (*terminal)->Present();
    DrawPopUp(screen);
    (*terminal)->Present();
    // The bytes prepared for a signal draw the normal screen again too.
    raise(SIGTERM);
    std::_Exit(4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(pty.BackAsFound());
  const std::string out = pty.Output();
  // This terminal fails on any colour.
  VtScreen vt = VtScreen::Monochrome();
  vt.Feed(out);
  EXPECT_EQ(vt.errors(), std::vector<std::string>{});
  Screen expected;
  DrawNormalScreen(expected);
  EXPECT_EQ(vt.GlyphsDifferFrom(expected.normal()), "");
  // Bright white on blue: bold on reverse video, on a plain screen.
  EXPECT_EQ(vt.At(5, 0).look, VtScreen::kBold | VtScreen::kReverse);
  EXPECT_EQ(vt.At(6, 0).look, 0);
  EXPECT_TRUE(out.ends_with(kHandedBack)) << ::testing::PrintToString(out);
}

TEST(Terminal, ASignalIgnoredWhenTheProgramStartedStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "fast");
  PseudoTerminal pty;
  const auto run = [&] {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kXterm, pty.slave(), pty.slave());
    if (!terminal) std::_Exit(3);
    (*terminal)->Present();
    raise(SIGPIPE);
    raise(SIGUSR1);
    if (!pty.Raw()) std::_Exit(4);
    terminal->reset();
    std::_Exit(pty.BackAsFound() ? 0 : 5);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Goes deeper until the stack runs out; the compiler cannot see that it
// never returns.
[[gnu::noinline]] size_t Deeper(size_t depth, volatile char* above) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  frame[1] = above != nullptr ? above[0] : 0;
  if (depth == std::numeric_limits<size_t>::max()) return static_cast<size_t>(frame[1]);
  return Deeper(depth + 1, frame) + static_cast<size_t>(frame[0]);
}

TEST(Terminal, AStackOverflowGivesTheTerminalBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  PseudoTerminal pty;
  const auto run = [&] {
    NoCoreDumps();
    Screen screen;
    auto terminal = Terminal::Open(screen, 437, kXterm, pty.slave(), pty.slave());
    if (!terminal) std::_Exit(3);
    DrawNormalScreen(screen);
    (*terminal)->Present();
    DrawPopUp(screen);
    (*terminal)->Present();
    std::_Exit(static_cast<int>(Deeper(0, nullptr) % 2) + 4);
  };
  EXPECT_EXIT(run(), EndedByCrash, "");
  ExpectHandedBackWithTheNormalScreen(pty, "stack overflow");
}

TEST(Terminal, APauseRedrawsAtOnceWhatAResizeOrAContinueDisturbed) {
  PseudoTerminal pty;
  Screen screen;
  auto terminal = OpenOn(screen, pty);
  ASSERT_TRUE(terminal);
  screen.WriteTty("before");
  terminal->Present();
  pty.Output();

  const struct {
    const char* name;
    int columns, rows;
    int sig;
    const char* shown;  // a text the terminal must have received
    int clears;         // how often it was cleared
  } cases[] = {
      {"made small", 60, 20, SIGWINCH, "Terminal too small.", 1},
      {"large again", 100, 30, SIGWINCH, "before", 1},
      {"continued", 100, 30, SIGCONT, "before", 1},
  };
  for (const auto& c : cases) {
    // The pause only ends when its time is up: whatever the terminal got,
    // it got while the pause lasted.
    std::thread disturb([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pty.Resize(c.columns, c.rows);
      kill(getpid(), c.sig);
    });
    const auto start = std::chrono::steady_clock::now();
    terminal->Sleep(400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << c.name;
    disturb.join();
    const std::string out = pty.Output();
    EXPECT_NE(out.find(c.shown), std::string::npos)
        << c.name << ": " << ::testing::PrintToString(out);
    VtScreen vt(c.columns, c.rows);
    vt.Feed(out);
    EXPECT_EQ(vt.clears(), c.clears) << c.name;
    EXPECT_FALSE(terminal->NeedsRedraw()) << c.name;
  }
}

}  // namespace
}  // namespace vexa
