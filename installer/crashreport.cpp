#include "installer/crashreport.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>

#include "utilz/files.h"

namespace installer {
namespace {

struct FatalSignal {
  int sig;
  const char* name;
  const char* text;
};

constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGABRT, "SIGABRT", "aborted"},
}};

constexpr int kMaxFrames = 64;
alignas(16) std::array<char, 64 * 1024> gAltStack;

// Only async-signal-safe calls from here to the end of the report. A stream that cannot take
// the report has no one else to tell.
void writeBoth(std::string_view s) {
  std::ignore = utilz::WriteAll(STDOUT_FILENO, s);
  std::ignore = utilz::WriteAll(STDERR_FILENO, s);
}

// `v` in hexadecimal with a 0x prefix, into `buf` (at least 19 bytes).
std::string_view hex(uintptr_t v, char* buf) {
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 0; i < n; ++i) buf[2 + i] = tmp[n - 1 - i];
  return {buf, static_cast<size_t>(n + 2)};
}

void writeTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  writeBoth("\nstack trace:\n");
  backtrace_symbols_fd(frames, n, STDOUT_FILENO);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Ends the process with `sig`'s default action.
[[noreturn]] void reraise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of every fatal signal ends the process
}

extern "C" void onFatalSignal(int sig, siginfo_t* info, void* /*ctx*/) {
  const FatalSignal* fs = nullptr;
  for (const auto& f : kFatalSignals) {
    if (f.sig == sig) fs = &f;
  }
  writeBoth("\nfatal error: ");
  writeBoth(fs ? fs->name : "signal");
  writeBoth(" (");
  writeBoth(fs ? fs->text : "unknown");
  writeBoth(")");
  // Only a fault raised by the kernel has an address; a signal sent by kill() has none.
  if (info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
    char buf[24];
    writeBoth(" at address ");
    writeBoth(hex(reinterpret_cast<uintptr_t>(info->si_addr), buf));
  }
  writeBoth("\n");
  writeTrace();
  reraise(sig);
}

[[noreturn]] void onTerminate() {
  std::string what = "unknown exception";
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      int status = 0;
      char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
      what = std::string(status == 0 && type ? type : typeid(e).name()) + ": " + e.what();
      std::free(type);
    } catch (...) {
      what = "exception of unknown type";
    }
  } else {
    what = "std::terminate called without an active exception";
  }
  writeBoth("\nfatal error: unhandled exception: ");
  writeBoth(what);
  writeBoth("\n");
  writeTrace();
  // The report is written: the abort must not produce a second one.
  reraise(SIGABRT);
}

}  // namespace

void installCrashReporter() {
  // The first backtrace() loads the unwinder, which is not safe inside a signal handler.
  void* warm[1];
  std::ignore = backtrace(warm, 1);

  stack_t ss{};
  ss.ss_sp = gAltStack.data();
  ss.ss_size = gAltStack.size();
  sigaltstack(&ss, nullptr);

  struct sigaction act {};
  act.sa_sigaction = onFatalSignal;
  act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&act.sa_mask);
  for (const auto& f : kFatalSignals) sigaction(f.sig, &act, nullptr);

  std::set_terminate(onTerminate);
}

}  // namespace installer
