// Compiled scripts that use headers, cookies, uploads and sessions, served
// by our server and their PHP source by php-cli's built-in server (php -S);
// the clients are curl (multipart bodies with -F, a cookie jar for the
// session flow) and raw sockets. Where the two follow the same rules their
// answers, and the session files they leave, are byte for byte the same.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <sstream>

#include "http/runner.h"
#include "http_support.h"
#include "support/env.h"
#include "support/php_cli.h"
// Last: the program binding defines macros the runtime headers name.
#include "compiled.h"
#include "program.h"

using namespace tavun::compiled;
using namespace http_test;
namespace h = tavun::http;

namespace {

constexpr Pval ABSENT{0, TAVUN_T_ABSENT};

Pval get(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }
void echo(Pval v) { tavun_echo(v); }
void echo(const char* s) { tavun_echo(str(s)); }

const char* HEADERS_PHP = R"(<?php
header("X-Test: one");
header("X-Test: two", false);
header("x-test: three");
header("X-Gone: 1");
header_remove("x-gone");
header("Location: /next");
setcookie("plain", "a b;c/d");
setrawcookie("raw", "v+w%20");
setcookie("gone", "");
setcookie("opts", "v", ["path" => "/p", "domain" => "example.com", "secure" => true, "httponly" => true, "samesite" => "Lax"]);
setcookie("old", "v", 1, "/");
header("HTTP/1.1 404 Not Found");
echo implode("\n", headers_list()), "\n", http_response_code(), "\n";
)";

extern "C" Pval headers_script(void) {
    tavun_fn_header(str("X-Test: one"), ABSENT, ABSENT);
    tavun_fn_header(str("X-Test: two"), boolean(false), ABSENT);
    tavun_fn_header(str("x-test: three"), ABSENT, ABSENT);
    tavun_fn_header(str("X-Gone: 1"), ABSENT, ABSENT);
    tavun_fn_header_remove(str("x-gone"));
    tavun_fn_header(str("Location: /next"), ABSENT, ABSENT);
    tavun_fn_setcookie(str("plain"), str("a b;c/d"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT);
    tavun_fn_setrawcookie(str("raw"), str("v+w%20"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT);
    tavun_fn_setcookie(str("gone"), str(""), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT);
    Pval o = tavun_new_array();
    o = tavun_array_set_cow(o, str("path"), str("/p"));
    o = tavun_array_set_cow(o, str("domain"), str("example.com"));
    o = tavun_array_set_cow(o, str("secure"), boolean(true));
    o = tavun_array_set_cow(o, str("httponly"), boolean(true));
    o = tavun_array_set_cow(o, str("samesite"), str("Lax"));
    tavun_fn_setcookie(str("opts"), str("v"), o, ABSENT, ABSENT, ABSENT, ABSENT);
    tavun_fn_setcookie(str("old"), str("v"), integer(1), str("/"), ABSENT, ABSENT, ABSENT);
    tavun_fn_header(str("HTTP/1.1 404 Not Found"), ABSENT, ABSENT);
    echo(tavun_implode(str("\n"), tavun_fn_headers_list()));
    echo("\n");
    echo(tavun_fn_http_response_code(ABSENT));
    echo("\n");
    return null();
}

const char* COOKIES_PHP =
    "<?php echo json_encode($_COOKIE), json_encode($_REQUEST), file_get_contents('php://input'), '|', "
    "fread(fopen('php://input', 'r'), 100);";

extern "C" Pval cookies_script(void) {
    echo(tavun_json_encode(*superglobal_slot(1)));
    echo(tavun_json_encode(*superglobal_slot(3)));
    echo(tavun_file_get_contents(str("php://input")));
    echo("|");
    echo(tavun_fn_fread(tavun_fn_fopen(str("php://input"), str("r")), integer(100)));
    return null();
}

const char* UPLOAD_PHP = R"(<?php
echo json_encode($_POST), "\n";
foreach (['doc', 'empty'] as $f) echo json_encode([$_FILES[$f]['name'], $_FILES[$f]['full_path'], $_FILES[$f]['type'], $_FILES[$f]['size'], $_FILES[$f]['error']]), "\n";
echo json_encode($_FILES['many']['name']), json_encode($_FILES['many']['size']), json_encode($_FILES['many']['type']), "\n";
$t = $_FILES['doc']['tmp_name'];
echo file_get_contents($t), "|", json_encode(is_uploaded_file($t)), "|", json_encode(move_uploaded_file($t, $_GET['to'])), "|";
echo json_encode(is_uploaded_file($t)), "|", file_get_contents($_GET['to']), "\n";
)";

extern "C" Pval upload_script(void) {
    Pval files = *superglobal_slot(2);
    echo(tavun_json_encode(tavun_get_global_post()));
    echo("\n");
    for (const char* f : {"doc", "empty"}) {
        Pval one = get(files, f);
        Pval row = tavun_new_array();
        for (const char* k : {"name", "full_path", "type", "size", "error"}) row = tavun_array_push(row, get(one, k));
        echo(tavun_json_encode(row));
        echo("\n");
    }
    Pval many = get(files, "many");
    echo(tavun_json_encode(get(many, "name")));
    echo(tavun_json_encode(get(many, "size")));
    echo(tavun_json_encode(get(many, "type")));
    echo("\n");
    Pval t = get(get(files, "doc"), "tmp_name");
    Pval to = get(tavun_get_global_get(), "to");
    echo(tavun_file_get_contents(t));
    echo("|");
    echo(tavun_json_encode(tavun_fn_is_uploaded_file(t)));
    echo("|");
    echo(tavun_json_encode(tavun_fn_move_uploaded_file(t, to)));
    echo("|");
    echo(tavun_json_encode(tavun_fn_is_uploaded_file(t)));
    echo("|");
    echo(tavun_file_get_contents(to));
    echo("\n");
    return null();
}

const char* SESSION_PHP = R"(<?php
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['s'] = 'x';
$_SESSION['list'] = [1, 'two' => 2.5, true, null];
echo $_SESSION['n'], " ", strlen(session_id()), " ", session_status(), "\n";
)";

extern "C" Pval session_script(void) {
    tavun_fn_session_start();
    Pval* s = superglobal_slot(0);
    Pval n = tavun_array_get_quiet(*s, str("n"));
    *s = tavun_array_set_cow(*s, str("n"), add(type_of(n) == TAVUN_T_INT ? n : integer(0), integer(1)));
    *s = tavun_array_set_cow(*s, str("s"), str("x"));
    Pval list = tavun_new_array();
    list = tavun_array_push(list, integer(1));
    list = tavun_array_set_cow(list, str("two"), floating(2.5));
    list = tavun_array_push(list, boolean(true));
    list = tavun_array_push(list, null());
    *s = tavun_array_set_cow(*s, str("list"), list);
    echo(tavun_array_get_quiet(*s, str("n")));
    echo(" ");
    echo(tavun_strlen(tavun_fn_session_id(ABSENT)));
    echo(" ");
    echo(tavun_fn_session_status());
    echo("\n");
    return null();
}

// A page that starts a session in a folder it names and stores nothing.
std::string g_named_session_dir;

std::string empty_session_php(const std::string& dir) {
    return "<?php\nsession_save_path('" + dir + "');\nvar_dump(session_start());\n";
}

extern "C" Pval empty_session_script(void) {
    tavun_fn_session_save_path(str(g_named_session_dir));
    tavun_var_dump(tavun_fn_session_start());
    return null();
}

// A counter with a pause between its read and its write, so that two
// requests of one session overlap whenever the server lets them.
extern "C" Pval slow_counter_script(void) {
    tavun_fn_session_start();
    Pval* s = superglobal_slot(0);
    Pval n = tavun_array_get_quiet(*s, str("n"));
    tavun_thread_sleep(integer(2));
    s = superglobal_slot(0);
    *s = tavun_array_set_cow(*s, str("n"), add(type_of(n) == TAVUN_T_INT ? n : integer(0), integer(1)));
    echo(tavun_array_get_quiet(*s, str("n")));
    return null();
}

// A request that opens its session and ends in an uncaught exception.
extern "C" Pval throwing_session_script(void) {
    tavun_fn_session_start();
    Pval* s = superglobal_slot(0);
    *s = tavun_array_set_cow(*s, str("lost"), integer(1));
    throw_value(tavun_new_builtin_exception("RuntimeException", 16, str("the request fails"), integer(0)));
    return null();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Two requests to `/` that keep their cookies in the jar file `jar`, each
// answer whole (status line and headers too).
std::pair<std::string, std::string> two_requests_with_jar(uint16_t port, const std::string& jar) {
    const std::string command = "curl -s -i -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + std::to_string(port) + "/'";
    std::string first = run(command);
    return {first, run(command)};
}

// The names in a directory that begin with `prefix`.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

class ServeOracle : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        char tmpl[] = "/tmp/tavun_serve_oracle_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string script(const char* name, const char* php) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << php;
        return path;
    }
    std::unique_ptr<Server> ours(Pval (*entry)(void)) {
        return std::make_unique<Server>([entry](const h::HttpRequest& r) {
            return h::handle_script_request(r, reinterpret_cast<const void*>(entry), 0);
        });
    }
    std::string dir_;
};

TEST_F(ServeOracle, HeadersAndCookiesOut) {
    TAVUN_REQUIRE_PHP();
    PhpServer php(script("headers.php", HEADERS_PHP));
    auto server = ours(headers_script);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string theirs = ask(php.port(), request), mine = ask(server->port(), request);
    EXPECT_EQ(status_line(mine), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(mine), status_line(theirs));
    for (const char* name : {"X-Test", "Location", "Set-Cookie", "X-Gone"})
        EXPECT_EQ(header_values(mine, name), header_values(theirs, name)) << name << "\n" << theirs;
    EXPECT_EQ(body_of(mine), body_of(theirs));
}

TEST_F(ServeOracle, CookiesIn) {
    TAVUN_REQUIRE_PHP();
    PhpServer php(script("cookies.php", COOKIES_PHP));
    auto server = ours(cookies_script);
    // The cases where the cookie rules are PHP's; the departures (a piece
    // without "=" is skipped, a later duplicate wins, "+" is a space, both
    // ends are trimmed) are the table of Request.CookieHeaderPairs.
    for (const char* cookie : {"a=1; b=hello%20world", "pct=50%; z=%zz; e=", "arr[k]=v; arr[]=w; d.o t=1", "  sp=aced"}) {
        std::string request = "POST /?a=get&q=1 HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(cookie) +
                              "\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nraw=body&";
        EXPECT_EQ(body_of(ask(server->port(), request)), body_of(ask(php.port(), request))) << cookie;
    }
}

// The upload script's form for curl, its files written under `dir`.
std::string upload_form(const std::string& dir) {
    std::ofstream(dir + "/doc.txt") << "hello upload";
    std::ofstream(dir + "/empty.bin");
    std::ofstream(dir + "/m1") << "A";
    std::ofstream(dir + "/m2.png") << "BB";
    return "-F a=1 -F 'tags[]=x' -F 'tags[]=y' -F 'n[k]=v' -F 'doc=@" + dir + "/doc.txt;type=text/plain' -F 'empty=@" +
           dir + "/empty.bin' -F 'many[]=@" + dir + "/m1' -F 'many[]=@" + dir + "/m2.png;filename=..\\\\dir\\\\m2.png'";
}

TEST_F(ServeOracle, MultipartUploadsFromCurl) {
    TAVUN_REQUIRE_PHP();
    PhpServer php(script("upload.php", UPLOAD_PHP));
    auto server = ours(upload_script);
    const std::string form = upload_form(dir_);
    auto post = [&](uint16_t port, const std::string& to) {
        return run("curl -s " + form + " 'http://127.0.0.1:" + std::to_string(port) + "/?to=" + to + "'");
    };
    std::string theirs = post(php.port(), dir_ + "/theirs.txt");
    ::mkdir((dir_ + "/up").c_str(), 0700);
    tavun::support::env_set("TMPDIR", dir_ + "/up");
    std::string mine = post(server->port(), dir_ + "/mine.txt");
    tavun::support::env_unset("TMPDIR");
    EXPECT_EQ(mine, theirs);
    EXPECT_NE(mine.find("hello upload|true|true|false|hello upload\n"), std::string::npos) << mine;
    // Nothing of the request is left in the temporary directory: the moved
    // file went, the others were deleted at its end.
    EXPECT_EQ(read(dir_ + "/mine.txt"), "hello upload");
    EXPECT_TRUE(names_in(dir_ + "/up", "php").empty());
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A moved upload has the mode of a new file, 0666 less the umask (027
// here, for both servers: php-cli's starts under it), as php-cli's has,
// where the temporary file is 0600: renamed within one file system, and
// copied into another (/dev/shm, a tmpfs) onto a new name; a file of mode
// 0600 copied over keeps its mode, as php-cli's does.
TEST_F(ServeOracle, AMovedUploadHasTheModeOfANewFile) {
    TAVUN_REQUIRE_PHP();
    struct Umask {
        mode_t before = ::umask(027);
        ~Umask() { ::umask(before); }
    } umask_027;
    PhpServer php(script("upload.php", UPLOAD_PHP));
    auto server = ours(upload_script);
    const std::string form = upload_form(dir_);
    char shm_template[] = "/dev/shm/tavun_upload_XXXXXX";
    ASSERT_NE(::mkdtemp(shm_template), nullptr);
    const std::string shm = shm_template;
    ::mkdir((dir_ + "/up").c_str(), 0700);
    for (const std::string& target : {dir_ + "/%s.txt", shm + "/%s.txt", shm + "/%s-there.txt"}) {
        std::map<std::string, mode_t> modes;
        for (const char* who : {"theirs", "mine"}) {
            std::string to = target;
            to.replace(to.find("%s"), 2, who);
            if (to.find("-there") != std::string::npos) {
                std::ofstream(to) << "old";
                ::chmod(to.c_str(), 0600);
            }
            const bool mine = std::string(who) == "mine";
            if (mine) tavun::support::env_set("TMPDIR", dir_ + "/up");
            const std::string said =
                run("curl -s " + form + " 'http://127.0.0.1:" + std::to_string(mine ? server->port() : php.port()) + "/?to=" + to + "'");
            if (mine) tavun::support::env_unset("TMPDIR");
            EXPECT_NE(said.find("hello upload|true|true|false|hello upload\n"), std::string::npos) << who << " " << to << ": " << said;
            modes[who] = mode_of(to);
        }
        EXPECT_EQ(modes["mine"], modes["theirs"]) << target;
        EXPECT_EQ(modes["mine"], target.find("-there") != std::string::npos ? 0600u : 0640u) << target;
    }
    std::system(("rm -rf " + shm).c_str());
}

// Two requests of one session through curl's cookie jar: the same answers
// and cache headers, the same Set-Cookie form, and session files of the
// same bytes.
TEST_F(ServeOracle, SessionFlowWithCookieJar) {
    TAVUN_REQUIRE_PHP();
    const std::string theirs_dir = dir_ + "/php_sessions", ours_dir = dir_ + "/our_sessions";
    ::mkdir(theirs_dir.c_str(), 0700);
    tavun::support::env_set("TAVUN_SESSION_DIR", ours_dir);
    PhpServer php(script("session.php", SESSION_PHP),
                  {"session.save_path=" + theirs_dir, "session.use_strict_mode=1", "session.sid_length=26",
                   "session.sid_bits_per_character=5", "session.gc_probability=0"});
    auto server = ours(session_script);
    auto [t1, t2] = two_requests_with_jar(php.port(), dir_ + "/theirs.jar");
    auto [m1, m2] = two_requests_with_jar(server->port(), dir_ + "/ours.jar");
    tavun::support::env_unset("TAVUN_SESSION_DIR");
    EXPECT_EQ(body_of(m1), "1 26 2\n");
    EXPECT_EQ(body_of(m1), body_of(t1));
    EXPECT_EQ(body_of(m2), body_of(t2));
    for (const char* name : {"Expires", "Cache-Control", "Pragma"})
        EXPECT_EQ(header_values(m1, name), header_values(t1, name)) << name;
    std::vector<std::string> mc = header_values(m1, "Set-Cookie"), tc = header_values(t1, "Set-Cookie");
    ASSERT_EQ(mc.size(), 1u);
    ASSERT_EQ(tc.size(), 1u);
    EXPECT_EQ(mc[0].substr(0, 10) + mc[0].substr(36), tc[0].substr(0, 10) + tc[0].substr(36)) << mc[0] << " " << tc[0];
    EXPECT_TRUE(header_values(m2, "Set-Cookie").empty());
    EXPECT_EQ(header_values(m2, "Set-Cookie"), header_values(t2, "Set-Cookie"));
    std::vector<std::string> mf = names_in(ours_dir, "sess_"), tf = names_in(theirs_dir, "sess_");
    ASSERT_EQ(mf.size(), 1u);
    ASSERT_EQ(tf.size(), 1u);
    EXPECT_EQ(read(ours_dir + "/" + mf[0]), read(theirs_dir + "/" + tf[0]));
    EXPECT_EQ(read(ours_dir + "/" + mf[0]), "n|i:2;s|s:1:\"x\";list|a:4:{i:0;i:1;s:3:\"two\";d:2.5;i:1;b:1;i:2;N;}");
}

// A session that holds nothing, in a folder the page names that others may
// read (0755) or only pass through (0711): the start answers true, the
// empty session gets its (empty) file, and the next request keeps its id
// (no new cookie, no second file), as with php-cli.
TEST_F(ServeOracle, AnEmptySessionInANamedFolderKeepsItsId) {
    TAVUN_REQUIRE_PHP();
    for (mode_t mode : {0755, 0711}) {
        SCOPED_TRACE(mode);
        const std::string theirs_dir = dir_ + "/php" + std::to_string(mode), ours_dir = dir_ + "/ours" + std::to_string(mode);
        for (const std::string& d : {theirs_dir, ours_dir}) {
            ::mkdir(d.c_str(), mode);
            ::chmod(d.c_str(), mode);
        }
        const std::string php_script = empty_session_php(theirs_dir);
        PhpServer php(script("empty_session.php", php_script.c_str()),
                      {"session.use_strict_mode=1", "session.sid_length=26", "session.sid_bits_per_character=5",
                       "session.gc_probability=0"});
        g_named_session_dir = ours_dir;
        auto server = ours(empty_session_script);
        auto [t1, t2] = two_requests_with_jar(php.port(), theirs_dir + ".jar");
        auto [m1, m2] = two_requests_with_jar(server->port(), ours_dir + ".jar");
        EXPECT_EQ(body_of(m1), "bool(true)\n");
        EXPECT_EQ(body_of(m1), body_of(t1));
        EXPECT_EQ(body_of(m2), body_of(t2));
        EXPECT_EQ(header_values(m1, "Set-Cookie").size(), 1u);
        EXPECT_EQ(header_values(m1, "Set-Cookie").size(), header_values(t1, "Set-Cookie").size());
        EXPECT_TRUE(header_values(m2, "Set-Cookie").empty());
        EXPECT_EQ(header_values(m2, "Set-Cookie"), header_values(t2, "Set-Cookie"));
        std::vector<std::string> mf = names_in(ours_dir, "sess_"), tf = names_in(theirs_dir, "sess_");
        ASSERT_EQ(mf.size(), 1u);
        ASSERT_EQ(tf.size(), 1u);
        EXPECT_EQ(read(ours_dir + "/" + mf[0]), "");
        EXPECT_EQ(read(theirs_dir + "/" + tf[0]), "");
    }
}

// Requests of one session that arrive together run their session work one
// after the other: every increment survives. (A departure: the file handler
// of the session rules we follow takes no lock; php-cli's does, and without
// one two requests of a session overwrite each other's updates.) A request
// that aborts its session, or ends by an exception, lets the session go.
TEST_F(ServeOracle, ConcurrentRequestsOfOneSessionLoseNoUpdate) {
    tavun::support::env_set("TAVUN_SESSION_DIR", dir_ + "/sessions");
    auto server = ours(slow_counter_script);
    const std::string first = ask(server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::vector<std::string> cookies = header_values(first, "Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u) << first;
    const std::string cookie = cookies[0].substr(0, cookies[0].find(';'));
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
    constexpr int CLIENTS = 8, EACH = 25;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < CLIENTS; c++)
        clients.emplace_back([&] {
            for (int i = 0; i < EACH; i++) answered += status_line(ask(server->port(), request)) == "HTTP/1.1 200 OK";
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), CLIENTS * EACH);
    EXPECT_EQ(body_of(ask(server->port(), request)), std::to_string(CLIENTS * EACH + 2));
    // A request of the session that ends in an exception: its update is not
    // written, and the next request of the session is answered at once.
    auto failing = ours(throwing_session_script);
    EXPECT_EQ(status_line(ask(failing->port(), request)).substr(0, 12), "HTTP/1.1 500");
    EXPECT_EQ(body_of(ask(server->port(), request)), std::to_string(CLIENTS * EACH + 3));
    tavun::support::env_unset("TAVUN_SESSION_DIR");
}

}  // namespace
