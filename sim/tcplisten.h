// A listening TCP socket for the program's tcp:HOST:PORT options (console,
// monitor, gdb): HOST empty or "localhost" is 127.0.0.1, PORT 0 takes a
// free port.
#pragma once

#include <string>

namespace sim {

// Returns the socket (close-on-exec), or -1 with `error` saying why. With
// `bound`, it gets the HOST:PORT listened on (the port port 0 chose).
int listenTcp(const std::string& where, int backlog, std::string& error, std::string* bound = nullptr);

}  // namespace sim
