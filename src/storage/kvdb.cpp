// The key-value file: its lenient JSON reader (over the JSON lexical
// reading of builtins/json), its exact writer and the
// crash-safe save.
#include "storage/kvdb.h"
#include "support/saturating.h"
#include "support/write_all.h"
#include "storage/replace_file.h"
#include "sandbox/sandbox.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builtins/json/json.h"
#include "builtins/json/lex.h"
#include "diag/diag.h"
#include "stdlib_math/random.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::storage {

namespace json_lex = builtins::json_lex;

namespace {

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<JsonVal> value() {
        skip_space();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{' || c == '[') {
            // Containers nest through the native stack: past the JSON
            // decoder's depth limit the text is no store, and reading on
            // would let a file of brackets overflow the stack.
            if (depth_ >= builtins::JSON_DEFAULT_DEPTH) return std::nullopt;
            ++depth_;
            std::optional<JsonVal> v = c == '{' ? object() : array();
            --depth_;
            return v;
        }
        if (c == '"') {
            JsonVal v;
            v.kind = JsonVal::Kind::String;
            json_lex::read_string(s_, pos_, v.text, json_lex::Escapes::Store);
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (auto [word, kind, b] : {std::tuple{"true", JsonVal::Kind::Bool, true},
                                     std::tuple{"false", JsonVal::Kind::Bool, false},
                                     std::tuple{"null", JsonVal::Kind::Null, false}}) {
            std::string_view w(word);
            if (s_.substr(pos_, w.size()) == w) {
                pos_ += w.size();
                JsonVal v;
                v.kind = kind;
                v.boolean = b;
                return v;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
    int64_t depth_ = 0;  // containers open around the current value

    void skip_space() { json_lex::skip_white_space(s_, pos_); }
    bool accept(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::optional<JsonVal> number() {
        std::string t(json_lex::number_run(s_, pos_));
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        if (end != t.c_str() + t.size()) return std::nullopt;
        JsonVal v;
        v.kind = JsonVal::Kind::Number;
        v.number = d;
        return v;
    }
    std::optional<JsonVal> object() {
        ++pos_;
        JsonVal v;
        v.kind = JsonVal::Kind::Object;
        if (accept('}')) return v;
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
            std::string key;
            json_lex::read_string(s_, pos_, key, json_lex::Escapes::Store);
            if (!accept(':')) return std::nullopt;
            auto member = value();
            if (!member) return std::nullopt;
            v.object[key] = std::move(*member);
            if (accept(',')) continue;
            if (accept('}')) return v;
            return std::nullopt;
        }
    }
    std::optional<JsonVal> array() {
        ++pos_;
        JsonVal v;
        v.kind = JsonVal::Kind::Array;
        if (accept(']')) return v;
        for (;;) {
            auto el = value();
            if (!el) return std::nullopt;
            v.array.push_back(std::move(*el));
            if (accept(',')) continue;
            if (accept(']')) return v;
            return std::nullopt;
        }
    }
};

void escape_into(std::string& out, std::string_view s, bool value_escapes) {
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (value_escapes && c == '\n') out += "\\n";
        else if (value_escapes && c == '\r') out += "\\r";
        else out.push_back(c);
    }
}

std::string errno_text(std::string_view what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::optional<JsonVal> read_json(std::string_view text) { return Reader(text).value(); }

KvDb KvDb::open(std::string path) {
    KvDb db;
    db.path_ = std::move(path);
    if (db.path_ == ":memory:") return db;
    struct stat st{};
    if (::stat(db.path_.c_str(), &st) != 0) return db;  // no file yet: an empty store
    // Read through the place the sandbox walked (judged as the store's
    // write, which the store was opened for): a link swapped in after the
    // check is never followed.
    int err = 0;
    std::optional<std::string> text;
    const int fd = sandbox::open_path(db.path_, sandbox::Access::Write, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) text = read_whole_fd(fd, err);
    std::optional<JsonVal> v;
    if (text && value::utf8::is_valid(*text)) v = read_json(*text);
    if (v && v->kind == JsonVal::Kind::Object) {
        for (auto& [k, member] : v->object)
            if (member.kind == JsonVal::Kind::String) db.map_[k] = std::move(member.text);
        return db;
    }
    // The file is there but holds no store we can read: the store opens
    // empty, silently. An unreadable file is never replaced; a damaged one
    // is set aside by the save that would replace it.
    if (!text)
        db.refuse_save_ = true;
    else
        db.damaged_ = true;
    return db;
}

std::optional<std::string> KvDb::get(std::string_view key) const {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool KvDb::has(std::string_view key) const { return map_.count(std::string(key)) != 0; }

std::optional<std::string> KvDb::set(std::string key, std::string value) {
    map_[std::move(key)] = std::move(value);
    return save_if_needed();
}

bool KvDb::remove(std::string_view key, std::optional<std::string>* save_error) {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return false;
    map_.erase(it);
    std::optional<std::string> err = save_if_needed();
    if (save_error) *save_error = std::move(err);
    return true;
}

std::vector<std::string> KvDb::keys() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
}

std::string KvDb::file_text() const {
    std::string out = "{\n";
    size_t i = 0;
    for (const auto& [k, v] : map_) {
        out += "  \"";
        escape_into(out, k, false);
        out += "\": \"";
        escape_into(out, v, true);
        out += '"';
        if (++i < map_.size()) out += ',';
        out += '\n';
    }
    out += "}\n";
    return out;
}

std::optional<std::string> KvDb::save_if_needed() {
    if (path_ == ":memory:") return std::nullopt;
    auto failed = [&](std::string text) {
        diag::warning("key-value store: " + text);
        return std::optional<std::string>(std::move(text));
    };
    if (refuse_save_) return failed(path_ + " holds a file that could not be read; it is not overwritten");
    // The damaged file this store opened empty is kept beside the path under
    // a name of its own before the first save replaces it.
    if (damaged_) {
        std::string aside = path_ + ".damaged." + std::to_string(static_cast<long long>(::time(nullptr))) + "." +
                            std::to_string(::getpid());
        if (::rename(path_.c_str(), aside.c_str()) == 0) kept_aside_ = std::move(aside);
        else if (errno != ENOENT)
            return failed(errno_text("could not keep the damaged file", path_, errno) + "; it is not overwritten");
        damaged_ = false;
    }
    // Created 0666 less the process's file-creation mask; a file that is
    // there keeps its mode, so that the new file written in its place is no
    // more readable than the one its owner left.
    std::optional<unsigned> kept_mode;
    if (struct stat st{}; ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept_mode = st.st_mode & 07777;
    const std::string text = file_text();
    // Replaced in the directory the sandbox walks now, not by the name: a
    // link swapped in since the store was opened is judged, not followed.
    sandbox::Place at = sandbox::place(path_, sandbox::Access::Write, sandbox::Final::Entry);
    if (at.refused()) return failed(std::string(*at.refused()));
    if (at.error()) return failed("cannot replace " + path_ + ": " + std::strerror(at.error()));
    if (auto f = replace_file_at(at.dir(), at.name(), path_, [&text](int fd) { return support::write_all(fd, text); },
                                 kept_mode, 0666))
        return failed(std::move(f->text));
    return std::nullopt;
}

uint64_t KvDb::entry_bytes() const {
    uint64_t b = 0;
    for (const auto& [k, v] : map_) b = sat_add(b, sat_add(48, sat_add(k.capacity(), v.capacity())));
    return b;
}

}  // namespace tavun::storage
