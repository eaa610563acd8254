#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelvane::certstoretool {

/// Runs one command of the operator tool (arguments without the program name) against the file-backed
/// certificate store; what it reports goes to out, failures and usage to err. Returns the exit status:
/// 0 done, 1 failed, 2 bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kelvane::certstoretool
