/*
 * Connects one port of the simulated switch to the host, either through libslirp's user-mode
 * network or through a Unix socket. Frames the switch sends out of that port are queued by a
 * listener; service() has the link pass them on with flush(), waits in poll() on the descriptors
 * given by prepare(), and has dispatch() bring frames in through toBoard(). NetLink::open() parses
 * the option and returns a link that has started, or null with a message. dispatch() relies on
 * positions noted in prepare(), so it must get the same vector.
 */
#include "net.h"

#include <arpa/inet.h>
#include <libslirp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "board.h"
#include "services/config.h"

namespace sim {

namespace {

// True only if the whole string is a decimal number from lo to hi, both included. out may have
// been written even when the result is false.
bool parseNumber(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out >= lo && out <= hi;
}

bool parseAddr(const std::string& s, in_addr& a) { return inet_pton(AF_INET, s.c_str(), &a) == 1; }

std::string addrText(in_addr a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The result has at least one element, so words[0] can be read without a check: "" gives one empty
// string, and "a,,b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// A port of this machine that is free now: the kernel's pick for port 0.
int freePort(bool udp, in_addr addr) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    socklen_t len = sizeof a;
    int port = -1;
    // Binding to port 0 makes the kernel choose, and getsockname() then tells which port it was. A
    // failure leaves -1, which SlirpLink::start() reports as a port that cannot be forwarded.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// --- user-mode networking ---------------------------------------------------

struct Forward {
    bool udp = false;
    in_addr hostAddr{};
    // 0 asks for a free port; start() replaces it with the one chosen.
    int hostPort = 0;
    // While false, guestAddr is not yet valid; parseUser() fills it in once the board's address is
    // settled.
    bool guestGiven = false;
    in_addr guestAddr{};
    int guestPort = 0;
};

struct UserOptions {
    // Held in network byte order, as in_addr is; arithmetic on them goes through ntohl and htonl.
    in_addr net{}, mask{}, host{}, guest{};
    // They record whether the option was given, so that addresses derived from a new network do
    // not replace explicit ones.
    bool hostGiven = false, guestGiven = false;
    bool restricted = false;
    int mtu = 1480;
    std::vector<Forward> forwards;
};

// [tcp|udp]:[HOSTADDR]:HOSTPORT-[GUESTADDR]:GUESTPORT
bool parseForward(const std::string& v, Forward& f, std::string& error) {
    // Set in advance so that each early return below carries it; cleared at the end on success.
    error = "--net user: hostfwd wants [tcp|udp]:[HOSTADDR]:HOSTPORT-[GUESTADDR]:GUESTPORT, not '" + v + "'";
    const auto colon = v.find(':');
    if (colon == std::string::npos) return false;
    const std::string proto = v.substr(0, colon);
    // An empty protocol counts as tcp, so ":" may open the option.
    if (proto == "udp") f.udp = true;
    else if (proto != "tcp" && !proto.empty()) return false;
    // For "tcp::8080-:80" the rest is ":8080-:80", which splits into the host end ":8080" and the
    // guest end ":80", both with an empty address.
    const auto parts = split(v.substr(colon + 1), '-');
    if (parts.size() != 2) return false;
    auto endpoint = [](const std::string& s, in_addr& a, bool& given, int& port, long lowest) {
        // The port follows the last colon. An empty address is allowed and reported through given,
        // leaving the default to the caller.
        const auto c = s.rfind(':');
        if (c == std::string::npos) return false;
        const std::string addr = s.substr(0, c);
        given = !addr.empty();
        if (given && !parseAddr(addr, a)) return false;
        long p;
        if (!parseNumber(s.substr(c + 1), lowest, 65535, p)) return false;
        port = static_cast<int>(p);
        return true;
    };
    bool hostGiven;
    // The host port may be 0, meaning one to be chosen; the guest port must be real, so its lowest
    // value is 1.
    if (!endpoint(parts[0], f.hostAddr, hostGiven, f.hostPort, 0)) return false;
    // Without a host address the forward listens on all of the host's IPv4 addresses.
    if (!hostGiven) f.hostAddr.s_addr = htonl(INADDR_ANY);
    if (!endpoint(parts[1], f.guestAddr, f.guestGiven, f.guestPort, 1)) return false;
    error.clear();
    return true;
}

// The defaults are the board's own build settings: its address, netmask and
// gateway (the slirp host).
bool parseUser(const std::vector<std::string>& words, UserOptions& o, std::string& error) {
    parseAddr(VELMOR_IP_ADDR, o.net);
    parseAddr(VELMOR_IP_NETMASK, o.mask);
    parseAddr(VELMOR_IP_GATEWAY, o.host);
    parseAddr(VELMOR_IP_ADDR, o.guest);
    bool netGiven = false;
    // words[0] is "user" itself, so the options start at 1.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const auto eq = w.find('=');
        const std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (eq == std::string::npos) {
            error = "--net user: '" + w + "' is not OPTION=VALUE";
            return false;
        }
        if (key == "hostfwd") {
            Forward f;
            if (!parseForward(value, f, error)) return false;
            // Kept as parsed for now. A default guest address is filled in after the loop, so
            // hostfwd may stand before or after net and dhcpstart.
            o.forwards.push_back(f);
        } else if (key == "net") {
            netGiven = true;
            const auto slash = value.find('/');
            // Without a slash, substr(0, npos) is the whole value, and the netmask stays at its
            // earlier setting.
            if (!parseAddr(value.substr(0, slash), o.net)) {
                error = "--net user: bad network '" + value + "'";
                return false;
            }
            if (slash != std::string::npos) {
                const std::string m = value.substr(slash + 1);
                long bits;
                if (parseNumber(m, 1, 30, bits)) {
                    // For 24 bits the shift is 8 and gives 0xffffff00. The range 1 to 30 keeps the
                    // shift between 2 and 31, since shifting a 32-bit value by 32 is undefined.
                    o.mask.s_addr = htonl(~0u << (32 - bits));
                } else if (!parseAddr(m, o.mask)) {
                    error = "--net user: bad netmask '" + m + "'";
                    return false;
                }
            }
        } else if (key == "host") {
            if (!parseAddr(value, o.host)) {
                error = "--net user: bad host address '" + value + "'";
                return false;
            }
            o.hostGiven = true;
        } else if (key == "dhcpstart") {
            if (!parseAddr(value, o.guest)) {
                error = "--net user: bad board address '" + value + "'";
                return false;
            }
            o.guestGiven = true;
        } else if (key == "restrict") {
            if (value == "on" || value == "yes") o.restricted = true;
            else if (value == "off" || value == "no") o.restricted = false;
            else {
                error = "--net user: restrict=on|off";
                return false;
            }
        } else if (key == "mtu") {
            long m;
            if (!parseNumber(value, 576, 1500, m)) {
                error = "--net user: mtu wants 576 to 1500";
                return false;
            }
            o.mtu = static_cast<int>(m);
        } else {
            error = "--net user: unknown option '" + key + "'";
            return false;
        }
    }
    const std::uint32_t net = ntohl(o.net.s_addr) & ntohl(o.mask.s_addr);
    o.net.s_addr = htonl(net);
    // Another network than the board's: QEMU's places, .2 and .15.
    if (netGiven && !o.hostGiven) o.host.s_addr = htonl(net | 2);
    if (netGiven && !o.guestGiven) o.guest.s_addr = htonl(net | 15);
    auto inside = [&](in_addr a) { return (ntohl(a.s_addr) & ntohl(o.mask.s_addr)) == net; };
    if (!inside(o.host) || !inside(o.guest) || o.host.s_addr == o.guest.s_addr) {
        error = "--net user: host and board addresses must differ and lie in " + addrText(o.net);
        return false;
    }
    // Done last, when o.guest is final, whichever option set it.
    for (auto& f : o.forwards)
        if (!f.guestGiven) f.guestAddr = o.guest;
    return true;
}

// The one clock for slirp and the timers: slirp reads it through clockNs() and sets expiry times
// against it, and runTimers() compares with the same value in milliseconds.
std::int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// slirp has flag values of its own, so the bits are translated one by one and not copied;
// fromPoll() is the way back.
short toPoll(int events) {
    short e = 0;
    if (events & SLIRP_POLL_IN) e |= POLLIN;
    if (events & SLIRP_POLL_OUT) e |= POLLOUT;
    if (events & SLIRP_POLL_PRI) e |= POLLPRI;
    if (events & SLIRP_POLL_ERR) e |= POLLERR;
    if (events & SLIRP_POLL_HUP) e |= POLLHUP;
    return e;
}

int fromPoll(short revents) {
    int e = 0;
    if (revents & POLLIN) e |= SLIRP_POLL_IN;
    if (revents & POLLOUT) e |= SLIRP_POLL_OUT;
    if (revents & POLLPRI) e |= SLIRP_POLL_PRI;
    if (revents & POLLERR) e |= SLIRP_POLL_ERR;
    if (revents & POLLHUP) e |= SLIRP_POLL_HUP;
    return e;
}

class SlirpLink : public NetLink {
public:
    SlirpLink(Board& board, const UserOptions& o) : NetLink(board), opt_(o) {}
    ~SlirpLink() override {
        // slirp_ is null if start() was not called or slirp_new() failed.
        if (slirp_) slirp_cleanup(slirp_);
    }

    bool start(std::string& error) {
        // Static because slirp keeps the pointer and calls through it for as long as it lives. The
        // object is reached through the opaque pointer, so several links can share the table.
        static const SlirpCb callbacks = [] {
            SlirpCb cb{};
            cb.send_packet = sendPacket;
            cb.guest_error = guestError;
            cb.clock_get_ns = clockNs;
            cb.timer_new = timerNew;
            cb.timer_free = timerFree;
            cb.timer_mod = timerMod;
            // Nothing to register: addPoll() collects the descriptors afresh at every prepare().
            cb.register_poll_fd = [](int, void*) {};
            cb.unregister_poll_fd = [](int, void*) {};
            cb.notify = [](void*) {};
            cb.init_completed = [](Slirp*, void*) {};
            cb.timer_new_opaque = timerNewOpaque;
            return cb;
        }();
        SlirpConfig cfg{};
        // Tells slirp which fields of the structure are filled in; with a lower number it would
        // not read the newest ones, disable_dhcp among them.
        cfg.version = 4;
        cfg.restricted = opt_.restricted;
        cfg.in_enabled = true;
        cfg.vnetwork = opt_.net;
        cfg.vnetmask = opt_.mask;
        cfg.vhost = opt_.host;
        cfg.in6_enabled = false;
        inet_pton(AF_INET6, "fec0::", &cfg.vprefix_addr6);
        cfg.vprefix_len = 64;
        inet_pton(AF_INET6, "fec0::2", &cfg.vhost6);
        cfg.vhostname = "velmor-sim";
        cfg.vdhcp_start = opt_.guest;
        cfg.vnameserver.s_addr = htonl(ntohl(opt_.net.s_addr) | 3);
        cfg.if_mtu = static_cast<std::size_t>(opt_.mtu);
        cfg.disable_dns = true;
        cfg.disable_dhcp = true;
        slirp_ = slirp_new(&cfg, &callbacks, this);
        if (!slirp_) {
            error = "--net user: slirp did not start";
            return false;
        }
        for (auto& f : opt_.forwards) {
            // Written back into opt_, so describe() shows the port really in use.
            if (f.hostPort == 0) f.hostPort = freePort(f.udp, f.hostAddr);
            if (f.hostPort <= 0 ||
                slirp_add_hostfwd(slirp_, f.udp, f.hostAddr, f.hostPort, f.guestAddr, f.guestPort) != 0) {
                char msg[160];
                std::snprintf(msg, sizeof msg, "--net user: cannot forward %s %s:%d (taken, or below 1024)",
                              f.udp ? "udp" : "tcp", addrText(f.hostAddr).c_str(), f.hostPort);
                error = msg;
                // slirp_ stays set after this failure; the destructor cleans it up when open()
                // lets go of the link.
                return false;
            }
        }
        return true;
    }

    void prepare(std::vector<pollfd>& fds, int& timeoutMs) override {
        // slirp counts in unsigned milliseconds, so the largest value stands for poll()'s -1, no
        // limit. It is turned back at the end, and other values are capped at INT_MAX.
        std::uint32_t t = timeoutMs < 0 ? UINT32_MAX : static_cast<std::uint32_t>(timeoutMs);
        // Tells addPoll() where to append; it is valid only during the call below.
        filling_ = &fds;
        slirp_pollfds_fill(slirp_, &t, addPoll, this);
        filling_ = nullptr;
        const std::int64_t due = msToNextTimer();
        // slirp may already have shortened t. The next timer shortens it further, so that poll()
        // wakes in time for runTimers().
        if (due >= 0 && static_cast<std::uint64_t>(due) < t) t = static_cast<std::uint32_t>(due);
        timeoutMs = t == UINT32_MAX ? -1 : static_cast<int>(std::min<std::uint32_t>(t, INT_MAX));
    }

    void dispatch(const std::vector<pollfd>& fds) override {
        polled_ = &fds;
        // slirp asks for the events of each descriptor through getRevents(), by the index that
        // addPoll() returned, so fds must be the vector filled by the last prepare().
        slirp_pollfds_poll(slirp_, 0, getRevents, this);
        polled_ = nullptr;
        runTimers();
        // Comes last, to bring in what both the sockets and the timers have produced.
        deliverIncoming();
    }

    void flush() override {
        // Works on a copy taken out of the queue. Replies delivered inside the loop can make the
        // board send again; such frames go to out_ and wait for the next flush().
        auto out = takeOutgoing();
        for (const auto& f : out) {
            slirp_input(slirp_, f.data(), static_cast<int>(f.size()));
            ++counters_.fromBoard;
            // Frames slirp held back behind ARP leave only at the end of a
            // poll cycle: run one now rather than at the next wakeup.
            std::vector<pollfd> fds;
            // A timeout of 0: this cycle only collects what is ready and does not wait.
            int t = 0;
            prepare(fds, t);
            ::poll(fds.data(), fds.size(), 0);
            dispatch(fds);
        }
        deliverIncoming();
    }

    std::string describe() const override {
        std::string out = "net: user-mode, network " + addrText(opt_.net) + "/" + addrText(opt_.mask) +
                          ", host " + addrText(opt_.host) + ", board " + addrText(opt_.guest) +
                          (opt_.restricted ? ", restricted" : "") + "\n";
        for (const auto& f : opt_.forwards) {
            char line[160];
            std::snprintf(line, sizeof line, "net: forwarding %s %s:%d to %s:%d\n", f.udp ? "udp" : "tcp",
                          addrText(f.hostAddr).c_str(), f.hostPort, addrText(f.guestAddr).c_str(), f.guestPort);
            out += line;
        }
        return out;
    }

private:
    struct Timer {
        SlirpTimerId id;
        SlirpTimerCb cb;  // the old interface; null with timer_new_opaque
        void* cbOpaque;
        // An absolute time in ms on the clock of monotonicNs(); -1 means not armed.
        std::int64_t expireMs = -1;
    };

    static SlirpLink& self(void* opaque) { return *static_cast<SlirpLink*>(opaque); }

    // Called from inside slirp: queue only, never call back into slirp.
    static ssize_t sendPacket(const void* buf, size_t len, void* opaque) {
        const auto* p = static_cast<const std::uint8_t*>(buf);
        // Copies the bytes, as the buffer belongs to slirp and is good only for this call.
        self(opaque).incoming_.emplace_back(p, p + len);
        return static_cast<ssize_t>(len);
    }
    static void guestError(const char* msg, void*) { std::fprintf(stderr, "velmor-sim: slirp: %s\n", msg); }
    static std::int64_t clockNs(void*) { return monotonicNs(); }
    static void* timerNew(SlirpTimerCb cb, void* cbOpaque, void* opaque) {
        // The address of the list element is the handle slirp gets. The id is a mere filler here,
        // since runTimers() calls cb when there is one.
        auto& t = self(opaque).timers_.emplace_back(Timer{SLIRP_TIMER_NUM, cb, cbOpaque});
        return &t;
    }
    static void* timerNewOpaque(SlirpTimerId id, void* cbOpaque, void* opaque) {
        auto& t = self(opaque).timers_.emplace_back(Timer{id, nullptr, cbOpaque});
        return &t;
    }
    static void timerFree(void* timer, void* opaque) {
        self(opaque).timers_.remove_if([timer](const Timer& t) { return &t == timer; });
    }
    static void timerMod(void* timer, std::int64_t expireMs, void*) {
        static_cast<Timer*>(timer)->expireMs = expireMs;
    }
    static int addPoll(int fd, int events, void* opaque) {
        auto& fds = *self(opaque).filling_;
        // poll() needs the real descriptor, slirp only the index, which getRevents() uses to find
        // the entry again.
        fds.push_back({fd, toPoll(events), 0});
        return static_cast<int>(fds.size() - 1);
    }
    static int getRevents(int idx, void* opaque) {
        const auto* fds = self(opaque).polled_;
        // An index outside the vector gives no events instead of a read past its end.
        if (!fds || idx < 0 || static_cast<std::size_t>(idx) >= fds->size()) return 0;
        return fromPoll((*fds)[static_cast<std::size_t>(idx)].revents);
    }

    std::int64_t msToNextTimer() const {
        std::int64_t next = -1;
        for (const auto& t : timers_)
            if (t.expireMs >= 0 && (next < 0 || t.expireMs < next)) next = t.expireMs;
        if (next < 0) return -1;
        // For an expiry at 5000 and a clock at 4980 the result is 20; an overdue timer gives 0,
        // not a negative number that would read as "no timer".
        return std::max<std::int64_t>(0, next - monotonicNs() / 1000000);
    }

    void runTimers() {
        const std::int64_t now = monotonicNs() / 1000000;
        // The due timers are gathered before the first one fires, because callbacks may add or
        // free timers and so change the list during a walk over it.
        std::vector<Timer*> due;
        for (auto& t : timers_)
            if (t.expireMs >= 0 && t.expireMs <= now) due.push_back(&t);
        for (Timer* t : due) {
            // A timer's callback may free another timer: fire only live ones.
            const bool live = std::any_of(timers_.begin(), timers_.end(), [t](const Timer& x) { return &x == t; });
            if (!live) continue;
            // Disarmed before the callback, which may set a new time through timerMod(); clearing
            // it afterwards would lose that.
            t->expireMs = -1;
            if (t->cb) t->cb(t->cbOpaque);
            else slirp_handle_timer(slirp_, t->id, t->cbOpaque);
        }
    }

    void deliverIncoming() {
        while (!incoming_.empty()) {
            auto f = std::move(incoming_.front());
            // Taken off the queue before delivery, so the queue is in order if more frames are
            // added meanwhile.
            incoming_.pop_front();
            toBoard(f);
        }
    }

    UserOptions opt_;
    Slirp* slirp_ = nullptr;
    // A list, because slirp holds pointers to the elements: they must not move when other timers
    // are added or removed.
    std::list<Timer> timers_;
    std::deque<std::vector<std::uint8_t>> incoming_;
    std::vector<pollfd>* filling_ = nullptr;
    const std::vector<pollfd>* polled_ = nullptr;
};

// --- a Unix socket for test harnesses ---------------------------------------

class UnixLink : public NetLink {
public:
    UnixLink(Board& board, std::string path) : NetLink(board), path_(std::move(path)) {}
    ~UnixLink() override {
        if (client_ >= 0) ::close(client_);
        // listen_ is open only after a successful start(), so a link that failed to start leaves
        // the path alone here.
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(path_.c_str());
        }
    }

    bool start(std::string& error) {
        sockaddr_un a{};
        if (path_.empty() || path_.size() >= sizeof a.sun_path) {
            error = "--net unix:PATH wants a path of 1 to 107 characters";
            return false;
        }
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        // SOCK_SEQPACKET keeps message boundaries, so one message is one frame and no length field
        // is needed.
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::unlink(path_.c_str());  // a socket left by an earlier run
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 2) != 0) {
            error = "--net: cannot listen on unix:" + path_ + ": " + std::strerror(errno);
            if (listen_ >= 0) ::close(listen_);
            // Tells the destructor that there is nothing left to close or unlink.
            listen_ = -1;
            return false;
        }
        return true;
    }

    void prepare(std::vector<pollfd>& fds, int&) override {
        // Remembers where this link's entries begin; the listening socket is at at_, a client
        // right behind it. dispatch() finds them by these positions.
        at_ = fds.size();
        fds.push_back({listen_, POLLIN, 0});
        if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
    }

    void dispatch(const std::vector<pollfd>& fds) override {
        // Guards against a vector that the last prepare() did not fill.
        if (at_ >= fds.size() || fds[at_].fd != listen_) return;
        // The client first, so that one that hung up makes room for the
        // next before it is accepted.
        if (at_ + 1 < fds.size() && fds[at_ + 1].fd == client_ && client_ >= 0 && fds[at_ + 1].revents)
            readClient();
        if (fds[at_].revents & POLLIN) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // A further client is accepted and closed at once; left waiting in the backlog, it
            // would keep the listening socket readable and poll() from sleeping.
            if (c >= 0 && client_ >= 0) ::close(c);  // one client at a time
            else if (c >= 0) client_ = c;
        }
    }

    void flush() override {
        auto out = takeOutgoing();
        for (const auto& f : out) {
            // Tested for each frame, as dropClient() below may end the connection halfway; the
            // rest then counts as dropped.
            if (client_ < 0) {
                ++counters_.outDropped;
                continue;
            }
            if (::send(client_, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                ++counters_.outDropped;  // a client that does not read loses frames, as on a wire
                // The errors excluded here mean a full queue, which costs the frame but not the
                // connection.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) dropClient();
                continue;
            }
            ++counters_.fromBoard;
        }
    }

    std::string describe() const override {
        return "net: unix:" + path_ + (client_ >= 0 ? ", a client connected\n" : ", no client\n");
    }

private:
    void readClient() {
        // Shared by all links of this kind, since a frame is copied out before the next read.
        static std::vector<std::uint8_t> buf(65536);
        // Bounded, so one busy client cannot hold the loop.
        for (int n = 0; n < 256 && client_ >= 0; ++n) {
            const ssize_t k = ::recv(client_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (k > 0 || (k == 0 && !hungUp())) {
                // A zero-length message is a frame too short for any wire:
                // refused (and counted) as the switch refuses a runt.
                toBoard({buf.begin(), buf.begin() + k});
                continue;
            }
            // With nothing left to read the client stays. After 256 messages the loop ends too,
            // and the next poll() reports the remainder.
            if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) dropClient();
            return;
        }
    }

    // A read of 0 bytes is a zero-length message or the end of the
    // connection: only the latter raises POLLHUP with nothing left queued.
    bool hungUp() const {
        pollfd p{client_, POLLIN, 0};
        int queued = 0;
        // If FIONREAD itself fails, the hang-up alone decides, so a dead connection is not kept.
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 &&
               (::ioctl(client_, FIONREAD, &queued) != 0 || queued == 0);
    }

    void dropClient() {
        ::close(client_);
        // Ends the loops in readClient() and flush() and makes room for the next client in
        // dispatch().
        client_ = -1;
    }

    std::string path_;
    int listen_ = -1, client_ = -1;
    std::size_t at_ = 0;
};

}  // namespace

// --- common -------------------------------------------------------------------

NetLink::NetLink(Board& board) : board_(board) {
    Zl50409& zl = board.zl();
    // Connects the cable first; without a link the switch would refuse frames injected at this
    // port.
    zl.plug(kPort);
    listener_ = zl.onWireTransmit([this](int port, const std::vector<std::uint8_t>& frame) {
        // The listener hears the frames of all ports; those of others are no business of this
        // link.
        if (port != kPort) return;
        // Bounds the memory used when flush() is not called for a while; the newest frame is
        // dropped and counted, the older ones stay.
        if (out_.size() >= kOutQueue) {
            ++counters_.outDropped;
            return;
        }
        out_.push_back(frame);
    });
}

// The listener holds this pointer, so it must be removed before the object is gone.
NetLink::~NetLink() { board_.zl().removeWireListener(listener_); }

void NetLink::toBoard(const std::vector<std::uint8_t>& frame) {
    // injectFrame() returns false when the switch does not take the frame, for want of a link for
    // example.
    if (board_.zl().injectFrame(kPort, frame)) ++counters_.toBoard;
    else ++counters_.refused;
}

std::deque<std::vector<std::uint8_t>> NetLink::takeOutgoing() {
    std::deque<std::vector<std::uint8_t>> out;
    // The swap leaves out_ empty, so the listener can go on queueing while the caller works
    // through the frames.
    out.swap(out_);
    return out;
}

void NetLink::service(int timeoutMs) {
    // Sends first, so that frames of the board do not sit out the wait below, and so that the
    // descriptors gathered next reflect what sending has changed.
    flush();
    std::vector<pollfd> fds;
    // May shorten timeoutMs, which is this call's own copy; -1 waits without limit.
    prepare(fds, timeoutMs);
    ::poll(fds.data(), fds.size(), timeoutMs);
    dispatch(fds);
}

std::unique_ptr<NetLink> NetLink::open(Board& board, const std::string& option, std::string& error) {
    // Tested before the split at commas, so a path may contain commas.
    if (option.rfind("unix:", 0) == 0) {
        auto link = std::make_unique<UnixLink>(board, option.substr(5));
        // Returning null destroys the link, which removes the listener its constructor installed;
        // the cable stays plugged in.
        if (!link->start(error)) return nullptr;
        return link;
    }
    const auto words = split(option, ',');
    if (words[0] == "user") {
        UserOptions o;
        if (!parseUser(words, o, error)) return nullptr;
        auto link = std::make_unique<SlirpLink>(board, o);
        if (!link->start(error)) return nullptr;
        return link;
    }
    error = "--net wants user[,hostfwd=...] or unix:PATH, not '" + option + "'";
    return nullptr;
}

}  // namespace sim
