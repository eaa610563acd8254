#pragma once

namespace kelvane::platform {

/// Installs the crash report: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, and on std::terminate, the
/// signal or the exception and a backtrace are written to standard error (async-signal-safe calls only in
/// the signal path), then the signal is raised again with its default action, so the process still dies of
/// it. The calling thread gets an alternate signal stack (`base::SignalStack`), as every task thread has, so
/// a stack overflow is reported too. Call once, early, from the process entry; later calls do nothing.
void InstallCrashHandlers();

}  // namespace kelvane::platform
