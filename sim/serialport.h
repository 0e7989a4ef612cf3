// The console's serial line served to programs of this machine, as a USB
// serial adapter or a network serial server would (velmor-sim --serial):
//
//   - "tcp:HOST:PORT": one client at a time (port 0 takes a free one). A
//     client whose first bytes are telnet negotiation gets telnet: the
//     server answers options (binary, echo and suppress go-ahead, which
//     put a telnet client in character mode, and RFC 2217's com port
//     control). Through that option, the baud rate, data size, parity and
//     stop bits the client sets become the far end's settings on the UART
//     (a mismatch with the firmware's garbles, as on a cable), a break it
//     asks for goes on the line, the line state and the modem state are
//     reported as the client masks them, and purges and flow control are
//     answered. A client that starts with anything else is a raw byte
//     stream both ways, 0xFF included.
//   - "pty" or "pty:LINK": a pseudo-terminal in raw mode, its path on
//     stderr, and LINK a symbolic link to it while the program runs. Its
//     termios rate is not a line setting (a pty has no rate), so a
//     terminal program opens it at any rate.
//
// What a client sends goes on the wire at once, at the line rate (a paste:
// the UART has no flow control). The console's output goes to the client
// as the far end heard it; with no client, or one that does not read, it
// is lost, as on a line nobody listens to.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

namespace sim {

class Board;

class SerialServer {
public:
    // Opens what `address` names; nullptr with a message when it is malformed
    // or cannot be set up.
    static std::unique_ptr<SerialServer> open(Board& board, const std::string& address, std::string& error);
    virtual ~SerialServer() = default;

    // Where clients find it, for people: "tcp:127.0.0.1:4000",
    // "/dev/pts/3", "/dev/pts/3 (LINK)".
    virtual std::string where() const = 0;
    // Blocks until a client is there.
    virtual void waitForClient() = 0;
    // Appends the descriptors to watch; may shorten timeoutMs.
    virtual void prepare(std::vector<pollfd>& fds, int& timeoutMs) = 0;
    // After poll(): reads what clients sent, accepts and drops them.
    virtual void dispatch(const std::vector<pollfd>& fds) = 0;
    // The console's output to the client, and what else the client is to
    // be told (line state); called every turn of the program's loop.
    virtual void send(const std::string& data) = 0;

protected:
    SerialServer() = default;
};

// The link `--serial pty:LINK` made, removed at exit (also from a signal
// handler: it only unlinks).
void removeSerialLink();

}  // namespace sim
