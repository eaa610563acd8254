#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/url.h"
#include "net/conn.h"

namespace kelvane::utils {

/// "buffer too small": `ReadLine` filled the buffer without finding CR LF.
extern const base::Error& ErrBufferTooSmall;

/// Reads one line ending in CR LF from `conn` into buf, one byte at a time, so that every byte after the line
/// stays unread on the connection. Returns the bytes stored (CR LF included) and no error once the line is
/// complete; the bytes stored before a failed read and that read's error (end of stream included); or `len` and
/// `ErrBufferTooSmall` when the buffer is full without CR LF at its end. A lone LF or CR does not end a line.
net::IoResult ReadLine(net::Reader& conn, char* buf, std::size_t len);

/// The URL's host with its port: the host as written when it names a port, else the host followed by ":443"
/// for scheme "https" and ":80" for any other scheme.
std::string HostNameWithPort(const base::Url& url);

/// The URL's host without a default port: the port is dropped when it is absent, "80" with scheme "http" or
/// "443" with scheme "https". IPv6 addresses keep their brackets.
std::string HostName(const base::Url& url);

/// Splits a tunnelled request path into the target name and the rest: "/kxm/a/b" gives {"kxm", "/a/b"},
/// "/kxm/" gives {"kxm", "/"}; a path with fewer than three "/"-separated pieces ("/kxm", "") gives two
/// empty strings.
std::pair<std::string, std::string> SplitTargetPath(std::string_view path);

}  // namespace kelvane::utils
