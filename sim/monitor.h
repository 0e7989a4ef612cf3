// The monitor: a command line for people beside the board's console, to
// plug cables, insert SFP modules, reset the switch chip, queue interrupt
// and statistics frames and inject faults. "help" lists the commands.
#pragma once

#include <string>
#include <vector>

namespace sim {

class Board;

inline constexpr const char* kMonitorPrompt = "(velmor) ";

// Runs one command line; returns the reply, lines ended by '\n' (empty for
// an empty line).
std::string monitorCommand(Board& board, const std::string& line);

// Line editing for the monitor on a character stream (a raw terminal, a
// socket): feed characters, get back what to show. Replies and prompts end
// their lines in CR LF.
class MonitorLine {
public:
    explicit MonitorLine(bool echo) : echo_(echo) {}
    std::string feed(Board& board, char c);

private:
    bool echo_;
    char lastEnd_ = 0;  // the line end just seen
    std::string line_;
};

// '\n' to CR LF, for terminals in raw mode and network clients.
std::string toCrLf(const std::string& text);

// The monitor served on a socket ("tcp:HOST:PORT" or "unix:PATH"), several
// clients at once. Nothing blocks: poll() accepts, reads and answers what
// is waiting and returns.
class MonitorServer {
public:
    MonitorServer() = default;
    ~MonitorServer();
    MonitorServer(const MonitorServer&) = delete;
    MonitorServer& operator=(const MonitorServer&) = delete;

    // False with a message when the address is malformed or taken.
    bool listen(const std::string& where, std::string& error);
    void poll(Board& board);
    bool listening() const { return fd_ >= 0; }
    // Where it listens: unix:PATH, or tcp:HOST:PORT with the port a port 0
    // chose.
    const std::string& where() const { return where_; }

private:
    struct Client {
        int fd;
        MonitorLine line;
    };
    void send(int fd, const std::string& text);
    int fd_ = -1;
    std::string unixPath_;
    std::string where_;
    std::vector<Client> clients_;
};

}  // namespace sim
