/*
 * Leaves one last line in the log when the process dies of an unhandled exception or a fatal
 * signal. install_panic_hook first fills the globals the signal handler reads, then registers that
 * handler. Both ways out share g_panic_logged: the abort that ends on_terminate raises SIGABRT and
 * so enters on_fatal_signal, which then finds the flag set and adds no second line.
 */
#include "shell/lib/panic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velto {

namespace {

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_panic_logged{false};
// Prepared at installation so that the signal handler allocates nothing.
char g_log_path[4096];
// Seconds east of UTC, taken at installation because localtime_r may lock or allocate and so has
// no place in a signal handler.
long g_utc_offset = 0;

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_terminate() {
  if (!g_panic_logged.exchange(true)) report_panic("terminate", std::current_exception());
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Appends decimal digits, zero-padded to `width`.
char* put_num(char* p, long v, int width) {
  char tmp[24];
  // Digits come out lowest first and are copied back reversed: 7 with width 2 fills tmp with '7',
  // '0' and yields "07".
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* put_str(char* p, const char* s) {
  auto n = std::strlen(s);
  std::memcpy(p, s, n);
  return p + n;
}

// Local "YYYY-MM-DD HH:MM:SS" from arithmetic alone (days-to-civil conversion).
char* put_local_time(char* p) {
  long t = static_cast<long>(std::time(nullptr)) + g_utc_offset;
  long days = t / 86400, secs = t % 86400;
  // Years are counted from 1 March, which puts the leap day last. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence d 1, m 1 and, with the carry for January, y 1970.
  long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  p = put_num(p, y, 4);
  *p++ = '-';
  p = put_num(p, m, 2);
  *p++ = '-';
  p = put_num(p, d, 2);
  *p++ = ' ';
  p = put_num(p, secs / 3600, 2);
  *p++ = ':';
  p = put_num(p, secs / 60 % 60, 2);
  *p++ = ':';
  return put_num(p, secs % 60, 2);
}

void on_fatal_signal(int sig) {
  if (!g_panic_logged.exchange(true)) {
    char line[256];
    char* p = put_local_time(line);
    p = put_str(p, " ERROR app    程序内部错误（panic）：收到致命信号 ");
    p = put_str(p, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    *p++ = '\n';
    // Never through a link or into a FIFO that nobody reads, as the log's other writer,
    // and never after the exit's last line.
    int fd = log_file_closed()
                 ? -1
                 : ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0) {
      (void)!::write(fd, line, static_cast<std::size_t>(p - line));
      ::close(fd);
    }
    (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(p - line));
  }
  // The signal stays blocked while its handler runs, so the raised one takes the default action
  // once the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_panic_hook() {
  g_previous_terminate = std::set_terminate(on_terminate);
  auto path = log_file_path();
  // Copies at most 4095 bytes; the zeroed last byte of the static buffer remains the terminator.
  std::strncpy(g_log_path, path.c_str(), sizeof g_log_path - 1);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_utc_offset = local.tm_gmtoff;
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace velto
