/*
 * Turns an address string into a listening IPv4 socket in one pass: split, validate, bind, listen.
 * The caller owns the returned descriptor and must close it.
 */
#include "tcplisten.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sim {

int listenTcp(const std::string& where, int backlog, std::string& error, std::string* bound) {
    const auto colon = where.rfind(':');
    // The last colon must lie past the prefix's own at index 3: "tcp:5000" fails, while
    // "tcp::5000" has it at 4 and an empty host.
    if (where.rfind("tcp:", 0) != 0 || colon == std::string::npos || colon < 4) {
        error = "tcp:HOST:PORT wanted, not " + where;
        return -1;
    }
    std::string host = where.substr(4, colon - 4);
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    const std::string portText = where.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    // Empty text would otherwise parse as 0, a valid port; strtol saturates on overflow, so the
    // range test catches that too.
    if (portText.empty() || *end || port < 0 || port > 65535) {
        error = "bad port in " + where;
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only dotted IPv4 passes; no names are looked up.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        error = "bad address " + host;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        // The message is built before close, which may change errno.
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (bound) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *bound = host + ":" + std::to_string(ntohs(a.sin_port));
    }
    return fd;
}

}  // namespace sim
