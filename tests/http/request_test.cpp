// The request module on the calling thread: cookie headers, multipart
// bodies and upload files, the header and status rules, Set-Cookie texts
// (with PHP's own refusals, from php-cli) and file sessions, including what
// a client may not choose: the session id, the upload file names, the
// session directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diag/diag.h"
#include "errors/errors.h"
#include "http/runner.h"
#include "support/php_cli.h"
#include "request/request.h"
#include "sandbox/sandbox.h"
#include "support/link_flip.h"
#include "stdlib_math/random.h"
#include "support/env.h"
#include "support/two_way.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/convert.h"
// Last: the program binding defines macros the runtime headers name.
#include "compiled.h"
#include "program.h"

using namespace tavun;
namespace rq = tavun::request;

namespace {

// Fills the parameters a script left out. It differs from null and from an empty text:
// session_name_value(ABSENT) reads the current name, while session_name_value of "" is an attempt
// to set one and is refused.
constexpr Pval ABSENT{0, TAVUN_T_ABSENT};

std::string text(Pval v) { return value::to_string_lossy(v); }

// The bytes of the file, read in binary. A file that can't be opened also gives "", so a test that
// expects an empty file needs a second check that the file exists, as session_files() gives in
// EverySessionStartedKeepsItsFileAndItsId.
std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives each test its own directory for sessions and uploads and a cleared request and session
// state. The request functions work on state of the calling thread and on environment variables of
// the whole process, so what a test sets there has to be undone before the next one runs.
class Request : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal. If it fails, the fatal assertion skips the test body, while
        // TearDown still runs with an empty dir_.
        char tmpl[] = "/tmp/tavun_request_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        support::env_set("TAVUN_SESSION_DIR", dir_ + "/sessions");
        support::env_set("TMPDIR", dir_);
        // Replaces the thread's session state whole, id and save path included. Ending a request
        // is not enough for that, since a session's settings are meant to outlast the request that
        // made them.
        rq::session() = rq::SessionState{};
        http::context() = http::HttpContext{};
        // Makes the header functions behave as inside a request. The end of HeaderAndStatusRules
        // turns this off and then finds that header_value leaves the list empty.
        http::context().active = true;
    }
    void TearDown() override {
        // Comes first because the end of a request may still write a session back and delete
        // uploads, which needs the directory and the variables removed below. Many tests have
        // ended their request by now, so end() has to accept a call with none open.
        rq::end();
        http::context() = http::HttpContext{};
        // Takes out a fixed or failing source a test may have installed. Left in place, it would
        // decide the session ids and upload names of the tests that follow.
        stdlib_math::set_random_source(nullptr);
        support::env_unset("TAVUN_SESSION_DIR");
        support::env_unset("TMPDIR");
        // mkdtemp puts only letters and digits in place of the X's, so the path needs no quoting
        // for the shell.
        std::system(("rm -rf " + dir_).c_str());
    }
    // The values of the headers with this name, ASCII case ignored, in the order they were added.
    std::vector<std::string> headers(std::string_view name) {
        std::vector<std::string> out;
        // The comparison takes one byte more than the stored name, which is its closing NUL, so a
        // prefix is no match: for a stored "X-A" four bytes are compared, "x-a" agrees up to the
        // NUL and "x-ab" differs at the fourth.
        for (const auto& [n, v] : http::context().headers)
            if (strncasecmp(n.c_str(), std::string(name).c_str(), n.size() + 1) == 0) out.push_back(v);
        return out;
    }
    // The text of the last diagnostic, or "" when there is none. Tests that read "" as "no
    // warning" clear the last error first, since an older message would otherwise still be here.
    std::string last_message() {
        std::optional<diag::Diag> d = diag::last_error();
        return d ? d->message : "";
    }
    std::string dir_;
};

// The table fixes the parsing rules: a piece without "=" is dropped, "+" and valid %XX are decoded
// while "50%" and "%4" stay as they are, the first "=" splits name from value, and white space is
// cut before a name but kept after it. Repeated names stay separate pairs here; they are merged
// when $_COOKIE is filled.
TEST_F(Request, CookieHeaderPairs) {
    struct Case {
        const char* header;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"a=1; b=hello%20world; c", {{"a", "1"}, {"b", "hello world"}}},
        {"x=a+b; y=50%; z=%4", {{"x", "a b"}, {"y", "50%"}, {"z", "%4"}}},
        {"a=1;a=2", {{"a", "1"}, {"a", "2"}}},
        {"a = b;=v; \t k=v=w ", {{"a ", " b"}, {"", "v"}, {"k", "v=w"}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(rq::parse_cookie_header(c.header), c.pairs) << c.header;

    // Follows the same pairs from the header to the script's view. "a" comes twice, so the second
    // value has to replace the first, and the brackets of "n[k]" have to turn into a nested array.
    rq::begin("a=1; a=2; n[k]=v", {}, "body bytes");
    runtime::RequestState state;
    for (const auto& [n, v] : rq::current().cookies) state.cookies.push_back({n, v});
    // init_superglobals() reads the request through this pointer. The state is a local of the
    // test, so the pointer is withdrawn right after the fill and can't outlive it.
    runtime::set_request_state(&state);
    runtime::init_superglobals();
    runtime::set_request_state(nullptr);
    // Slot 1 holds $_COOKIE and slot 0 holds $_SESSION, here and in the tests below.
    Pval cookies = *superglobal_slot(1);
    EXPECT_EQ(text(tavun_json_encode(cookies)), "{\"a\":\"2\",\"n\":{\"k\":\"v\"}}") << "the later pair wins";
    EXPECT_EQ(rq::input(), "body bytes");
    EXPECT_EQ(rq::input(), "body bytes") << "a second read gives the same bytes";
    // The lookup by name hands out the slot itself, not a copy, so writes through it reach the
    // script. Names are case-sensitive, and a name it doesn't serve gives a null pointer.
    EXPECT_EQ(rq::superglobal("_COOKIE"), superglobal_slot(1));
    EXPECT_EQ(rq::superglobal("_session"), nullptr);
    EXPECT_EQ(rq::superglobal("_GET"), nullptr);
    rq::end();
    EXPECT_EQ(type_code(*superglobal_slot(1)), TAVUN_T_NULL) << "the slots are nulled at the end";
    EXPECT_EQ(rq::input(), "");
}

// Goes from the raw body to parts, from parts to fields and stored files, and then through the
// life of those files in a request. The body holds seven parts after a preamble; the one without a
// name is dropped, which leaves the six counted below.
TEST_F(Request, MultipartParts) {
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--XyZ\r\ncontent-disposition: form-data; name=\"tags[]\"\r\nContent-Type: text/x\r\n\r\nt1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"C:\\dir\\photo.png\"\r\n"
        "Content-Type:  image/png \r\n\r\nPNG\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"none\"; filename=\"\"\r\n\r\n\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"blank\"; filename=\"e;mpty.txt\"\r\n\r\n\r\n"
        "--XyZ\r\nContent-Disposition: form-data\r\n\r\nno name\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"last\"\r\n\r\nunclosed\r\n";
    // The boundary may be quoted or bare, and both forms have to give the same parts.
    for (const char* ct : {"multipart/form-data; boundary=XyZ", "multipart/form-data; boundary=\"XyZ\""}) {
        std::vector<rq::Part> parts = rq::split_multipart(body, ct);
        ASSERT_EQ(parts.size(), 6u) << ct;
        EXPECT_EQ(parts[0].name, "a");
        // The line break before a delimiter belongs to the delimiter, so the content is "1" and
        // not "1" with CR LF after it.
        EXPECT_EQ(parts[0].content, "1");
        EXPECT_EQ(parts[1].content_type, "text/x");
        // The splitter keeps the client's file name as sent, folders included. It is
        // parse_multipart that cuts it down to "photo.png" further below.
        EXPECT_EQ(*parts[2].file_name, "C:\\dir\\photo.png");
        EXPECT_EQ(parts[2].content_type, "image/png");
        EXPECT_EQ(*parts[4].file_name, "e;mpty.txt") << "a quoted name may hold a semicolon";
        EXPECT_EQ(parts[5].content, "unclosed") << "the last part without the closing --";
    }
    // The parameter name is matched with its case, so "Boundary" counts as no boundary and yields
    // no parts, just like a content type without one.
    EXPECT_TRUE(rq::split_multipart(body, "multipart/form-data; Boundary=XyZ").empty());
    EXPECT_TRUE(rq::split_multipart(body, "multipart/form-data").empty());
    EXPECT_TRUE(rq::split_multipart(body, "multipart/form-data; boundary=\"\"").empty()) << "no empty delimiter";

    // A part with a file name becomes an upload, even when that name is empty, and the others
    // become fields: "a", "tags[]" and "last" are the three fields, "up", "none" and "blank" the
    // three uploads.
    rq::Multipart m = rq::parse_multipart(body, "multipart/form-data; boundary=XyZ");
    ASSERT_EQ(m.fields.size(), 3u);
    EXPECT_EQ(m.fields[1], (std::pair<std::string, std::string>{"tags[]", "t1"}));
    ASSERT_EQ(m.uploads.size(), 3u);
    const rq::Upload& up = m.uploads[0];
    EXPECT_EQ(up.client_name, "photo.png");
    EXPECT_EQ(up.size, 3);
    EXPECT_EQ(up.error, rq::UPLOAD_OK);
    EXPECT_EQ(read(up.tmp_path), "PNG");
    // rfind with start 0 can match at the front only, so this tests for a prefix: the file has to
    // lie in the directory TMPDIR names.
    EXPECT_EQ(up.tmp_path.rfind(dir_ + "/php", 0), 0u) << up.tmp_path;
    // "php", six characters of the token alphabet, ".tmp".
    const std::string base = up.tmp_path.substr(dir_.size() + 1);
    EXPECT_EQ(base.size(), 13u) << base;
    // Searching from index 3 skips "php". The first character outside the alphabet is then the dot
    // at index 9, so indexes 3 to 8 are the six random ones; with the four of ".tmp" that makes
    // the 13 counted above.
    EXPECT_EQ(base.find_first_not_of("0123456789abcdefghijklmnopqrstuv", 3), 9u) << base;
    EXPECT_EQ(base.substr(9), ".tmp");
    struct stat st;
    ASSERT_EQ(::stat(up.tmp_path.c_str(), &st), 0);
    // Uploaded content is for the server's user alone, so neither group nor others get a
    // permission bit.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty file name is a file input left blank by the user: it is reported as such and
    // nothing is stored. The next upload has a name but no content, which is a success with a file
    // of 0 bytes.
    EXPECT_EQ(m.uploads[1].error, rq::UPLOAD_NO_FILE);
    EXPECT_EQ(m.uploads[1].tmp_path, "");
    EXPECT_EQ(m.uploads[2].error, rq::UPLOAD_OK);
    EXPECT_EQ(m.uploads[2].size, 0);
    EXPECT_EQ(read(m.uploads[2].tmp_path), "");

    // The request owns the files: a moved one stays, the rest go.
    std::vector<rq::Upload> uploads = m.uploads;
    // The request gets a copy of the list, so m.uploads and the reference up into it still give
    // the paths after the move.
    rq::begin(std::nullopt, std::move(uploads), "");
    Pval tmp = value::from_str(up.tmp_path);
    std::string kept = dir_ + "/kept.png";
    EXPECT_TRUE(value::is_truthy(rq::is_uploaded_file_value(tmp)));
    // A path that is not an upload of this request is refused, whatever its target. The real one
    // moves once and then no longer counts as an uploaded file, so end() has nothing to delete for
    // it.
    EXPECT_FALSE(value::is_truthy(rq::move_uploaded_file_value(value::from_str(dir_ + "/other"), value::from_str(kept))));
    EXPECT_TRUE(value::is_truthy(rq::move_uploaded_file_value(tmp, value::from_str(kept))));
    EXPECT_FALSE(value::is_truthy(rq::is_uploaded_file_value(tmp)));
    rq::end();
    EXPECT_EQ(read(kept), "PNG");
    EXPECT_NE(::access(m.uploads[2].tmp_path.c_str(), F_OK), 0) << "an unmoved upload is deleted";
}

// An upload moved under a sandbox through a link that flips between a
// folder inside the workspace and one outside lands where the sandbox
// judged: inside, or nowhere.
TEST_F(Request, AnUploadMovedThroughAFlippedLinkStaysInside) {
    // "c/L" is a link that climbs two folders, from ws/c to the parent of ws, and so leads to the
    // folder outside. The flipping link "out" points now at it and now at "in", so the same target
    // path is inside the workspace at one moment and outside at the next.
    const std::string ws = dir_ + "/ws", outside = dir_ + "/outside";
    for (const std::string& d : {ws, ws + "/in", ws + "/c", outside}) std::filesystem::create_directory(d);
    ASSERT_EQ(::symlink("../../outside", (ws + "/c/L").c_str()), 0);
    support::env_set("TAVUN_SANDBOX_DIR", ws);
    // The environment has just changed, so the sandbox has to read its root again. The same call
    // is needed after the variable is removed, or the later tests would run under this workspace.
    sandbox::reload_root_for_tests();
    // One move rarely meets a flip between the check of the path and the rename. Many tries make
    // it likely that some do.
    constexpr int N = 400;
    std::vector<rq::Upload> uploads(N);
    // The uploads are built by hand rather than parsed from a body: a file on disk, its path and
    // the OK code are what the move needs here.
    for (int i = 0; i < N; i++) {
        uploads[i].tmp_path = dir_ + "/up" + std::to_string(i);
        uploads[i].error = rq::UPLOAD_OK;
        std::ofstream(uploads[i].tmp_path) << "upload";
    }
    rq::begin(std::nullopt, std::move(uploads), "");
    {
        tavun_test::LinkFlipper flip(ws + "/out", "c/L", "in");
        // Moves that meet the outward link may be refused with a warning. Both outcomes are right,
        // so the messages are silenced and the results ignored; the check at the end looks just at
        // where the files went.
        diag::silence_begin();
        for (int i = 0; i < N; i++)
            rq::move_uploaded_file_value(value::from_str(dir_ + "/up" + std::to_string(i)),
                                         value::from_str(ws + "/out/m" + std::to_string(i)));
        diag::silence_end();
    }
    rq::end();
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    // This has to come after the flipping has stopped and the request has ended, so that no move
    // is still to come.
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "an upload was moved outside the workspace";
}

// The delimiter search compares bytes in proportion to the body, whatever
// the boundary's length (a comparison at every position costs the body
// times the boundary): bodies of two sizes with a long boundary of dashes
// whose delimiter almost matches at every position, counted by the search.
TEST_F(Request, MultipartSearchIsLinearInTheBody) {
    namespace work = tavun::support::work;
    // With 4096 dashes the delimiter is "--" and the boundary, 4098 dashes, while the runs in the
    // body are 4097 long. A comparison begun at the start of a run fails only at its end, which is
    // the worst case for a search that tries every position.
    const std::string boundary(4096, '-');
    const std::string ct = "multipart/form-data; boundary=" + boundary;
    uint64_t spent[2] = {};
    for (int k = 0; k < 2; k++) {
        // 65536 and 524288 bytes. The runs are 4099 bytes with their line break, so the loop
        // appends 16 of them (65584 bytes) or 128 (524672), eight times as many.
        const size_t n = k == 0 ? (size_t{1} << 16) : (size_t{1} << 19);
        // Runs of dashes one shorter than the delimiter, then one part.
        std::string body;
        while (body.size() < n) body += std::string(boundary.size() + 1, '-') + "\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + boundary + "--";
        std::vector<rq::Part> parts;
        // The parts are kept outside the counted call so that they can be checked: a low count
        // proves something only if the search also found the one part behind the runs.
        spent[k] = work::of(work::MULTIPART_BYTES, [&] { parts = rq::split_multipart(body, ct); });
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].name, "x");
        EXPECT_EQ(parts[0].content, "v");
        EXPECT_LE(spent[k], 3 * body.size()) << body.size() << " bytes";
    }
    // The body grows by less than a factor of 8, since the closing part has the same length in
    // both. The limit of 10 leaves room for fixed costs, while work that grew with the square of
    // the size would be near 64 times.
    EXPECT_LE(spent[1], 10 * spent[0]);
}

// The two-way search finds what a comparison at every position finds, for
// every needle of up to 7 bytes over two and three letters in texts that
// repeat them, from every start.
TEST_F(Request, TwoWaySearchFindsWhatEveryPositionFinds) {
    // The reference answer, plain enough to be trusted by reading it. An empty needle matches at
    // the start position itself, as long as that is not past the end of the text.
    auto naive = [](std::string_view text, std::string_view needle, size_t from) {
        for (size_t i = from; i + needle.size() <= text.size(); i++)
            if (text.substr(i, needle.size()) == needle) return i;
        return std::string_view::npos;
    };
    uint64_t state = 12345;
    // A linear congruential generator with a fixed seed, so a failure comes back on the next run.
    // The shift drops the low bits, which repeat after short periods when the modulus is a power
    // of two.
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
    for (int letters : {2, 3}) {
        // Each round extends the needles of the length before by one letter. With the empty one
        // this makes 255 needles over two letters and 3280 over three.
        std::vector<std::string> needles = {""};
        for (size_t len = 1; len <= 7; len++) {
            // The longer needles are collected apart and added after the loop, because inserting
            // into the vector while walking it would invalidate the iteration.
            std::vector<std::string> longer;
            for (const std::string& s : needles)
                if (s.size() == len - 1)
                    for (int c = 0; c < letters; c++) longer.push_back(s + char('a' + c));
            needles.insert(needles.end(), longer.begin(), longer.end());
        }
        for (int t = 0; t < 20; t++) {
            std::string text;
            const size_t len = next() % 60;
            for (size_t i = 0; i < len; i++) text += char('a' + next() % letters);
            for (const std::string& needle : needles) {
                const tavun::support::TwoWay search(needle);
                // The last start lies one past the end of the text, where even the empty needle
                // must not be found.
                for (size_t from = 0; from <= text.size() + 1; from++) {
                    uint64_t compared = 0;
                    const size_t want = from > text.size() ? std::string_view::npos : naive(text, needle, from);
                    ASSERT_EQ(search.find(text, from, compared), want) << "'" << needle << "' in '" << text << "' from " << from;
                    // At most two comparisons for a byte still ahead, plus the needle's length.
                    // The minimum keeps the subtraction from wrapping around in the last round,
                    // where the start is larger than the text's size.
                    EXPECT_LE(compared, 2 * (text.size() - std::min(from, text.size())) + needle.size());
                }
            }
        }
    }
}

// Upload names come from the system's random source only and are created
// exclusively: a name taken already (even by a link to another file) is
// drawn again, and a failing source fails the upload.
unsigned g_draws = 0;
// The first call after g_draws is set to 0 fills the buffer with 'a', later calls with 'b'. A test
// can thus foresee the first name and still have the second draw differ. It answers the number of
// bytes filled, as getrandom does.
long fixed_then_counting(void* buf, size_t n, unsigned) {
    std::memset(buf, g_draws++ == 0 ? 'a' : 'b', n);
    return static_cast<long>(n);
}
// Fails as getrandom does on a kernel without it: -1, with the reason in errno.
long failing_source(void*, size_t, unsigned) {
    errno = ENOSYS;
    return -1;
}

// Three cases in turn: a name already taken by a link, a source that fails while storing, and a
// failed upload whose path exists on disk.
TEST_F(Request, UploadNamesAreNeverReused) {
    g_draws = 0;
    stdlib_math::set_random_source(fixed_then_counting);
    std::string first = dir_ + "/php" + rq::random_token(6) + ".tmp";  // draws 'a's: the name the store tries first
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep";
    // A plain open for writing would follow this link and overwrite the victim. Exclusive creation
    // fails on an existing link instead, which is what makes the store draw again.
    ASSERT_EQ(::symlink(victim.c_str(), first.c_str()), 0);
    g_draws = 0;  // the store's first draw repeats that name
    std::string tried;
    std::optional<std::string> stored = rq::store_upload(dir_, "new", tried);
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, first);
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(*stored), "new");

    stdlib_math::set_random_source(failing_source);
    // Without random bytes the store gives no path at all; it doesn't fall back to a name that
    // could be guessed. parse_multipart then still lists the upload, with the can't-write code in
    // place of a file.
    EXPECT_FALSE(rq::store_upload(dir_, "x", tried));
    rq::Multipart m = rq::parse_multipart(
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nx\r\n--b--",
        "multipart/form-data; boundary=b");
    ASSERT_EQ(m.uploads.size(), 1u);
    EXPECT_EQ(m.uploads[0].error, rq::UPLOAD_CANT_WRITE);
    // A failed store's tried name is not an uploaded file, even once
    // something exists there, and the request's end leaves that alone.
    rq::Upload failed = m.uploads[0];
    failed.tmp_path = dir_ + "/php-tried.tmp";
    std::ofstream(failed.tmp_path) << "someone else's";
    rq::begin(std::nullopt, {failed}, "");
    EXPECT_FALSE(value::is_truthy(rq::is_uploaded_file_value(value::from_str(failed.tmp_path))));
    rq::end();
    EXPECT_EQ(read(failed.tmp_path), "someone else's");
    rq::begin(std::nullopt, {}, "");
    // A session id has no error value to fall back on, so the failing source ends the start with
    // an exception rather than with false.
    EXPECT_THROW(rq::session_start_value(), errors::Raise) << "no session id without the system's source";
}

// header() takes a line as php-cli does: trailing white space (a final
// line break included) is cut, and a line that still holds a line break or
// a NUL is refused with its warning, adding nothing and setting no code.
TEST_F(Request, HeaderLinesWithBreaksAreRefused) {
    // The line with the NUL needs its length, 8, because a conversion from the literal alone would
    // end at the NUL. "X-E" is a header folded onto a second line, which counts as a line break
    // like the others.
    const std::string lines[] = {"X-A: a\r\n", "X-B: a\nb", std::string("X-C: a\0b", 8), "X-D: a \t",
                                 "X-E:\r\n b", "\nX-F: f"};
    // The PHP script is built next to our own calls, a statement for each line, so that both
    // outputs can be compared as one text. Its output is buffered because header() refuses to work
    // once output has been sent.
    std::string php = "ob_start();";
    std::string ours;
    http::context().headers.clear();
    http::context().status = 200;
    for (const std::string& line : lines) {
        std::string literal;  // a PHP double-quoted text of the same bytes
        // Quotes, dollar signs and backslashes are not escaped, so the sample lines must not hold
        // them. Neither may a digit from 0 to 7 follow a NUL, as PHP would read both as one octal
        // escape.
        for (char ch : line) literal += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : ch == '\0' ? "\\0" : std::string(1, ch);
        // The @ keeps the warning out of the output while error_get_last() still reports it. "-"
        // stands for no warning on both sides.
        php += "error_clear_last(); @header(\"" + literal + "\", true, 201); echo error_get_last()['message'] ?? '-', \"\\n\";";
        diag::clear_last_error();
        // The code 201 goes along with each line. It has to take effect with an accepted line
        // only, so the status is checked after a refusal and put back to 200 before the next line.
        rq::header_value(value::from_str(line), ABSENT, value::integer(201));
        const std::string message = last_message();
        ours += (message.empty() ? "-" : message) + "\n";
        if (!message.empty()) {
            EXPECT_EQ(http::context().status, 200) << "no code set by a refused line";
        }
        http::context().status = 200;
    }
    // The one-argument form has to refuse a broken line in the same way. Its message is checked on
    // its own and is not part of the text compared with PHP.
    tavun_header(value::from_str("X-G: g\nh"));
    EXPECT_EQ(last_message(), "Header may not contain more than a single header, new line detected");
    EXPECT_EQ(ours,
              "-\nHeader may not contain more than a single header, new line detected\nHeader may not contain NUL "
              "bytes\n-\nHeader may not contain more than a single header, new line detected\nHeader may not "
              "contain more than a single header, new line detected\n");
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(php));
    }
    std::vector<std::string> added;
    for (const auto& [n, v] : http::context().headers) added.push_back(n + "=" + v);
    // Of the seven lines just the two whose breaks and blanks stood at the end were added, with
    // that white space gone from their values.
    EXPECT_EQ(added, (std::vector<std::string>{"X-A=a", "X-D=a"}));
    http::context().headers.clear();
}

// The steps build on each other: the headers left by one are what the next replaces, removes or
// lists, so their order matters.
TEST_F(Request, HeaderAndStatusRules) {
    http::HttpContext& ctx = http::context();
    rq::header_value(value::from_str("X-Test: one"), ABSENT, ABSENT);
    // False as the second argument adds a header beside the one of the same name. The next call
    // leaves that argument out and replaces both, whatever the case of its name.
    rq::header_value(value::from_str("X-Test: two"), value::boolean(false), ABSENT);
    EXPECT_EQ(headers("x-test"), (std::vector<std::string>{"one", "two"}));
    tavun_header(value::from_str("x-TEST:  three "));
    EXPECT_EQ(headers("x-test"), (std::vector<std::string>{"three"}));
    tavun_header(value::from_str("Location: /a"));
    EXPECT_EQ(ctx.status, 200) << "the one-argument form applies no Location rule";
    rq::header_value(value::from_str("Location: /b"), ABSENT, ABSENT);
    EXPECT_EQ(ctx.status, 302);
    rq::header_value(value::from_str("Location: /c"), ABSENT, value::integer(301));
    EXPECT_EQ(ctx.status, 301);
    // A Location header brings 302 only if the status is still the default. An explicit code wins
    // over that, as with 301 above, and a 201 the script chose earlier stays.
    ctx.status = 201;
    rq::header_value(value::from_str("Location: /d"), ABSENT, ABSENT);
    EXPECT_EQ(ctx.status, 201);

    // A row gives the line, the code argument and the status expected from a start of 200. Codes
    // outside the range are ignored rather than cut down: in 16 bits 70000 would turn into 4464
    // and 65536 into 0. A fraction is dropped, so 418.9 gives 418.
    struct Status {
        const char* line;
        Pval code;
        uint16_t status;
    } statuses[] = {
        {"HTTP/1.1 404 Not Found", ABSENT, 404}, {"HTTP/1.1 abc", ABSENT, 200},
        {"HTTP/1.1 1000 Big", ABSENT, 200},      {"HTTP/1.1 +204", ABSENT, 204},
        {"X-Code: 1", value::integer(0), 200},   {"X-Code: 1", value::integer(-5), 200},
        {"X-Code: 1", value::integer(70000), 200}, {"X-Code: 1", value::integer(65536), 200},
        {"X-Code: 1", value::integer(999), 999},  {"X-Code: 1", value::floating(418.9), 418},
    };
    for (const Status& s : statuses) {
        ctx.status = 200;
        rq::header_value(value::from_str(s.line), ABSENT, s.code);
        EXPECT_EQ(ctx.status, s.status) << s.line << " " << text(s.code);
    }
    EXPECT_EQ(headers("HTTP/1.1 abc").size(), 0u) << "a status line is no header";

    ctx.status = 200;
    EXPECT_FALSE(value::is_truthy(rq::http_response_code_value(value::integer(65536))));
    EXPECT_EQ(last_message(), "http_response_code(): Argument #1 ($response_code) must be between 100 and 999");
    EXPECT_EQ(ctx.status, 200) << "65536 would have become status 0";
    // Setting a code answers the one it replaces, hence 200 here, and the call without an argument
    // reads the 404 just set.
    EXPECT_EQ(value::int_of(rq::http_response_code_value(value::integer(404))), 200);
    EXPECT_EQ(value::int_of(rq::http_response_code_value(ABSENT)), 404);

    rq::setcookie_value(value::from_str("c"), value::from_str("v"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT);
    rq::header_remove_value(value::from_str("X-TEST"));
    EXPECT_TRUE(headers("x-test").empty());
    // Replacing keeps a name down to one entry, so four Location calls and six X-Code calls leave
    // one line each. The status lines are not in the list, and the backslash in "\/d" is the JSON
    // encoder's.
    EXPECT_EQ(text(tavun_json_encode(rq::headers_list_value())), "[\"Location: \\/d\",\"X-Code: 1\",\"Set-Cookie: c=v\"]");
    rq::header_remove_value(ABSENT);
    EXPECT_TRUE(ctx.headers.empty()) << "Set-Cookie lines go too";
    EXPECT_FALSE(value::is_truthy(rq::headers_sent_value()));
    ctx.active = false;
    rq::header_value(value::from_str("X-Out: 1"), ABSENT, ABSENT);
    EXPECT_EQ(text(tavun_json_encode(rq::headers_list_value())), "[]") << "outside a request";
}

// The refusals of setcookie and setrawcookie are PHP's, texts included; a
// samesite text is taken as it is, as PHP takes it.
TEST_F(Request, CookieRefusalsMatchPhp) {
    // A row holds a call as PHP source and the same call as seven arguments, in the order of
    // setcookie's parameters. The two have to be changed together, or the comparison with PHP
    // compares different calls.
    struct Case {
        const char* php;
        bool raw;
        Pval args[7];
    } cases[] = {
        {"setcookie('a=b', 'v')", false, {value::from_str("a=b"), value::from_str("v"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT}},
        {"setcookie(\"a\\tb\")", false, {value::from_str("a\tb"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT}},
        {"setcookie('')", false, {value::from_str(""), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT}},
        {"setrawcookie('', 'v')", true, {value::from_str(""), value::from_str("v"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT}},
        {"setrawcookie('r', 'a b')", true, {value::from_str("r"), value::from_str("a b"), ABSENT, ABSENT, ABSENT, ABSENT, ABSENT}},
        {"setcookie('a', 'v', 0, '/a;b')", false, {value::from_str("a"), value::from_str("v"), value::integer(0), value::from_str("/a;b"), ABSENT, ABSENT, ABSENT}},
        {"setcookie('a', 'v', 0, '/', \"d\\no\")", false, {value::from_str("a"), value::from_str("v"), value::integer(0), value::from_str("/"), value::from_str("d\no"), ABSENT, ABSENT}},
        {"setcookie('a', 'v', 253402300800)", false, {value::from_str("a"), value::from_str("v"), value::integer(253402300800), ABSENT, ABSENT, ABSENT, ABSENT}},
    };
    std::string php = "ob_start();";
    for (const Case& c : cases)
        php += std::string("try { ") + c.php + "; echo \"ok\\n\"; } catch (ValueError $e) { echo $e->getMessage(), \"\\n\"; }";
    // Empty when there is no php to ask. The comparison is then skipped, and the test still checks
    // the exception's class and that no header was added.
    std::optional<std::string> theirs;
    if (tavun_test::php_oracle()) theirs = tavun_test::php_run(php);
    std::string ours;
    for (const Case& c : cases) {
        try {
            const Pval* a = c.args;
            if (c.raw) rq::setrawcookie_value(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
            else rq::setcookie_value(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
            ours += "ok\n";
        } catch (const errors::Raise& r) {
            // These refusals are errors thrown at the script, not warnings. The breaks tested
            // further down are the other kind: a warning and false.
            EXPECT_EQ(r.class_name(), "ValueError");
            ours += r.message() + "\n";
        }
    }
    if (theirs) {
        EXPECT_EQ(ours, *theirs);
    }
    EXPECT_TRUE(http::context().headers.empty()) << "a refused cookie adds nothing";
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(tavun_test::php_run("ob_start(); var_export(setcookie('a', 'v', ['samesite' => 'Lax; x']));"), "true");
    }
    // An options array takes the place of the expiry argument. The same array serves the rest of
    // the test, where setting "samesite" again replaces the value before.
    Pval opts = value::from_array(TavunArray::with_capacity(0));
    value::array_block(opts)->set(value::from_str("samesite"), value::from_str("Lax; x"));
    EXPECT_TRUE(value::is_truthy(
        rq::setcookie_value(value::from_str("a"), value::from_str("v"), opts, ABSENT, ABSENT, ABSENT, ABSENT)));
    ASSERT_EQ(http::context().headers.size(), 1u);
    EXPECT_EQ(http::context().headers[0].second, "a=v; SameSite=Lax; x");
    // A line break or a NUL in the line is no header: a warning, false and
    // nothing added, as php-cli's header check answers.
    http::context().headers.clear();
    // Two samples hold a NUL and so are given with their length. The last has a NUL at index 1 and
    // a line break at index 3, and the answer names the NUL.
    const std::string breaking[] = {"Lax\r\nX: y", std::string("Lax\0x", 5), "a\rb", std::string("a\0b\nc", 5)};
    std::string php_breaking = "ob_start();";
    std::string ours_breaking;
    for (const std::string& samesite : breaking) {
        std::string literal;  // a PHP double-quoted text of the same bytes
        for (char ch : samesite) literal += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : ch == '\0' ? "\\0" : std::string(1, ch);
        php_breaking += "var_export(@setcookie('a', 'v', ['samesite' => \"" + literal +
                        "\"])); echo ' ', error_get_last()['message'], \"\\n\"; error_clear_last();";
        value::array_block(opts)->set(value::from_str("samesite"), value::from_str(samesite));
        const Pval answer =
            rq::setcookie_value(value::from_str("a"), value::from_str("v"), opts, ABSENT, ABSENT, ABSENT, ABSENT);
        // The last error isn't cleared between the calls, so this relies on each refused call
        // reporting a message of its own.
        ours_breaking += std::string(value::is_truthy(answer) ? "true" : "false") + " " + last_message() + "\n";
    }
    EXPECT_EQ(ours_breaking,
              "false Header may not contain more than a single header, new line detected\n"
              "false Header may not contain NUL bytes\n"
              "false Header may not contain more than a single header, new line detected\n"
              "false Header may not contain NUL bytes\n");
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours_breaking, tavun_test::php_run(php_breaking));
    }
    EXPECT_TRUE(http::context().headers.empty()) << "a refused cookie adds nothing";
}

TEST_F(Request, SetCookieTexts) {
    // The defaults leave out every attribute, so an expectation below shows just what its own
    // arguments add.
    auto cookie = [](const char* name, const char* v, bool raw = false, int64_t expires = 0, const char* path = "",
                     const char* domain = "", bool secure = false, bool httponly = false, const char* samesite = "") {
        rq::CookieAttributes c;
        c.name = name;
        c.value = v;
        c.raw = raw;
        c.expires = expires;
        c.path = path;
        c.domain = domain;
        c.secure = secure;
        c.httponly = httponly;
        c.samesite = samesite;
        return rq::set_cookie_header(c);
    };
    // A space becomes %20 in an encoded value, not the "+" that cookie parsing also accepts. A raw
    // value is copied unchanged.
    EXPECT_EQ(cookie("a", "a b"), "a=a%20b");
    EXPECT_EQ(cookie("a", "a b~-._/", true), "a=a b~-._/");
    // An empty value means deletion: the text "deleted" with an expiry in the past and a Max-Age
    // of 0.
    EXPECT_EQ(cookie("gone", ""), "gone=deleted; expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
    // An expiry of 1 lies long in the past; Max-Age stops at 0 rather than going negative. An
    // expiry of 0 means a session cookie, and the next case shows neither attribute for it.
    EXPECT_EQ(cookie("old", "v", false, 1, "/"), "old=v; expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; path=/");
    EXPECT_EQ(cookie("o", "v", false, 0, "/p", "example.com", true, true, "Lax"),
              "o=v; path=/p; domain=example.com; secure; HttpOnly; SameSite=Lax");
}

// Runs one "request" on this thread: begin with the cookie header, the
// body of `work`, then the end (which writes the session back).
template <class F>
void in_request(std::optional<std::string> cookie, F work) {
    // Drops the headers of the request before, which would otherwise be counted with this one's;
    // the status stays. rq::end() is called by the work itself or after this returns, and TearDown
    // catches a request left open by a fatal assertion, which leaves just the lambda.
    http::context().headers.clear();
    rq::begin(cookie, {}, "");
    work();
}

// A save path the script named, through a link that flips between a
// folder inside the workspace and one outside: each session file is read
// and written where the sandbox judged, never outside.
TEST_F(Request, SessionFilesThroughAFlippedLinkStayInside) {
    const std::string ws = dir_ + "/ws", outside = dir_ + "/outside";
    for (const std::string& d : {ws, ws + "/in", ws + "/c", outside}) std::filesystem::create_directory(d);
    ASSERT_EQ(::symlink("../../outside", (ws + "/c/L").c_str()), 0);
    support::env_set("TAVUN_SANDBOX_DIR", ws);
    sandbox::reload_root_for_tests();
    {
        // The save path given to each request runs through this link, so opening, writing and
        // replacing a session file can each meet either target.
        tavun_test::LinkFlipper flip(ws + "/out", "c/L", "in");
        diag::silence_begin();
        for (int i = 0; i < 300; i++) {
            in_request(std::nullopt, [&] {
                rq::session_save_path_value(value::from_str(ws + "/out"));
                // A start that meets the outward link may answer false, and then there is no
                // session to write. No cookie is sent in, so each round works with a new id and a
                // new file.
                if (value::is_truthy(rq::session_start_value())) rq::write_session("session_write_close");
            });
            rq::end();
        }
        diag::silence_end();
    }
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "a session file was written outside the workspace";
}

// Takes a session through three requests: one creates it and checks its file, the next resumes it
// and changes its id, and the last reads a file that is damaged half way.
TEST_F(Request, SessionFlowAndFileFormat) {
    std::string id;
    in_request(std::nullopt, [&] {
        // 1 means that no session is active, 2 that one is.
        EXPECT_EQ(value::int_of(rq::session_status_value()), 1);
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        EXPECT_EQ(value::int_of(rq::session_status_value()), 2);
        id = rq::session().id;
        // Writes into $_SESSION through its slot, the way a script's assignment would. An integer
        // key and a string key are used because the file has to bring both back as they were.
        Pval* s = superglobal_slot(0);
        TavunArray* a = value::array_block(*s);
        a->set(value::integer(5), value::from_str("five"));
        a->set(value::from_str("a"), value::integer(1));
        std::vector<std::string> cookies = headers("set-cookie");
        // This fatal assertion returns from the lambda only. The code after in_request still runs,
        // which is why the id's length is asserted again there.
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0], "PHPSESSID=" + id + "; path=/");
        EXPECT_EQ(headers("cache-control"), (std::vector<std::string>{"no-store, no-cache, must-revalidate"}));
        rq::end();
    });
    // 26 characters from an alphabet of 32 carry 5 bits each, 130 bits together.
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
    std::string file = dir_ + "/sessions/sess_" + id;
    // An entry is the key, a bar and the serialized value. In s:4:"five" the 4 is the length of
    // the text in bytes.
    EXPECT_EQ(read(file), "5|s:4:\"five\";a|i:1;");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/sessions").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    in_request("PHPSESSID=" + id, [&] {
        rq::header_value(value::from_str("Cache-Control: private"), ABSENT, ABSENT);
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        EXPECT_EQ(rq::session().id, id);
        EXPECT_TRUE(headers("set-cookie").empty()) << "a known session sends no cookie";
        EXPECT_EQ(headers("cache-control"), (std::vector<std::string>{"private"}));
        EXPECT_EQ(headers("pragma"), (std::vector<std::string>{"no-cache"}));
        EXPECT_EQ(text(tavun_json_encode(*superglobal_slot(0))), "{\"5\":\"five\",\"a\":1}");
        // With true the file of the old id is deleted, which is checked after the request. The
        // second call changes the id again, and its cookie has to replace the first one rather
        // than stand beside it.
        rq::session_regenerate_id_value(value::boolean(true));
        rq::session_regenerate_id_value(ABSENT);
        EXPECT_EQ(headers("set-cookie").size(), 1u) << "one cookie for the session name";
        EXPECT_NE(rq::session().id, id);
        EXPECT_TRUE(value::is_truthy(rq::session_write_close_value()));
        EXPECT_EQ(value::int_of(rq::session_status_value()), 1);
        rq::end();
    });
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "the old session was deleted";

    // The entry "b" has no valid integer. Reading stops there: "a" before it is kept, and "c" is
    // lost although it is well formed. The request then aborts, which ends the session without
    // writing it back.
    std::ofstream(dir_ + "/sessions/sess_damaged") << "a|i:1;b|i:x;c|i:3;";
    in_request("PHPSESSID=damaged", [&] {
        rq::session_start_value();
        EXPECT_EQ(text(tavun_json_encode(*superglobal_slot(0))), "{\"a\":1}");
        rq::session_abort_value();
        rq::end();
    });
}

// A Fiber works on its thread's session: it sees the id and the status of
// the session its request started.
std::string g_fiber_session;
// Runs inside the Fiber and reports through a global, since its own return value is null. It uses
// the functions a compiled script calls, and an absent argument makes session_id a read.
Pval session_in_fiber(Pval) {
    g_fiber_session = value::to_string_lossy(tavun_fn_session_id(value::absent())) + " " +
                      value::to_string_lossy(tavun_fn_session_status());
    return value::null();
}

TEST_F(Request, AFiberSeesItsThreadsSession) {
    tavun::compiled::register_function("session_in_fiber", session_in_fiber, 1);
    std::string id;
    in_request(std::nullopt, [&] {
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        id = rq::session().id;
        tavun_fiber_start(tavun_fiber_create(value::from_str("session_in_fiber")), value::null());
        rq::end();
    });
    // The id of the session started outside the Fiber, and status 2 for an active one.
    EXPECT_EQ(g_fiber_session, id + " 2");
}

// A session written back replaces its file whole, never in place: a reader
// that opened the file before the write still reads the old content to its
// end, the path names the new content, and no temporary file is left
// beside it, for a new session (renamed into place) and an existing one
// (exchanged with the old file, which is then removed).
// A session a Fiber starts is its thread's to the superglobals too: filling
// them afterwards keeps $_SESSION, which is nulled only while no session is
// active.
Pval start_in_fiber(Pval) { return rq::session_start_value(); }

TEST_F(Request, ASessionAFiberStartsIsTheOneTheSuperglobalsSee) {
    tavun::compiled::register_function("start_in_fiber", start_in_fiber, 1);
    in_request(std::nullopt, [&] {
        Pval f = tavun_fiber_create(value::from_str("start_in_fiber"));
        tavun_fiber_start(f, value::null());
        EXPECT_TRUE(value::is_truthy(tavun_fiber_get_return(f)));
        // Fills the superglobals again once the Fiber has started the session. If the active
        // session were not seen from here, this call would null slot 0 and the array would be
        // lost.
        runtime::init_superglobals();
        EXPECT_EQ(type_code(*superglobal_slot(0)), TAVUN_T_ARRAY);
        rq::end();
    });
}

// The first request creates the file, and three more rewrite it. Before each rewrite the file is
// opened for reading, to see afterwards which content that reader gets.
TEST_F(Request, SessionWritesReplaceTheFileWhole) {
    const std::string sessions = dir_ + "/sessions";
    std::string id;
    in_request(std::nullopt, [&] {
        rq::session_start_value();
        id = rq::session().id;
        value::array_block(*superglobal_slot(0))->set(value::from_str("n"), value::integer(1));
        rq::end();
    });
    const std::string file = sessions + "/sess_" + id;
    for (int n = 2; n <= 4; n++) {
        const std::string before = read(file);
        // An open stream stays with the file it opened, even when the path is given to another.
        // Nothing is read from it before the request, so no buffered copy can hide a write in
        // place.
        std::ifstream old(file, std::ios::binary);
        ASSERT_TRUE(old.good());
        in_request("PHPSESSID=" + id, [&] {
            rq::session_start_value();
            value::array_block(*superglobal_slot(0))->set(value::from_str("n"), value::integer(n));
            rq::end();
        });
        std::stringstream seen;
        seen << old.rdbuf();
        EXPECT_EQ(seen.str(), before) << "the file was rewritten in place";
        EXPECT_EQ(read(file), "n|i:" + std::to_string(n) + ";");
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(sessions)) {
            // The loop looks at each entry and not just at session files, so a temporary file left
            // behind fails here by its name or below by the count.
            EXPECT_EQ(e.path().filename().string().rfind("sess_", 0), 0u) << e.path();
            entries++;
        }
        EXPECT_EQ(entries, 1u);
    }
}

// Counts by the name's prefix and leaves other files out. The directory has to exist, because the
// iterator throws if it can't open it.
size_t session_files(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("sess_", 0) == 0) n++;
    return n;
}

// An id set by session_id that names no file the store can open fails the
// start as php-cli's file store fails it: its two warnings, false, no
// session and no id.
TEST_F(Request, SessionStartRefusesAnIdAsPhpDoes) {
    const std::string sessions = dir_ + "/sessions";
    ::mkdir(sessions.c_str(), 0700);
    // Three ids hold characters an id may not have, one of them a path that climbs out of the
    // directory. The last is refused for its length alone, 257 times a letter that is otherwise
    // allowed.
    const std::string ids[] = {"a;b", "a.b", "../../../tmp/x", std::string(257, 'a')};
    // A failed start gives two warnings, and error_get_last() would show just the second. The
    // handler prints both as they come, to match the messages collected by the sink.
    std::string php = "ob_start(); set_error_handler(function ($n, $m) { echo $m, \"\\n\"; return true; });"
                      "session_save_path('" + sessions + "');";
    std::string ours;
    std::vector<std::string> messages;
    // The sink is a plain function pointer, so the lambda captures nothing and gets the vector
    // through the last parameter. The vector is a local, and the sink has to be removed before it
    // goes.
    diag::set_test_sink([](int, std::string_view m, void* all) { static_cast<std::vector<std::string>*>(all)->emplace_back(m); },
                        &messages);
    for (const std::string& id : ids) {
        php += "session_id('" + id + "'); var_export(session_start()); echo ' [', session_id(), '] ', session_status(), \"\\n\";";
        in_request(std::nullopt, [&] {
            messages.clear();
            rq::session_id_value(value::from_str(id));
            const Pval started = rq::session_start_value();
            for (const std::string& m : messages) ours += m + "\n";
            ours += std::string(value::is_truthy(started) ? "true" : "false") + " [" +
                    text(rq::session_id_value(ABSENT)) + "] " + std::to_string(value::int_of(rq::session_status_value())) +
                    "\n";
            rq::end();
        });
    }
    diag::set_test_sink(nullptr, nullptr);
    // After the warnings come the answer false, an empty id between the brackets and status 1: the
    // refused id must not stay behind for the next start.
    EXPECT_NE(ours.find("session_start(): Failed to read session data: files (path: " + sessions + ")\nfalse [] 1\n"),
              std::string::npos)
        << ours;
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(php));
    }
    // A refused id must leave no file, neither under its own name nor under a new one.
    EXPECT_EQ(session_files(sessions), 0u);
}

// No fixation: a client's id that names no session is replaced; ids set by
// session_id are checked before they become a path; a default directory
// others may use is refused, while one a script or the environment names
// is used whatever its mode (as php-cli does); a failed write answers false
// with a warning.
TEST_F(Request, SessionIdsAndDirectoryAreChecked) {
    const std::string sessions = dir_ + "/sessions";
    // An unknown id, one with a character that isn't allowed and a path. For a client's cookie all
    // three mean the same: a new id of 26 characters and a cookie that tells the client.
    for (const char* cookie : {"PHPSESSID=chosenbyclient", "PHPSESSID=a.b", "PHPSESSID=../../etc"}) {
        in_request(std::string(cookie), [&] {
            rq::session_start_value();
            EXPECT_EQ(rq::session().id.size(), 26u) << cookie;
            EXPECT_EQ(headers("set-cookie").size(), 1u) << cookie;
            rq::session_abort_value();
            rq::end();
        });
    }
    in_request(std::nullopt, [&] {
        // The same kind of path set by the script isn't replaced but fails the start, since the
        // script asked for that very session.
        rq::session_id_value(value::from_str("../../../tmp/x"));
        EXPECT_FALSE(value::is_truthy(rq::session_start_value()));
        EXPECT_NE(last_message().find("Failed to read session data"), std::string::npos) << last_message();
        rq::end();
    });
    in_request(std::nullopt, [&] {
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        // The directory is replaced by a file: the write-back fails.
        std::system(("rm -rf " + sessions + " && touch " + sessions).c_str());
        // The session was started while the directory was there, so it is the write-back that
        // meets the failure and has to report it to the script.
        EXPECT_FALSE(value::is_truthy(rq::session_write_close_value()));
        EXPECT_NE(last_message().find("session_write_close(): Failed to write session data (files)"), std::string::npos)
            << last_message();
        rq::end();
    });
    ::unlink(sessions.c_str());
    // mkdir's mode is reduced by the process's umask, so chmod sets the exact bits afterwards. The
    // folder names end in the mode as a decimal number, "named493" for 0755.
    for (mode_t mode : {0755, 0711, 0777}) {
        const std::string named = dir_ + "/named" + std::to_string(mode);
        ::mkdir(named.c_str(), mode);
        ::chmod(named.c_str(), mode);
        // The script's path comes first, then the environment's, both for the same folder. This
        // order is what the file counts rely on: 1 after the first pass and 2 after the second. In
        // the later rounds the variable still names the folder before, so the script's path has to
        // win.
        for (bool by_script : {true, false}) {
            in_request(std::nullopt, [&] {
                if (by_script) rq::session_save_path_value(value::from_str(named));
                else support::env_set("TAVUN_SESSION_DIR", named);
                EXPECT_TRUE(value::is_truthy(rq::session_start_value())) << named << " " << last_message();
                EXPECT_TRUE(value::is_truthy(rq::session_write_close_value())) << named;
                EXPECT_EQ(session_files(named), by_script ? 1u : 2u) << named;
                // The path a script named outlasts its request. Without this the second pass would
                // use it again and never look at the environment.
                rq::session().save_path.clear();
                rq::end();
            });
        }
    }
    // The default directory, under the temporary directory, must be the
    // user's own and closed to others: another user may have made it first.
    support::env_unset("TAVUN_SESSION_DIR");
    // TMPDIR is the test's own directory, so the default is looked for there, under a name that
    // ends in the effective user id.
    const std::string fallback = dir_ + "/tavun_sessions-" + std::to_string(::geteuid());
    ::mkdir(fallback.c_str(), 0755);
    ::chmod(fallback.c_str(), 0755);
    in_request(std::nullopt, [&] {
        EXPECT_FALSE(value::is_truthy(rq::session_start_value())) << "a default directory others may read";
        EXPECT_NE(last_message().find("must be a directory of the server's user"), std::string::npos)
            << last_message();
        rq::end();
    });
    ::chmod(fallback.c_str(), 0700);
    // Same folder and same owner; with the bits for group and others gone, the start succeeds.
    in_request(std::nullopt, [&] {
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        rq::end();
    });
    // The request has ended and no session is active, so both calls have to answer false without
    // touching the files kept from before.
    EXPECT_FALSE(value::is_truthy(rq::session_destroy_value()));
    EXPECT_EQ(last_message(), "session_destroy(): Trying to destroy uninitialized session");
    EXPECT_FALSE(value::is_truthy(rq::session_regenerate_id_value(ABSENT)));
}

// Every session started gets its file at the end of its request, an empty
// one too (as php-cli writes it): the id it was sent names a session on the
// next request, which keeps it and sends no new cookie. Unsetting a session
// that held something leaves its file, emptied.
TEST_F(Request, EverySessionStartedKeepsItsFileAndItsId) {
    const std::string sessions = dir_ + "/sessions";
    std::string id;
    in_request(std::nullopt, [&] {
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        EXPECT_EQ(headers("set-cookie").size(), 1u);
        id = rq::session().id;
        rq::end();
    });
    // Counted before the content is read, because read() gives "" for a missing file as well.
    EXPECT_EQ(session_files(sessions), 1u);
    EXPECT_EQ(read(sessions + "/sess_" + id), "");
    // The first round resumes the empty session, the second stores a value, and the third finds it
    // and unsets it. The id must stay the same throughout, without a new cookie.
    for (int n = 0; n < 3; n++) {
        in_request("PHPSESSID=" + id, [&] {
            EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
            EXPECT_EQ(rq::session().id, id) << "request " << n;
            EXPECT_TRUE(headers("set-cookie").empty()) << "request " << n;
            if (n == 1) value::array_block(*superglobal_slot(0))->set(value::from_str("k"), value::integer(1));
            if (n == 2) {
                EXPECT_EQ(text(tavun_json_encode(*superglobal_slot(0))), "{\"k\":1}");
                EXPECT_TRUE(value::is_truthy(rq::session_unset_value()));
                // Closing here rather than leaving it to end() lets the test see that writing an
                // emptied session succeeds.
                EXPECT_TRUE(value::is_truthy(rq::session_write_close_value()));
            }
            rq::end();
        });
    }
    EXPECT_EQ(session_files(sessions), 1u);
    EXPECT_EQ(read(sessions + "/sess_" + id), "");
}

// The clean-up a session start draws removes the stale session files, but
// on the sweeping thread: the request that drew it walks no directory and
// returns with every file still there.
long zero_bytes(void* buf, size_t n, unsigned) {
    // Zero bytes are the draw that picks the clean-up. The full length is returned, so the source
    // counts as having worked.
    std::memset(buf, 0, n);
    return static_cast<long>(n);
}

TEST_F(Request, StaleSessionFilesAreSweptOffTheRequest) {
    // The files below are written here at once, and the fixture has made no such folder, so this
    // call has to leave the directory in place and not just name it.
    const std::string sessions = rq::session_dir().path;
    // Access and modification time, both 2000 seconds back, which is old enough for a file to
    // count as stale.
    const timespec old_times[2] = {{::time(nullptr) - 2000, 0}, {::time(nullptr) - 2000, 0}};
    auto make = [&](const std::string& name, bool stale) {
        const std::string path = sessions + "/" + name;
        std::ofstream(path) << "a|i:1;";
        if (stale) {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        }
    };
    constexpr int STALE = 600;
    // Next to the stale files stand two the sweep must spare: one that is fresh, and one that is
    // just as old but lacks the session prefix.
    for (int i = 0; i < STALE; i++) make("sess_stale" + std::to_string(i), true);
    make("sess_fresh", false);
    make("other", true);
    stdlib_math::set_random_source(zero_bytes);  // every start draws the clean-up
    // Keeps the sweeping thread waiting. Otherwise it could remove files before the count below,
    // and a removal by the request itself could not be told from one by the thread.
    rq::hold_session_sweeps(true);
    // Lifts the hold when the test leaves early, too; a hold left in place would stop the sweeps
    // of later tests. On the normal way it comes a second time, so lifting it twice has to be
    // allowed.
    struct Release {
        ~Release() { rq::hold_session_sweeps(false); }
    } release;
    for (int i = 0; i < 3; i++) {
        in_request(std::nullopt, [&] {
            EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
            rq::session_abort_value();  // no file of its own
            rq::end();
        });
    }
    // 600 stale files and the fresh one. "other" isn't counted because of its name.
    EXPECT_EQ(session_files(sessions), STALE + 1u) << "removed on the request's thread";
    // The hold goes before the wait, since a sweep that is still held could not finish.
    rq::hold_session_sweeps(false);
    rq::wait_for_session_sweeps();
    EXPECT_EQ(session_files(sessions), 1u);
    EXPECT_TRUE(std::filesystem::exists(sessions + "/sess_fresh"));
    EXPECT_TRUE(std::filesystem::exists(sessions + "/other"));
}

// A clean-up asked for in a save path the script named walks the folder the
// sandbox judged when it was asked for: a link swapped in before the
// sweeping thread begins sends no removal outside the workspace.
TEST_F(Request, AStaleSweepStaysInTheFolderItWasAskedFor) {
    const std::string ws = dir_ + "/ws", outside = dir_ + "/outside";
    for (const std::string& d : {ws, ws + "/in", ws + "/c", outside}) std::filesystem::create_directory(d);
    ASSERT_EQ(::symlink("../../outside", (ws + "/c/L").c_str()), 0);
    // When the request asks for the clean-up, "out" leads to "in", so the sandbox finds the save
    // path inside the workspace.
    ASSERT_EQ(::symlink("in", (ws + "/out").c_str()), 0);
    const timespec old_times[2] = {{::time(nullptr) - 2000, 0}, {::time(nullptr) - 2000, 0}};
    // A stale file lies in each of the two folders, so the test shows which one was swept and also
    // that a sweep took place at all.
    for (const std::string& stale : {outside + "/sess_outside", ws + "/in/sess_inside"}) {
        std::ofstream(stale) << "a|i:1;";
        ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
    }
    support::env_set("TAVUN_SANDBOX_DIR", ws);
    sandbox::reload_root_for_tests();
    stdlib_math::set_random_source(zero_bytes);  // the start draws the clean-up
    rq::hold_session_sweeps(true);
    struct Release {
        // Runs before TearDown removes the directory. The variable is cleared before the root is
        // read again, or the sandbox would take the same workspace once more.
        ~Release() {
            rq::hold_session_sweeps(false);
            support::env_unset("TAVUN_SANDBOX_DIR");
            sandbox::reload_root_for_tests();
        }
    } release;
    in_request(std::nullopt, [&] {
        rq::session_save_path_value(value::from_str(ws + "/out"));
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        rq::session_abort_value();
        rq::end();
    });
    // Before the thread walks, "out" is made to lead outside.
    ASSERT_EQ(::unlink((ws + "/out").c_str()), 0);
    // The path text is the same as when the clean-up was asked for, but it now leads outside. A
    // sweep that opened the path again would delete the wrong file.
    ASSERT_EQ(::symlink("c/L", (ws + "/out").c_str()), 0);
    rq::hold_session_sweeps(false);
    rq::wait_for_session_sweeps();
    EXPECT_TRUE(std::filesystem::exists(outside + "/sess_outside")) << "the sweep removed a file outside the workspace";
    EXPECT_FALSE(std::filesystem::exists(ws + "/in/sess_inside")) << "the folder judged was swept";
}

TEST_F(Request, SessionSettingsLastForTheThread) {
    // Set before a request begins; the cookie of the next start has to use them, and the name has
    // to survive that request's end.
    rq::session_name_value(value::from_str("SID"));
    Pval opts = value::from_array(TavunArray::with_capacity(0));
    value::array_block(opts)->set(value::from_str("lifetime"), value::integer(3600));
    value::array_block(opts)->set(value::from_str("samesite"), value::from_str("Strict"));
    EXPECT_TRUE(value::is_truthy(rq::session_set_cookie_params_value(opts, ABSENT, ABSENT, ABSENT, ABSENT)));
    in_request(std::nullopt, [&] {
        rq::session_start_value();
        std::vector<std::string> cookies = headers("set-cookie");
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0].rfind("SID=" + rq::session().id + "; expires=", 0), 0u) << cookies[0];
        // Max-Age is counted from the expiry time, so it is 3599 when the clock moves on by a
        // second in between.
        EXPECT_TRUE(cookies[0].find("; Max-Age=3600; path=/; SameSite=Strict") != std::string::npos ||
                    cookies[0].find("; Max-Age=3599; path=/; SameSite=Strict") != std::string::npos)
            << cookies[0];
        rq::end();
    });
    EXPECT_EQ(text(rq::session_name_value(ABSENT)), "SID") << "kept for the next request";
    EXPECT_EQ(text(tavun_json_encode(rq::session_get_cookie_params_value())),
              "{\"lifetime\":3600,\"path\":\"\\/\",\"domain\":\"\",\"secure\":false,\"httponly\":false,"
              "\"samesite\":\"Strict\"}");
    // No script named a save path, so the question is answered with the directory from the
    // environment.
    EXPECT_EQ(text(rq::session_save_path_value(ABSENT)), dir_ + "/sessions");
}

// A session name and cookie attributes are taken as they are, separators
// included, as php-cli takes them.
TEST_F(Request, SessionNameAndCookieParamsTakeAnyText) {
    const std::string php =
        "ob_start(); session_name('a=b'); echo session_name(), '|';"
        "var_export(session_set_cookie_params(0, '/a;b', 'd x')); echo '|';"
        "var_export(session_set_cookie_params(['samesite' => 'Lax; x'])); echo '|';"
        "echo json_encode(session_get_cookie_params());";
    std::string ours;
    rq::session_name_value(value::from_str("a=b"));
    ours += text(rq::session_name_value(ABSENT)) + "|";
    ours += value::is_truthy(rq::session_set_cookie_params_value(value::integer(0), value::from_str("/a;b"),
                                                                 value::from_str("d x"), ABSENT, ABSENT))
                ? "true|"
                : "false|";
    Pval opts = value::from_array(TavunArray::with_capacity(0));
    value::array_block(opts)->set(value::from_str("samesite"), value::from_str("Lax; x"));
    // The options array names samesite alone. The path and domain set by the call before have to
    // stay, as the expected JSON shows.
    ours += value::is_truthy(rq::session_set_cookie_params_value(opts, ABSENT, ABSENT, ABSENT, ABSENT)) ? "true|"
                                                                                                        : "false|";
    ours += text(tavun_json_encode(rq::session_get_cookie_params_value()));
    EXPECT_EQ(ours, "a=b|true|true|{\"lifetime\":0,\"path\":\"\\/a;b\",\"domain\":\"d x\",\"secure\":false,"
                    "\"httponly\":false,\"samesite\":\"Lax; x\"}");
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(php));
    }
    // Puts the name and the changed cookie attributes back, because they last for the thread.
    // Lifetime, secure and httponly were left at their defaults and need nothing.
    rq::session_name_value(value::from_str("PHPSESSID"));
    Pval back = value::from_array(TavunArray::with_capacity(0));
    value::array_block(back)->set(value::from_str("path"), value::from_str("/"));
    value::array_block(back)->set(value::from_str("domain"), value::from_str(""));
    value::array_block(back)->set(value::from_str("samesite"), value::from_str(""));
    rq::session_set_cookie_params_value(back, ABSENT, ABSENT, ABSENT, ABSENT);
}

// session_name refuses what php-cli refuses: an empty or numeric name (a
// warning; the name stays, the old one is answered) and any change while a
// session is active (a warning and false).
TEST_F(Request, SessionNamesRefusedAsPhpRefusesThem) {
    // By PHP's rules a sign, a fraction, an exponent and blanks around the digits still make a
    // number. "0x1A", "1_000", a lone blank and "INF" are not numeric, and "a=b" is plain text.
    const char* names[] = {"", " 12", "12 ", "1e3", ".5", "-1", "0x1A", "1_000", " ", "INF", "a=b"};
    std::string php = "ob_start();";
    std::string ours;
    for (const char* name : names) {
        php += std::string("session_name('PHPSESSID'); error_clear_last(); $r = @session_name('") + name +
               "'); echo json_encode([$r, session_name(), error_get_last()['message'] ?? null]), \"\\n\";";
        // An accepted name stays in force, so each round starts from the same one. Without this
        // the old name in the answer would depend on the round before.
        rq::session_name_value(value::from_str("PHPSESSID"));
        diag::clear_last_error();
        const Pval r = rq::session_name_value(value::from_str(name));
        // A line holds the answer, the name afterwards and the warning, or null without one. JSON
        // keeps an empty text, false and null apart, which plain output would not.
        TavunArray line = TavunArray::with_capacity(3);
        line.push(r);
        line.push(rq::session_name_value(ABSENT));
        const std::string message = last_message();
        line.push(message.empty() ? value::null() : value::from_str(message));
        ours += text(tavun_json_encode(value::from_array(line))) + "\n";
    }
    php += "session_name('PHPSESSID'); session_start(); var_export(@session_name('x')); echo ' ', error_get_last()['message'], ' ', session_name();";
    rq::session_name_value(value::from_str("PHPSESSID"));
    in_request(std::nullopt, [&] {
        EXPECT_TRUE(value::is_truthy(rq::session_start_value()));
        const Pval r = rq::session_name_value(value::from_str("x"));
        // The type is checked as well, since an empty text or null would also be falsy and pass
        // for the false that PHP answers.
        ours += std::string(type_code(r) == TAVUN_T_BOOL && !value::is_truthy(r) ? "false" : "?") + " " +
                last_message() + " " + text(rq::session_name_value(ABSENT));
        rq::end();
    });
    EXPECT_NE(ours.find("[\"PHPSESSID\",\"PHPSESSID\",\"session_name(): session.name \\\" 12\\\" cannot be numeric or "
                        "empty\"]"),
              std::string::npos)
        << ours;
    EXPECT_NE(ours.find("false session_name(): Session name cannot be changed when a session is active PHPSESSID"),
              std::string::npos)
        << ours;
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(php));
    }
    rq::session_name_value(value::from_str("PHPSESSID"));
}

// A session cookie whose line a line break would split is not sent: the
// session starts (true) with php-cli's warning and no Set-Cookie.
TEST_F(Request, SessionCookieWithALineBreakIsNotSent) {
    const std::string sessions = dir_ + "/sessions";
    Pval opts = value::from_array(TavunArray::with_capacity(0));
    value::array_block(opts)->set(value::from_str("samesite"), value::from_str("Lax\nX: y"));
    // The attribute is accepted here, break included. It is refused only when the session start
    // builds the header line from it.
    ASSERT_TRUE(value::is_truthy(rq::session_set_cookie_params_value(opts, ABSENT, ABSENT, ABSENT, ABSENT)));
    std::string ours;
    in_request(std::nullopt, [&] {
        diag::clear_last_error();
        ours = value::is_truthy(rq::session_start_value()) ? "true " : "false ";
        ours += last_message();
        // The message part is evaluated only when the check fails, and then there is a first
        // element to show.
        EXPECT_TRUE(headers("set-cookie").empty()) << headers("set-cookie")[0];
        rq::end();
    });
    EXPECT_EQ(ours, "true Header may not contain more than a single header, new line detected");
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run("ob_start(); session_save_path('" + sessions +
                                            "'); session_set_cookie_params(['samesite' => \"Lax\\nX: y\"]);"
                                            "var_export(@session_start()); echo ' ', error_get_last()['message'];"
                                            "session_destroy();"));
    }
    // Removes the broken attribute again; it would otherwise keep the session cookies of later
    // tests on this thread from being sent.
    value::array_block(opts)->set(value::from_str("samesite"), value::from_str(""));
    rq::session_set_cookie_params_value(opts, ABSENT, ABSENT, ABSENT, ABSENT);
}

// While a session is active its id, save path and cookie parameters stay as
// they are: a change is refused with php-cli's warning and false (the
// session's file is locked and written back where it began).
TEST_F(Request, SessionSettingsStayWhileASessionIsActive) {
    const std::string sessions = dir_ + "/sessions";
    std::string ours;
    std::string php = "ob_start(); session_save_path('" + sessions + "'); session_start();";
    // Adds one line to both sides, the call as PHP source and the answer our own call gave. That
    // call is an argument, so it has run before the body starts and its warning is already the
    // last error.
    auto line = [&](const char* call, Pval answer) {
        php += std::string("error_clear_last(); var_export(@") + call +
               "); echo ' ', error_get_last()['message'] ?? '', \"\\n\";";
        // (The call ran before: what it reported is read, then cleared.)
        ours += std::string(type_code(answer) == TAVUN_T_BOOL ? (value::is_truthy(answer) ? "true" : "false") : "?") +
                " " + last_message() + "\n";
        diag::clear_last_error();
    };
    std::string id;
    in_request(std::nullopt, [&] {
        ASSERT_TRUE(value::is_truthy(rq::session_start_value()));
        id = rq::session().id;
        // Drops what the start itself may have reported, so that the first line shows the message
        // of session_id and no other.
        diag::clear_last_error();
        line("session_id('abc')", rq::session_id_value(value::from_str("abc")));
        line("session_save_path('/x')", rq::session_save_path_value(value::from_str("/x")));
        line("session_set_cookie_params(5)", rq::session_set_cookie_params_value(value::integer(5), ABSENT, ABSENT, ABSENT, ABSENT));
        // The form with an options array is tried as well as the one with a plain number, since
        // both could change the parameters.
        Pval opts = value::from_array(TavunArray::with_capacity(0));
        value::array_block(opts)->set(value::from_str("lifetime"), value::integer(5));
        line("session_set_cookie_params(['lifetime' => 5])", rq::session_set_cookie_params_value(opts, ABSENT, ABSENT, ABSENT, ABSENT));
        EXPECT_EQ(rq::session().id, id);
        rq::end();
    });
    php += "session_destroy();";
    EXPECT_EQ(ours,
              "false session_id(): Session ID cannot be changed when a session is active\n"
              "false session_save_path(): Session save path cannot be changed when a session is active\n"
              "false session_set_cookie_params(): Session cookie parameters cannot be changed when a session is active\n"
              "false session_set_cookie_params(): Session cookie parameters cannot be changed when a session is active\n");
    // The refused id and save path must not have taken effect in part: the file lies in the first
    // directory under the first id, and the path read back is unchanged.
    EXPECT_TRUE(std::filesystem::exists(sessions + "/sess_" + id)) << "written back where it began";
    EXPECT_EQ(text(rq::session_save_path_value(ABSENT)), sessions);
    if (tavun_test::php_oracle()) {
        EXPECT_EQ(ours, tavun_test::php_run(php));
    }
}

}  // namespace
