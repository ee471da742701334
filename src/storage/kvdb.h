// storage KvDb: a small persistent map from text keys to text values, kept
// in memory and stored as one JSON object in a text file that is rewritten
// whole after every change (a unique temporary file, fsync, rename).
//
// No stored data is lost: a save that fails is reported (the error text and
// a warning), never taken as success. A file present at open that cannot be
// read or parsed opens as an empty store, silently; a damaged one is renamed
// aside by the first save (when even that fails the save refuses rather
// than replace it), and one that cannot be read is never replaced. The file
// is created 0666 less the process's file-creation mask; one that is there
// keeps its mode across saves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::storage {

// The reader's value model: object (a later duplicate key replaces the
// earlier one), array, string, number, bool, null.
struct JsonVal {
    enum class Kind { Object, Array, String, Number, Bool, Null } kind = Kind::Null;
    std::map<std::string, JsonVal> object;
    std::vector<JsonVal> array;
    std::string text;
    double number = 0;
    bool boolean = false;
};
// One JSON value from `text` in the store's lenient reading; text after it
// is ignored. None when no value can be read, or when containers nest
// deeper than the JSON decoder's default depth (512).
std::optional<JsonVal> read_json(std::string_view text);

class KvDb {
public:
    static KvDb open(std::string path);

    std::optional<std::string> get(std::string_view key) const;
    bool has(std::string_view key) const;
    // Inserts or replaces, then saves; the save's error text, or none. The
    // change stays in memory when the save fails.
    std::optional<std::string> set(std::string key, std::string value);
    // Whether the key was present; saves only then (`save_error` receives
    // the save's error text when that save failed).
    bool remove(std::string_view key, std::optional<std::string>* save_error = nullptr);
    std::vector<std::string> keys() const;
    size_t size() const { return map_.size(); }
    // What the entries hold for the collector's estimate: 48 per entry and
    // the capacities of its key and value (saturating).
    uint64_t entry_bytes() const;
    // Writes the store; none on success, else the error text (also
    // reported as a warning).
    std::optional<std::string> save_if_needed();

    // The file text of the current entries.
    std::string file_text() const;
    // Where the first save moved the damaged file the store opened empty,
    // when it did.
    const std::string& kept_aside() const { return kept_aside_; }

private:
    std::string path_;
    std::map<std::string, std::string> map_;  // ascending byte order
    std::string kept_aside_;
    bool refuse_save_ = false;  // the file could not be read: it is never replaced
    bool damaged_ = false;      // the file held no store: set aside at the first save
};

}  // namespace tavun::storage
