#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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
struct RestoreBytes {
  char bytes[96];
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

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT, SIGWINCH};
struct sigaction g_previous[NSIG];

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

void OnCrash(int sig) {
  GiveBack();
  // Let the crash take its own course (a core dump, a sanitizer's report):
  // put back what was there before and deliver the signal again. A fault
  // repeats itself as soon as this handler returns.
  struct sigaction previous = g_previous[sig];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(sig, &previous, nullptr);
  raise(sig);
}

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, &g_previous[sig]);
}

void OnJobSignal(int sig) {
  const int saved = errno;
  if (sig == SIGTSTP) {
    // Stop as the shell expects, but with the terminal usable meanwhile.
    GiveBack();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction again {};
    again.sa_handler = OnJobSignal;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &again, nullptr);
    TakeRaw();
  } else if (sig == SIGCONT) {
    TakeRaw();
  }
  // Continued or resized: what the terminal shows is not known any more.
  g_redraw.store(1);
  Wake();
  errno = saved;
}

void InstallHandlers() {
  for (int sig : kEndSignals) Install(sig, OnEndSignal, 0);
  // On the sanitizers' alternate stack, when they have one, so that even a
  // stack overflow gives the terminal back.
  for (int sig : kCrashSignals) Install(sig, OnCrash, SA_ONSTACK);
  for (int sig : kJobSignals) Install(sig, OnJobSignal, SA_RESTART);
}

void RemoveHandlers() {
  for (int sig : kEndSignals) sigaction(sig, &g_previous[sig], nullptr);
  for (int sig : kCrashSignals) sigaction(sig, &g_previous[sig], nullptr);
  for (int sig : kJobSignals) sigaction(sig, &g_previous[sig], nullptr);
}

// An exit() from anywhere still hands the terminal back.
void GiveBackAtExit() {
  if (g_open.load()) GiveBack();
}

// Fills the spare restore buffer and makes it the one in use.
void SetRestoreBytes(std::string_view bytes) {
  const int spare = 1 - g_restore_index.load();
  const size_t size = std::min(bytes.size(), sizeof g_restore[spare].bytes);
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

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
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
  Impl(Screen& s, uint16_t codepage, int in, int out, bool linux)
      : screen(s), decoder(codepage), in_fd(in), out_fd(out), linux_console(linux) {}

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
      return;
    }
    if (small) {
      small = false;
      full = true;
    }
    const Frame next = CaptureFrame(screen);
    Write(RenderUpdate(shown, next, RenderOptions{full, linux_console}));
    shown = next;
    drawn = true;
    SetRestoreBytes(RenderRestore(shown.cursor, linux_console));
  }

  Key WaitKey() {
    for (;;) {
      Present();
      const uint64_t now = NowMs();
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
        if (*got) decoder.Feed(std::string_view(bytes, **got), NowMs());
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
  Frame shown;  // what the terminal shows, as far as the model goes
  bool drawn = false;
  bool small = false;
  Size small_size{0, 0};
};

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::Open(Screen& screen,
                                                                     uint16_t codepage, int in_fd,
                                                                     int out_fd) {
  if (g_open.load()) return std::unexpected("the terminal is already in use");
  if (!isatty(in_fd)) return std::unexpected("standard input is not a terminal");
  if (!isatty(out_fd)) return std::unexpected("standard output is not a terminal");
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

  const char* term = std::getenv("TERM");
  const bool linux_console = term != nullptr && std::string_view(term) == "linux";
  auto impl = std::make_unique<Impl>(screen, codepage, in_fd, out_fd, linux_console);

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
  SetRestoreBytes(RenderRestore(std::nullopt, linux_console));
  static const bool at_exit_registered = std::atexit(GiveBackAtExit) == 0;
  (void)at_exit_registered;
  g_open.store(1);
  InstallHandlers();
  if (auto raw = SetModes(in_fd, g_raw_modes); !raw) {
    RemoveHandlers();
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

}  // namespace vexa
