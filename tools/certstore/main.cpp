// The operator tool of the connector's certificate store: see `certstore -help`.

#include <iostream>

#include "tools/certstore/certstore_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kelvane::certstoretool::Run(args, std::cout, std::cerr);
}
