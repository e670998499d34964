#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/key_decoder.h"
#include "platform/render.h"

namespace vexa {

namespace {

// ---------------------------------------------------------------------------
// What the signal handlers need, kept outside any object: a handler may run
// at any instruction, so it reads only plain data and lock-free atomics and
// calls only async-signal-safe functions. There is one terminal per process.

static_assert(std::atomic<int>::is_always_lock_free);

// The bytes that hand the terminal back, prepared in advance because a
// handler cannot build strings. Two buffers: the main line fills the one
// not in use and then switches, so a handler always finds a whole one.
// They hold a whole redraw of the normal screen (at most 25 rows of 80
// cells of a colour change and a three-byte glyph, about 30 KB).
constexpr size_t kRestoreCapacity = 64 * 1024;
struct RestoreBytes {
  char bytes[kRestoreCapacity];
  size_t size;
};
RestoreBytes g_restore[2];
std::atomic<int> g_restore_index{0};

std::atomic<int> g_open{0};  // a Terminal exists
std::atomic<int> g_raw{0};   // raw mode is in force and has to be given back
std::atomic<int> g_redraw{0};
int g_in_fd = -1;
int g_out_fd = -1;
termios g_cooked;  // the modes found at Open, given back at the end
termios g_raw_modes;
int g_wake[2] = {-1, -1};  // self-pipe: a handler wakes the key wait

// Sent from outside to end the run: exit code 1.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The program's own faults, handled whatever was set before, as ignoring
// them cannot keep the process alive anyway.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// Every other signal whose default action ends the process (the real-time
// ones besides), handled unless the process was started with it ignored:
// then it stays ignored, as whoever started the program asked.
constexpr int kOtherEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM, SIGSTKFLT,
                                       SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kRedrawSignals[] = {SIGCONT, SIGWINCH};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

// The stack the handlers run on, so that even a stack overflow gives the
// terminal back. Mapped once, with a guard page below it, and kept.
void* g_alternate_stack = nullptr;
size_t g_alternate_stack_size = 0;
bool g_own_alternate_stack = false;

// Writes everything, as write(2) may take less; async-signal-safe.
void RawWriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// Whether this process may change the terminal's modes without being
// stopped for it. A terminal that is not our controlling one (a test's
// pseudo-terminal) has no foreground to lose.
bool InForeground() {
  const pid_t foreground = tcgetpgrp(g_in_fd);
  return foreground == -1 || foreground == getpgrp();
}

// Gives the terminal back; async-signal-safe, and harmless when repeated.
void GiveBack() {
  if (g_raw.exchange(0) == 0) return;
  // In the background the shell owns the terminal and has set its own
  // modes; touching them would only stop this process.
  if (!InForeground()) return;
  const RestoreBytes& restore = g_restore[g_restore_index.load()];
  RawWriteAll(g_out_fd, restore.bytes, restore.size);
  tcsetattr(g_in_fd, TCSADRAIN, &g_cooked);
}

void TakeRaw() {
  if (!InForeground()) return;
  if (tcsetattr(g_in_fd, TCSADRAIN, &g_raw_modes) == 0) g_raw.store(1);
}

void Wake() {
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = write(g_wake[1], "w", 1);
  errno = saved;
}

void OnEndSignal(int) {
  GiveBack();
  _exit(1);
}

bool IsFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// Any signal that ends the process: the terminal first, then the signal
// takes its own course (a core dump, a sanitizer's report, the parent
// seeing what ended it) through what was there before.
void OnEndingSignal(int sig, siginfo_t* info, void*) {
  GiveBack();
  struct sigaction previous = g_previous[sig];
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
    previous.sa_handler = SIG_DFL;
  }
  sigaction(sig, &previous, nullptr);
  // A fault the program made repeats itself as soon as this returns, and
  // reaches the previous handling with its own details; a signal that was
  // sent is sent again, and arrives once this returns.
  if (IsFault(sig) && info != nullptr && info->si_code > 0) return;
  raise(sig);
}

void OnStopSignal(int sig) {
  const int saved = errno;
  // Stop as the shell expects, but with the terminal usable meanwhile.
  GiveBack();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(sig, &stop, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  // Continued.
  struct sigaction again {};
  again.sa_handler = OnStopSignal;
  sigemptyset(&again.sa_mask);
  again.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(sig, &again, nullptr);
  TakeRaw();
  g_redraw.store(1);
  Wake();
  errno = saved;
}

void OnRedrawSignal(int sig) {
  const int saved = errno;
  if (sig == SIGCONT) TakeRaw();
  // Continued or resized: what the terminal shows is not known any more.
  g_redraw.store(1);
  Wake();
  errno = saved;
}

// `exclusive`: every other signal waits until the handler is done, so a
// second one cannot end the process while the first gives the terminal
// back.
void Install(int sig, struct sigaction action, bool exclusive) {
  if (exclusive) {
    sigfillset(&action.sa_mask);
  } else {
    sigemptyset(&action.sa_mask);
  }
  action.sa_flags |= SA_ONSTACK;
  if (sigaction(sig, &action, &g_previous[sig]) == 0) g_installed[sig] = true;
}

void InstallPlain(int sig, void (*handler)(int), int flags, bool exclusive) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  Install(sig, action, exclusive);
}

void InstallEnding(int sig) {
  struct sigaction action {};
  action.sa_sigaction = OnEndingSignal;
  action.sa_flags = SA_SIGINFO;
  Install(sig, action, true);
}

bool StartedIgnored(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

void InstallHandlers() {
  for (int sig : kEndSignals) InstallPlain(sig, OnEndSignal, 0, true);
  for (int sig : kCrashSignals) InstallEnding(sig);
  for (int sig : kOtherEndingSignals) {
    if (!StartedIgnored(sig)) InstallEnding(sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (!StartedIgnored(sig)) InstallEnding(sig);
  }
  for (int sig : kStopSignals) InstallPlain(sig, OnStopSignal, SA_RESTART, false);
  for (int sig : kRedrawSignals) InstallPlain(sig, OnRedrawSignal, SA_RESTART, false);
}

void RemoveHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!g_installed[sig]) continue;
    sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
  }
}

// Sets up the handlers' own stack, unless one is in place already (a
// sanitizer's).
void EnsureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE)) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (g_alternate_stack == nullptr) {
    const long suggested = sysconf(_SC_SIGSTKSZ);
    g_alternate_stack_size = std::max<size_t>(64 * 1024, suggested > 0 ? 4 * suggested : 0);
    g_alternate_stack_size = (g_alternate_stack_size + page - 1) / page * page;
    void* memory = mmap(nullptr, g_alternate_stack_size + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    // A handler that overran the stack would fault here, not write over
    // whatever lies below.
    mprotect(memory, page, PROT_NONE);
    g_alternate_stack = static_cast<char*>(memory) + page;
  }
  stack_t ours{};
  ours.ss_sp = g_alternate_stack;
  ours.ss_size = g_alternate_stack_size;
  ours.ss_flags = 0;
  g_own_alternate_stack = sigaltstack(&ours, nullptr) == 0;
}

void ReleaseAlternateStack() {
  if (!g_own_alternate_stack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  g_own_alternate_stack = false;
}

// An exit() from anywhere still hands the terminal back.
void GiveBackAtExit() {
  if (g_open.load()) GiveBack();
}

// Fills the spare restore buffer and makes it the one in use: `bytes`, or
// `fallback` should they not fit (never a part of either).
void SetRestoreBytes(std::string_view bytes, std::string_view fallback) {
  if (bytes.size() > kRestoreCapacity) bytes = fallback;
  const int spare = 1 - g_restore_index.load();
  const size_t size = std::min(bytes.size(), kRestoreCapacity);
  std::memcpy(g_restore[spare].bytes, bytes.data(), size);
  g_restore[spare].size = size;
  g_restore_index.store(spare);
}

// ---------------------------------------------------------------------------
// The operating system calls the main line makes, each wrapped once so that
// a failure says which call failed and why.

std::string Failure(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

struct Size {
  int columns;
  int rows;
  // A terminal that cannot tell (a serial line) is not known to be small.
  bool Known() const { return columns > 0 && rows > 0; }
  bool TooSmall() const { return Known() && (columns < kColumns || rows < kRows); }
  friend bool operator==(const Size&, const Size&) = default;
};

std::expected<Size, std::string> GetWindowSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(Failure("ioctl(TIOCGWINSZ)", errno));
  return Size{ws.ws_col, ws.ws_row};
}

std::expected<termios, std::string> GetModes(int fd) {
  termios modes{};
  if (tcgetattr(fd, &modes) != 0) return std::unexpected(Failure("tcgetattr", errno));
  return modes;
}

std::expected<void, std::string> SetModes(int fd, const termios& modes) {
  if (tcsetattr(fd, TCSADRAIN, &modes) != 0) return std::unexpected(Failure("tcsetattr", errno));
  return {};
}

std::expected<void, std::string> MakeWakePipe(int (&fds)[2]) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(Failure("pipe2", errno));
  return {};
}

std::expected<void, std::string> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Someone left the terminal non-blocking; wait until it takes more.
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) return std::unexpected(Failure("poll", errno));
      continue;
    }
    return std::unexpected(Failure("write", errno));
  }
  return {};
}

// Bytes read: 0 at the end of input, nullopt when nothing is there after
// all (a terminal someone left non-blocking).
std::expected<std::optional<size_t>, std::string> ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    return std::unexpected(Failure("read", errno));
  }
}

// The number of descriptors ready; 0 on timeout or when a signal broke in.
std::expected<int, std::string> Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const int n = poll(fds, count, timeout_ms);
  if (n >= 0) return n;
  if (errno == EINTR) return 0;
  return std::unexpected(Failure("poll", errno));
}

std::expected<void, std::string> FlushInput(int fd) {
  if (tcflush(fd, TCIFLUSH) != 0) return std::unexpected(Failure("tcflush", errno));
  return {};
}

// The terminal went away under a running program (the line hung up, the
// emulator closed without a SIGHUP reaching us): the run cannot go on and
// ends as a hang-up would end it.
[[noreturn]] void LostTerminal(const std::string& reason) {
  GiveBack();
  const std::string line = "vexafix: the terminal is gone (" + reason + ")\n";
  RawWriteAll(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

}  // namespace

struct Terminal::Impl {
  Impl(Screen& s, uint16_t codepage, int in, int out, const TerminalKind& kind)
      : screen(s),
        decoder(codepage),
        in_fd(in),
        out_fd(out),
        linux_console(kind.linux_console),
        monochrome(!kind.colours) {}

  RenderOptions Options(bool full_redraw) const {
    return RenderOptions{
        .full_redraw = full_redraw, .linux_console = linux_console, .monochrome = monochrome};
  }

  void Write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (auto written = WriteAll(out_fd, bytes); !written) LostTerminal(written.error());
  }

  void DrainWake() {
    char sink[64];
    while (read(g_wake[0], sink, sizeof sink) > 0) {
    }
  }

  void Present() {
    bool full = !drawn;
    if (g_redraw.exchange(0)) full = true;
    DrainWake();
    const auto size = GetWindowSize(out_fd);
    if (size && size->TooSmall()) {
      if (!small || *size != small_size) Write(RenderSmallNotice(size->columns, size->rows));
      small = true;
      small_size = *size;
      Write(RenderTones(screen.tones() - shown.tones, linux_console));
      shown.tones = screen.tones();
      // The notice stays; the cursor comes back below it.
      const std::string restore = RenderRestore(CursorPosition{2, 0}, linux_console);
      SetRestoreBytes(restore, restore);
      return;
    }
    if (small) {
      small = false;
      full = true;
    }
    const Frame next = CaptureFrame(screen);
    Write(RenderUpdate(shown, next, Options(full)));
    shown = next;
    drawn = true;
    PrepareRestore();
  }

  // What a handler writes when the process ends now: the normal screen
  // drawn again if the pop-up is up, as at the end of a run, and the
  // terminal's colours and cursor given back.
  void PrepareRestore() {
    if (!screen.popup_active()) {
      SetRestoreBytes(RenderRestore(shown.cursor, linux_console), {});
      return;
    }
    Frame normal = CaptureNormalFrame(screen);
    normal.tones = shown.tones;
    std::string restore = RenderUpdate(shown, normal, Options(true));
    restore += RenderRestore(normal.cursor, linux_console);
    SetRestoreBytes(restore, RenderRestore(shown.cursor, linux_console));
  }

  // A pause that really lasts, but redraws at once what a resize or a
  // return from the background disturbed meanwhile.
  void Sleep(uint32_t milliseconds) {
    const auto now_ns = [] {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
    };
    const uint64_t until = now_ns() + uint64_t{milliseconds} * 1000000;
    Present();
    for (uint64_t now = now_ns(); now < until; now = now_ns()) {
      pollfd wake{g_wake[0], POLLIN, 0};
      // Rounded up, so the pause never ends short of its time.
      const auto left_ms = static_cast<int>((until - now + 999999) / 1000000);
      const auto ready = Poll(&wake, 1, left_ms);
      if (!ready) LostTerminal(ready.error());
      if (wake.revents != 0) Present();
    }
  }

  Key WaitKey() {
    for (;;) {
      Present();
      const uint64_t now = MonotonicMs();
      if (auto key = decoder.Next(now)) return *key;
      int timeout = -1;
      if (auto deadline = decoder.Deadline()) {
        // A millisecond more, so the wait never ends just short of it.
        timeout = *deadline > now ? static_cast<int>(*deadline - now) + 1 : 0;
      }
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      const auto ready = Poll(fds, 2, timeout);
      if (!ready) LostTerminal(ready.error());
      if (fds[0].revents != 0) {
        char bytes[256];
        const auto got = ReadSome(in_fd, bytes, sizeof bytes);
        if (!got) LostTerminal(got.error());
        if (*got == size_t{0}) LostTerminal("end of input");
        if (*got) decoder.Feed(std::string_view(bytes, **got), MonotonicMs());
      }
    }
  }

  void Discard() {
    // Keys in the kernel's queue and keys already read but not yet taken.
    if (auto flushed = FlushInput(in_fd); !flushed) LostTerminal(flushed.error());
    decoder.Reset();
  }

  Screen& screen;
  KeyDecoder decoder;
  int in_fd;
  int out_fd;
  bool linux_console;
  bool monochrome;
  Frame shown;  // what the terminal shows, as far as the model goes
  bool drawn = false;
  bool small = false;
  Size small_size{0, 0};
};

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::Open(Screen& screen,
                                                                     uint16_t codepage,
                                                                     const TerminalKind& kind,
                                                                     int in_fd, int out_fd) {
  if (g_open.load()) return std::unexpected("the terminal is already in use");
  if (!isatty(in_fd)) return std::unexpected("standard input is not a terminal");
  if (!isatty(out_fd)) return std::unexpected("standard output is not a terminal");
  if (!kind.cursor_addressing) {
    return std::unexpected("TERM=" + kind.name +
                           " is a terminal that cannot place its cursor; the installer's screen "
                           "needs one that can");
  }
  const auto size = GetWindowSize(out_fd);
  if (!size) return std::unexpected(size.error());
  if (size->TooSmall()) {
    return std::unexpected("the terminal has " + std::to_string(size->columns) + "x" +
                           std::to_string(size->rows) + " cells; at least 80x25 are needed");
  }
  const auto cooked = GetModes(in_fd);
  if (!cooked) return std::unexpected(cooked.error());
  int wake[2];
  if (auto made = MakeWakePipe(wake); !made) return std::unexpected(made.error());

  auto impl = std::make_unique<Impl>(screen, codepage, in_fd, out_fd, kind);

  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_cooked = *cooked;
  g_raw_modes = *cooked;
  cfmakeraw(&g_raw_modes);
  g_raw_modes.c_cc[VMIN] = 1;
  g_raw_modes.c_cc[VTIME] = 0;
  g_wake[0] = wake[0];
  g_wake[1] = wake[1];
  g_redraw.store(0);
  // Until the first frame is drawn the cursor stays where the shell left it.
  const std::string untouched = RenderRestore(std::nullopt, kind.linux_console);
  SetRestoreBytes(untouched, untouched);
  static const bool at_exit_registered = std::atexit(GiveBackAtExit) == 0;
  (void)at_exit_registered;
  g_open.store(1);
  EnsureAlternateStack();
  InstallHandlers();
  if (auto raw = SetModes(in_fd, g_raw_modes); !raw) {
    RemoveHandlers();
    ReleaseAlternateStack();
    g_open.store(0);
    close(wake[0]);
    close(wake[1]);
    return std::unexpected(raw.error());
  }
  g_raw.store(1);
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::~Terminal() {
  // The terminal first: a signal arriving after this finds nothing to give
  // back and simply ends the process.
  GiveBack();
  RemoveHandlers();
  ReleaseAlternateStack();
  g_open.store(0);
  close(g_wake[0]);
  close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
}

Key Terminal::WaitKey() {
  return impl_->WaitKey();
}
void Terminal::Discard() {
  impl_->Discard();
}
void Terminal::Present() {
  impl_->Present();
}
bool Terminal::NeedsRedraw() const {
  return g_redraw.load() != 0;
}
void Terminal::Sleep(uint32_t milliseconds) {
  impl_->Sleep(milliseconds);
}
uint64_t Terminal::NowMs() {
  return MonotonicMs();
}

}  // namespace vexa
