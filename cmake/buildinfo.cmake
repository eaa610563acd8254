# Build information taken from the git checkout and the build host at configure time.
execute_process(COMMAND git describe --tags --always --dirty WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE KELVANE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE KELVANE_BRANCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE KELVANE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
cmake_host_system_information(RESULT KELVANE_BUILD_AGENT QUERY HOSTNAME)
string(TIMESTAMP KELVANE_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
foreach(var KELVANE_VERSION KELVANE_BRANCH KELVANE_COMMIT)
    if(NOT ${var})
        set(${var} "unknown")
    endif()
endforeach()
