#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvane::testing {

/// Starts argv[0] with argv (a full path; no shell). The child keeps only standard input, output and error; when
/// stdoutFd is not negative it becomes the child's standard output. Returns the process id, or -1.
pid_t StartProcess(const std::vector<std::string>& argv, int stdoutFd = -1);

/// Ends the process started by `StartProcess` (SIGCONT in case it was stopped, SIGTERM, then SIGKILL after five
/// seconds) and reaps it; sets pid to -1. Harmless for -1.
void StopProcess(pid_t& pid);

}  // namespace kelvane::testing
