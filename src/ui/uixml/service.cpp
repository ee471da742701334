// The inspection service: the listener, the connection threads and the tree
// request task run on the UI thread.
#include "ui/uixml/service.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "crypto/digest.h"
#include "device/events.h"
#include "diag/diag.h"
#include "net/tcp.h"
#include "stdlib_math/random.h"
#include "storage/replace_file.h"
#include "ui/mod/frame.h"
#include "ui/uixml/uixml.h"
#include "value/utf8.h"

namespace tavun::ui::uixml {

namespace {

struct Service {
    uint16_t port = 0;
    std::string token;
    std::string token_path;
    std::optional<device::Callback> receiver;
};

std::once_flag START_ONCE;
std::mutex SERVICE_MUTEX;
std::optional<Service> SERVICE;  // written once under the mutex, then read
std::atomic<int> ACTIVE{0};

// The one message of a tree request. The sending side's last copy going
// away without a reply counts as no answer.
struct Channel {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::optional<std::string>> reply;
};
struct Sender {
    std::shared_ptr<Channel> ch;
    explicit Sender(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send(std::optional<std::string> doc) {
        std::lock_guard lock(ch->m);
        if (!ch->done) ch->reply = std::move(doc);
        ch->done = true;
        ch->cv.notify_all();
    }
    ~Sender() {
        std::lock_guard lock(ch->m);
        ch->done = true;
        ch->cv.notify_all();
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Unicode white space splits the request line.
std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p, end, bad);
        size_t step = n ? static_cast<size_t>(n) : static_cast<size_t>(bad);
        if (n && value::utf8::is_white_space(value::utf8::code_point(p, n))) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(reinterpret_cast<const char*>(p), step);
        }
        p += step;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::optional<uint64_t> parse_index(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

struct Answer {
    std::string_view status;
    std::string_view type;
    std::string body;
};

Answer plain(std::string_view status, std::string_view body) { return {status, "text/plain", std::string(body)}; }

// Runs on the UI thread: the window by index (or the default one) and its
// document.
void tree_task(const std::shared_ptr<Sender>& sender, std::optional<uint64_t> index) {
    const auto& service = SERVICE;
    if (service && service->receiver && !service->receiver->accepting()) return;
    OptId window = with_context([&](UiContext& ctx) -> OptId {
        if (index) {
            if (*index < ctx.windows.size()) return ctx.windows[static_cast<size_t>(*index)];
            return std::nullopt;
        }
        if (ctx.current_window &&
            std::find(ctx.windows.begin(), ctx.windows.end(), *ctx.current_window) != ctx.windows.end())
            return ctx.current_window;
        if (!ctx.windows.empty()) return ctx.windows.back();
        return std::nullopt;
    });
    if (!window) {
        sender->send(std::nullopt);
        return;
    }
    sender->send(export_xml(*window));
}

// The refusal of a request that is not the service's one request with
// the token and a loopback Host; none for a request to serve.
std::optional<Answer> refusal(const Service& s, const Request& req) {
    if (req.method != "GET" || req.path != "/CurUiXml") return plain("404 Not Found", "GET /CurUiXml\n");
    // Host must name the loopback service, and the token must be the one
    // written at start.
    std::string port = std::to_string(s.port);
    const auto& host = req.host;
    bool host_ok = host && (*host == "127.0.0.1:" + port || iequals(*host, "localhost:" + port));
    if (!host_ok) return plain("403 Forbidden", "the Host header must name 127.0.0.1 or localhost and the port\n");
    std::string_view auth = req.authorization ? std::string_view(*req.authorization) : std::string_view();
    bool token_ok = auth.size() > 7 && iequals(auth.substr(0, 7), "bearer ") &&
                    crypto::constant_time_equals(s.token, trim(auth.substr(7)));
    if (!token_ok) return plain("403 Forbidden", "the request needs the token of the service\n");
    return std::nullopt;
}

// The tree of an authorised request, asked of the UI thread.
Answer tree_answer(const Service& s, const Request& req) {
    std::optional<uint64_t> index = req.window;
    auto ch = std::make_shared<Channel>();
    {
        auto sender = std::make_shared<Sender>(ch);
        if (s.receiver)
            device::post_native(*s.receiver, [sender, index] { tree_task(sender, index); });
    }
    std::unique_lock lock(ch->m);
    bool answered = ch->cv.wait_for(lock, std::chrono::seconds(5), [&] { return ch->done; });
    if (!answered || !ch->reply)
        return plain("503 Service Unavailable", "the UI thread did not answer within 5 s\n");
    if (!*ch->reply) return plain("404 Not Found", "no window\n");
    return {"200 OK", "application/xml; charset=utf-8", std::move(**ch->reply)};
}

void write_answer(net::TcpStream& stream, const Answer& a) {
    std::string out = "HTTP/1.1 " + std::string(a.status) + "\r\nContent-Type: " + std::string(a.type) +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + a.body;
    size_t off = 0;
    while (off < out.size()) {
        auto r = stream.write(out.data() + off, out.size() - off);
        if (!r.ok()) return;
        off += r.value();
    }
}

// Each receive of a request waits at most READ_TIMEOUT_MS; when one times
// out, what has arrived is answered (a silent client gets the 404 of an
// empty request line).
constexpr int READ_TIMEOUT_MS = 10000;
// Connections still sending their request at once; past this a new one is
// closed unanswered. Only an authorised request takes one of the
// MAX_CONNECTIONS slots, so clients without the token cannot hold them.
constexpr int PENDING_LIMIT = 64;
std::atomic<int> PENDING{0};

void serve_connection(int fd) {
    net::TcpStream stream(fd);
    (void)net::set_timeouts(fd, READ_TIMEOUT_MS);
    std::string buf;
    char chunk[2048];
    while (true) {
        auto r = stream.read(chunk, sizeof chunk);
        if (!r.ok() || r.value() == 0) break;
        buf.append(chunk, r.value());
        if (buf.find("\r\n\r\n") != std::string::npos || buf.size() >= 16384) break;
    }
    // The answer is written within a second or dropped.
    (void)net::set_timeouts(fd, 1000);
    const Service& s = *SERVICE;
    Request req = parse_request(buf);
    if (std::optional<Answer> no = refusal(s, req)) return write_answer(stream, *no);
    if (ACTIVE.fetch_add(1) >= MAX_CONNECTIONS) {
        ACTIVE.fetch_sub(1);
        return write_answer(stream, plain("503 Service Unavailable", "too many connections\n"));
    }
    Answer a = tree_answer(s, req);
    ACTIVE.fetch_sub(1);
    write_answer(stream, a);
}

void server_loop(int listener) {
    while (true) {
        auto c = net::tcp_accept(listener);
        if (!c.ok()) continue;
        int fd = c.value();
        if (PENDING.fetch_add(1) >= PENDING_LIMIT) {
            PENDING.fetch_sub(1);
            ::close(fd);
            continue;
        }
        try {
            std::thread([fd] {
                serve_connection(fd);
                PENDING.fetch_sub(1);
            }).detach();
        } catch (const std::exception&) {
            PENDING.fetch_sub(1);
            ::close(fd);
        }
    }
}

// A directory only this user reaches: a real directory (not a link), owned
// by the user, with no access for group or others.
bool private_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// Where the token file goes: $XDG_RUNTIME_DIR, else /run/user/{uid}, when
// private; else "tavun-ui-{uid}" under the temporary directory, made with
// mode 0700 (an existing one must be private). None when none is.
std::optional<std::string> token_dir() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && private_dir(x)) return std::string(x);
    std::string run = "/run/user/" + std::to_string(::getuid());
    if (::access(run.c_str(), W_OK) == 0 && private_dir(run)) return run;
    const char* t = std::getenv("TMPDIR");
    std::string own = std::string(t && *t ? t : "/tmp") + "/tavun-ui-" + std::to_string(::getuid());
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_dir(own)) return std::nullopt;
    return own;
}

// Token files of processes that are gone ("tavun-ui-{pid}-{port}.token"
// whose pid no longer runs) are removed.
void remove_stale_tokens(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with("tavun-ui-") || !name.ends_with(".token")) continue;
        std::string_view rest = name.substr(9);
        size_t dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash > 10) continue;
        int64_t pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9') digits = false;
            else pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0 || pid > INT32_MAX || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void start(uint16_t requested) {
    auto l = net::tcp_listen("127.0.0.1", requested);
    if (!l.ok()) {
        diag::report(2, "--ui-port: cannot listen on 127.0.0.1:" + std::to_string(requested) + ": " +
                            l.error().message);
        return;
    }
    int listener = l.value();
    Service s;
    s.port = net::local_port(listener);
    unsigned char raw[24];
    stdlib_math::os_random(raw, sizeof raw);
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char b : raw) {
        s.token += HEX[b >> 4];
        s.token += HEX[b & 15];
    }
    std::optional<std::string> dir = token_dir();
    if (!dir) {
        diag::report(2, "--ui-port: no private directory for the token file");
        ::close(listener);
        return;
    }
    remove_stale_tokens(*dir);
    s.token_path = *dir + "/tavun-ui-" + std::to_string(::getpid()) + "-" + std::to_string(s.port) + ".token";
    if (storage::replace_file_reporting(s.token_path, s.token + "\n", 0600)) {
        diag::report(2, "--ui-port: cannot write the token file " + s.token_path);
        ::close(listener);
        return;
    }
    // The token is good for this process only: its file goes when the
    // process exits normally.
    static std::string token_file;
    token_file = s.token_path;
    std::atexit([] { ::unlink(token_file.c_str()); });
    s.receiver = device::Callback::capture(Pval{0, TAVUN_T_NULL});
    std::string note = "--ui-port: serving 127.0.0.1:" + std::to_string(s.port) + ", token in " + s.token_path + "\n";
    (void)!::write(2, note.data(), note.size());
    {
        std::lock_guard lock(SERVICE_MUTEX);
        SERVICE = std::move(s);
    }
    std::thread(server_loop, listener).detach();
}

}  // namespace

Request parse_request(std::string_view bytes) {
    Request req;
    std::string text = value::utf8::lossy(bytes);
    std::string_view all = text;
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string> words = split_white(line);
    req.method = words.empty() ? "" : words[0];
    std::string target = words.size() > 1 ? words[1] : "/";
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    for (size_t pos = 0; pos <= query.size();) {
        size_t amp = query.find('&', pos);
        std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (item.size() >= 7 && item.starts_with("window=")) {
            req.window = parse_index(item.substr(7));
            break;
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    while (!rest.empty()) {
        size_t e = rest.find('\n');
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
        if (h.ends_with('\r')) h.remove_suffix(1);
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
        if (iequals(name, "host") && !req.host) req.host = std::string(value);
        if (iequals(name, "authorization") && !req.authorization) req.authorization = std::string(value);
    }
    return req;
}

std::optional<uint16_t> parse_port(std::string_view text) {
    std::string_view t = text;
    // Unicode white space at both ends.
    while (!t.empty()) {
        const char* cur = t.data();
        uint32_t cp = 0;
        value::next_utf8_char(cur, t.data() + t.size(), cp);
        if (!value::utf8::is_white_space(cp)) break;
        t.remove_prefix(static_cast<size_t>(cur - t.data()));
    }
    while (!t.empty()) {
        size_t i = t.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) i--;
        const char* cur = t.data() + i;
        uint32_t cp = 0;
        value::next_utf8_char(cur, t.data() + t.size(), cp);
        if (!value::utf8::is_white_space(cp)) break;
        t.remove_suffix(t.size() - i);
    }
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

void start_port() {
    const char* v = std::getenv("TAVUN_UI_PORT");
    if (!v || !value::utf8::is_valid(v)) return;
    std::optional<uint16_t> port = parse_port(v);
    if (!port) return;
    std::call_once(START_ONCE, [&] { start(*port); });
}

std::optional<uint16_t> service_port() {
    std::lock_guard lock(SERVICE_MUTEX);
    return SERVICE ? std::optional<uint16_t>(SERVICE->port) : std::nullopt;
}
std::optional<std::string> service_token_path() {
    std::lock_guard lock(SERVICE_MUTEX);
    return SERVICE ? std::optional<std::string>(SERVICE->token_path) : std::nullopt;
}
std::optional<std::string> service_token() {
    std::lock_guard lock(SERVICE_MUTEX);
    return SERVICE ? std::optional<std::string>(SERVICE->token) : std::nullopt;
}

}  // namespace tavun::ui::uixml
