#include "serialport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "board.h"
#include "tcplisten.h"

namespace sim {

namespace {

// Output a client has not taken yet (a full socket, a flow-control
// suspend) is kept up to this much; the rest is lost, as on the line.
constexpr std::size_t kHeldMax = 64 * 1024;

// Sends what it can without blocking; true while the peer is there.
bool sendSome(int fd, std::string& pending) {
    while (!pending.empty()) {
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void hold(std::string& held, const std::string& data) {
    held.append(data, 0, std::min(data.size(), kHeldMax - std::min(kHeldMax, held.size())));
}

// --- telnet and RFC 2217 ----------------------------------------------------

namespace telnet {
constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254, kIac = 255;
constexpr std::uint8_t kBinary = 0, kEcho = 1, kSga = 3, kComPort = 44;
}  // namespace telnet

// The com port control option's commands (the server's answers are these
// plus 100) and bits.
namespace cpc {
constexpr std::uint8_t kSignature = 0, kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7,
                       kFlowSuspend = 8, kFlowResume = 9, kSetLineStateMask = 10,
                       kSetModemStateMask = 11, kPurgeData = 12;
constexpr std::uint8_t kServer = 100;
// Line state.
constexpr std::uint8_t kTsre = 0x40, kThre = 0x20, kBreak = 0x10, kFraming = 0x08, kParity = 0x04;
constexpr char kParities[] = "NOEMS";  // values 1 to 5
}  // namespace cpc

class TcpServer final : public SerialServer {
public:
    TcpServer(Board& board, int listenFd, std::string where)
        : board_(board), listen_(listenFd), where_(std::move(where)) {}
    ~TcpServer() override {
        drop();
        ::close(listen_);
    }
    std::string where() const override { return "tcp:" + where_; }
    void waitForClient() override {
        if (client_ < 0) accept();
    }
    void prepare(std::vector<pollfd>& fds, int&) override {
        at_ = fds.size();
        fds.push_back({client_ >= 0 ? client_ : listen_, POLLIN, 0});
    }
    void dispatch(const std::vector<pollfd>& fds) override;
    void send(const std::string& data) override;

private:
    enum class Mode { Unknown, Raw, Telnet };
    void accept();
    void drop();
    void receive(const std::uint8_t* data, std::size_t n);
    void command(std::uint8_t verb, std::uint8_t option);
    void subnegotiation();
    void comPort(std::uint8_t cmd, const std::vector<std::uint8_t>& value);
    void answer(std::uint8_t cmd, const std::vector<std::uint8_t>& value);
    void say(std::initializer_list<std::uint8_t> bytes) { reply_.append(bytes.begin(), bytes.end()); }
    LineSettings farEnd() const;
    void setFarEnd(const LineSettings& s);
    std::uint8_t lineState();

    Board& board_;
    int listen_, client_ = -1;
    std::string where_;
    std::size_t at_ = 0;

    // One client's session.
    Mode mode_ = Mode::Unknown;
    enum class In { Data, Iac, Verb, Sb, SbIac } in_ = In::Data;
    std::uint8_t verb_ = 0;
    bool cr_ = false;  // a CR came: a NUL after it is padding
    std::vector<std::uint8_t> sb_;
    std::array<bool, 256> us_{}, them_{};  // options on: ours, the client's
    std::string reply_;  // negotiation to send, ahead of data
    std::string held_;   // data the client has not taken
    bool suspended_ = false;
    bool dtr_ = true, rts_ = true;  // remembered only: UART0 has no modem lines
    std::uint8_t lineMask_ = 0, modemMask_ = 0xFF, lineSent_ = 0;
    Uart::FarEnd errorsSeen_;
    std::optional<Time> breakSince_;
};

void TcpServer::accept() {
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    mode_ = Mode::Unknown;
    in_ = In::Data;
    cr_ = suspended_ = false;
    dtr_ = rts_ = true;
    us_.fill(false);
    them_.fill(false);
    held_.clear();
    lineMask_ = lineSent_ = 0;
    modemMask_ = 0xFF;
    breakSince_.reset();
    // A telnet client goes to character mode on these (the board echoes);
    // to any other client they are the first six bytes.
    us_[telnet::kEcho] = us_[telnet::kSga] = true;
    using namespace telnet;
    reply_ = std::string{char(kIac), char(kWill), char(kEcho), char(kIac), char(kWill), char(kSga)};
    send({});
}

// The next client starts from a line that follows the firmware again.
void TcpServer::drop() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    board_.uart0().setPeer(std::nullopt);
}

void TcpServer::dispatch(const std::vector<pollfd>& fds) {
    if (at_ >= fds.size() || !fds[at_].revents) return;
    if (client_ < 0) {
        accept();
        return;
    }
    std::uint8_t buf[512];
    const ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop();
        return;
    }
    if (n > 0) receive(buf, static_cast<std::size_t>(n));
}

void TcpServer::receive(const std::uint8_t* data, std::size_t n) {
    using namespace telnet;
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = data[i];
        if (mode_ == Mode::Unknown) {
            // Telnet only if the client opens with a command (its answer to
            // our options); a raw client's first IAC is data.
            if (in_ == In::Data && c == kIac) {
                in_ = In::Iac;
                continue;
            }
            const bool command = in_ == In::Iac && (c == kSb || (c >= kWill && c <= kDont));
            mode_ = command ? Mode::Telnet : Mode::Raw;
            if (!command && in_ == In::Iac) line.push_back(char(kIac));
            if (!command) in_ = In::Data;
        }
        if (mode_ == Mode::Raw) {
            line.push_back(char(c));
            continue;
        }
        switch (in_) {
            case In::Data:
                if (c == kIac) {
                    in_ = In::Iac;
                } else if (!(c == 0 && cr_ && !them_[kBinary])) {  // CR NUL is a CR
                    line.push_back(char(c));
                }
                cr_ = c == '\r';
                break;
            case In::Iac:
                in_ = In::Data;
                if (c == kIac) {
                    line.push_back(char(kIac));
                } else if (c >= kWill && c <= kDont) {
                    verb_ = c;
                    in_ = In::Verb;
                } else if (c == kSb) {
                    sb_.clear();
                    in_ = In::Sb;
                }
                break;  // other commands (NOP, AYT, ...) ask nothing of a serial line
            case In::Verb:
                in_ = In::Data;
                command(verb_, c);
                break;
            case In::Sb:
                if (c == kIac) in_ = In::SbIac;
                else if (sb_.size() < 64) sb_.push_back(c);
                break;
            case In::SbIac:
                if (c == kIac) {
                    if (sb_.size() < 64) sb_.push_back(c);
                    in_ = In::Sb;
                } else {
                    in_ = In::Data;  // SE ends it (anything else is taken as SE)
                    subnegotiation();
                }
                break;
        }
    }
    if (!line.empty()) board_.uart0().type(line);
    if (!reply_.empty()) send({});
}

// Option negotiation without loops: a request for the state an option is
// already in is not answered.
void TcpServer::command(std::uint8_t verb, std::uint8_t option) {
    using namespace telnet;
    const bool ours = verb == kDo || verb == kDont;
    const bool on = verb == kWill || verb == kDo;
    const bool offered = ours ? (option == kBinary || option == kEcho || option == kSga || option == kComPort)
                              : (option == kBinary || option == kSga || option == kComPort);
    bool& state = ours ? us_[option] : them_[option];
    if (on == state) return;
    if (on && !offered) {
        say({kIac, ours ? kWont : kDont, option});
        return;
    }
    state = on;
    say({kIac, std::uint8_t(ours ? (on ? kWill : kWont) : (on ? kDo : kDont)), option});
    if (!ours && option == kComPort && on) {
        // The modem lines' state, unasked, as the mask allows from the start.
        answer(cpc::kNotifyModemState, {0});
    }
}

void TcpServer::subnegotiation() {
    if (sb_.size() < 2 || sb_[0] != telnet::kComPort || !them_[telnet::kComPort]) return;
    comPort(sb_[1], std::vector<std::uint8_t>(sb_.begin() + 2, sb_.end()));
}

void TcpServer::answer(std::uint8_t cmd, const std::vector<std::uint8_t>& value) {
    using namespace telnet;
    say({kIac, kSb, kComPort, std::uint8_t(cmd + cpc::kServer)});
    for (std::uint8_t b : value) {
        reply_.push_back(char(b));
        if (b == kIac) reply_.push_back(char(b));
    }
    say({kIac, kSe});
}

LineSettings TcpServer::farEnd() const {
    const Uart& uart = board_.uart0();
    return uart.peer() ? *uart.peer() : uart.settings();
}

// Once the client sets a line setting, the far end keeps its own settings
// (the rest as they were) until the client goes.
void TcpServer::setFarEnd(const LineSettings& s) {
    Uart& uart = board_.uart0();
    if (uart.peer() != std::optional<LineSettings>(s)) uart.setPeer(s);
}

void TcpServer::comPort(std::uint8_t cmd, const std::vector<std::uint8_t>& v) {
    using namespace cpc;
    LineSettings s = farEnd();
    const std::uint8_t arg = v.empty() ? 0 : v[0];
    switch (cmd) {
        case kSignature:
            if (v.empty()) {
                const std::string text = "velmor-sim UART0";
                answer(kSignature, std::vector<std::uint8_t>(text.begin(), text.end()));
            }
            return;
        case kSetBaud: {
            if (v.size() < 4) return;
            const std::uint32_t baud = std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 | std::uint32_t(v[2]) << 8 | v[3];
            if (baud != 0) {
                s.baud = baud;
                setFarEnd(s);
            }
            const std::uint32_t b = farEnd().baud;
            answer(kSetBaud, {std::uint8_t(b >> 24), std::uint8_t(b >> 16), std::uint8_t(b >> 8), std::uint8_t(b)});
            return;
        }
        case kSetDataSize:
            if (arg >= 5 && arg <= 8) {
                s.dataBits = arg;
                setFarEnd(s);
            }
            answer(kSetDataSize, {std::uint8_t(farEnd().dataBits)});
            return;
        case kSetParity:
            if (arg >= 1 && arg <= 5) {
                s.parity = kParities[arg - 1];
                setFarEnd(s);
            }
            answer(kSetParity, {std::uint8_t(std::strchr(kParities, farEnd().parity) - kParities + 1)});
            return;
        case kSetStopSize: {
            static constexpr unsigned kHalfBits[] = {2, 4, 3};  // values 1, 2, 3: 1, 2, 1.5 stop bits
            if (arg >= 1 && arg <= 3) {
                s.stopHalfBits = kHalfBits[arg - 1];
                setFarEnd(s);
            }
            const unsigned h = farEnd().stopHalfBits;
            answer(kSetStopSize, {std::uint8_t(h == 2 ? 1 : h == 4 ? 2 : 3)});
            return;
        }
        case kSetControl: {
            // TxD and RxD alone: no flow control either way (1 outbound,
            // 14 inbound, whatever is asked); no modem lines, so DTR and
            // RTS are only remembered; a break goes on the line when it
            // ends, as long as it was held.
            std::uint8_t state = arg;
            if (arg <= 3 || (arg >= 17 && arg <= 19)) state = 1;
            else if (arg >= 13 && arg <= 16) state = 14;
            else if (arg == 4) state = breakSince_ ? 5 : 6;
            else if (arg == 7) state = dtr_ ? 8 : 9;
            else if (arg == 10) state = rts_ ? 11 : 12;
            else if (arg == 8 || arg == 9) dtr_ = arg == 8;
            else if (arg == 11 || arg == 12) rts_ = arg == 11;
            else if (arg == 5 && !breakSince_) breakSince_ = board_.clock().now();
            else if (arg == 6 && breakSince_) {
                Uart& uart = board_.uart0();
                uart.sendBreak(std::max(board_.clock().now() - *breakSince_, uart.charTime()));
                breakSince_.reset();
            } else if (arg > 19) return;
            answer(kSetControl, {state});
            return;
        }
        case kNotifyLineState:  // a client's poll
            answer(kNotifyLineState, {std::uint8_t(lineState() & lineMask_)});
            return;
        case kNotifyModemState:
            answer(kNotifyModemState, {0});
            return;
        case kFlowSuspend: suspended_ = true; return;
        case kFlowResume: suspended_ = false; return;
        case kSetLineStateMask:
            lineMask_ = arg;
            lineSent_ &= lineMask_;
            answer(kSetLineStateMask, {arg});
            return;
        case kSetModemStateMask:
            modemMask_ = arg;
            answer(kSetModemStateMask, {arg});
            return;
        case kPurgeData:
            if (arg < 1 || arg > 3) return;
            if (arg & 1) held_.clear();                // received from the line, not yet sent
            if (arg & 2) board_.uart0().purgeWire();   // waiting to go on the line
            answer(kPurgeData, {arg});
            return;
    }
}

// The serial port's line state as its receiver and transmitter see it:
// the errors the far end heard since the last look, and whether its
// transmitter has anything left for the board.
std::uint8_t TcpServer::lineState() {
    Uart& uart = board_.uart0();
    const Uart::FarEnd& now = uart.farEnd();
    std::uint8_t state = 0;
    if (now.framing != errorsSeen_.framing) state |= cpc::kFraming;
    if (now.parity != errorsSeen_.parity) state |= cpc::kParity;
    if (now.breaks != errorsSeen_.breaks) state |= cpc::kBreak;
    errorsSeen_ = now;
    if (uart.wireIdle()) state |= cpc::kTsre | cpc::kThre;
    return state;
}

void TcpServer::send(const std::string& data) {
    if (client_ < 0) return;
    std::string out;
    if (mode_ == Mode::Telnet && them_[telnet::kComPort]) {
        const std::uint8_t line = lineState() & lineMask_;
        if (line != lineSent_) answer(cpc::kNotifyLineState, {line});
        lineSent_ = line;
    }
    out.swap(reply_);
    if (!sendSome(client_, out)) return drop();
    hold(held_, out);  // negotiation first, whatever the data does
    if (mode_ == Mode::Telnet) {
        std::string escaped;
        for (char c : data) {
            escaped.push_back(c);
            if (std::uint8_t(c) == telnet::kIac) escaped.push_back(c);
        }
        hold(held_, escaped);
    } else {
        hold(held_, data);
    }
    if (!suspended_ && !sendSome(client_, held_)) drop();
}

// --- the pseudo-terminal -----------------------------------------------------

char linkPath[4096];  // for removeSerialLink, also from a signal handler

class PtyServer final : public SerialServer {
public:
    PtyServer(Board& board, int master, std::string path, std::string link)
        : board_(board), master_(master), path_(std::move(path)), link_(std::move(link)) {}
    ~PtyServer() override {
        removeSerialLink();
        ::close(master_);
    }
    std::string where() const override { return link_.empty() ? path_ : path_ + " (" + link_ + ")"; }
    void waitForClient() override {
        const timespec pause{0, 20 * 1000 * 1000};
        while (!connected()) nanosleep(&pause, nullptr);
    }
    void prepare(std::vector<pollfd>& fds, int&) override {
        at_ = fds.size();
        fds.push_back({connected() ? master_ : -1, POLLIN, 0});
    }
    void dispatch(const std::vector<pollfd>& fds) override {
        if (at_ >= fds.size() || !(fds[at_].revents & POLLIN)) return;
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) board_.uart0().type(std::string(buf, static_cast<std::size_t>(n)));
    }
    // A terminal program that does not read loses what does not fit.
    void send(const std::string& data) override {
        if (data.empty() || !connected()) return;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // The master hangs up while no one has the terminal open.
    bool connected() const {
        pollfd p{master_, 0, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    }

    Board& board_;
    int master_;
    std::string path_, link_;
    std::size_t at_ = 0;
};

std::unique_ptr<SerialServer> openPty(Board& board, const std::string& link, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("--serial: no pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return nullptr;
    }
    const std::string path = ptsname(master);
    // Raw, 8N1: bytes pass as they are, both ways. (termios calls on the
    // master act on the terminal's side.)
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(master, TCSANOW, &t);
    if (!link.empty()) {
        struct stat st{};
        if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            error = "--serial: " + link + " exists and is not a symbolic link";
            ::close(master);
            return nullptr;
        }
        if (link.size() >= sizeof linkPath) {
            error = "--serial: link path too long";
            ::close(master);
            return nullptr;
        }
        ::unlink(link.c_str());
        if (::symlink(path.c_str(), link.c_str()) != 0) {
            error = "--serial: cannot make " + link + ": " + std::strerror(errno);
            ::close(master);
            return nullptr;
        }
        std::snprintf(linkPath, sizeof linkPath, "%s", link.c_str());
    }
    return std::make_unique<PtyServer>(board, master, path, link);
}

}  // namespace

void removeSerialLink() {
    if (linkPath[0]) ::unlink(linkPath);
    linkPath[0] = '\0';
}

std::unique_ptr<SerialServer> SerialServer::open(Board& board, const std::string& address, std::string& error) {
    if (address == "pty") return openPty(board, "", error);
    if (address.rfind("pty:", 0) == 0) {
        if (address.size() == 4) {
            error = "--serial: pty:LINK wants a path";
            return nullptr;
        }
        return openPty(board, address.substr(4), error);
    }
    std::string bound;
    const int fd = listenTcp(address, 1, error, &bound);
    if (fd < 0) {
        error = "--serial: " + (address.rfind("tcp:", 0) == 0 ? error : "tcp:HOST:PORT, pty or pty:LINK wanted, not " + address);
        return nullptr;
    }
    return std::make_unique<TcpServer>(board, fd, bound);
}

}  // namespace sim
