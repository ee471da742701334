// db/placeholders: the `?` and `:name` markers of an SQL text, and the
// conversion of script values into driver values by PDO parameter type.
//
// The scanner skips quoted runs ('...', "...", `...`, with doubled quotes
// and, in the first two, backslash escapes), comments (# and -- to the end
// of the line, /* */) and casts (`x::int`). It never fails: an unclosed
// quote or comment hides the rest of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/types.h"
#include "support/work_count.h"

namespace tavun::db {

struct Placeholder {
    std::optional<std::string> name;  // ":id"; absent for `?`
    uint64_t start = 0;
    uint64_t end = 0;
};

std::vector<Placeholder> scan_placeholders(std::string_view sql);

// Parameter names and their 1-based positions, hashed: a statement of
// many named parameters finds each in constant time (its comparisons are
// counted in DB_BINDING_PROBES).
class NameIndex {
public:
    // The name's position, the given one when the name is new.
    uint64_t add(const std::string& name, uint64_t position) { return map_.try_emplace(name, position).first->second; }
    std::optional<uint64_t> find(const std::string& name) const {
        auto it = map_.find(name);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    size_t size() const { return map_.size(); }

private:
    using Equal = support::work::CountingEqual<std::string, support::work::DB_BINDING_PROBES>;
    std::unordered_map<std::string, uint64_t, std::hash<std::string>, Equal> map_;
};

// The plan a driver that rewrites placeholders builds: every marker, the
// distinct names in order of first use, each marker's key (its position
// for `?`, its name's for a name) and whether names and `?` mix.
struct PlaceholderPlan {
    std::vector<Placeholder> placeholders;
    std::vector<std::string> names;
    std::vector<uint64_t> keys;
    NameIndex name_index;  // ":name" to its position in names (from 1)
    bool mixed = false;
};
PlaceholderPlan plan_placeholders(std::string_view sql);

// The values bound to a statement's `count` parameters by 1-based index,
// hashed by index: binding, reading a value back and asking whether every
// parameter has one take constant time however many there are (each
// comparison counted in DB_BINDING_PROBES). An index outside 1..count is
// kept only as the fact that one was bound.
class BoundValues {
public:
    explicit BoundValues(uint64_t count = 0) : count_(count) {}
    void set(uint64_t index, const DbValue& value) {
        if (index < 1 || index > count_) {
            outside_ = true;
            return;
        }
        values_.insert_or_assign(index, value);
    }
    const DbValue* get(uint64_t index) const {
        auto it = values_.find(index);
        return it == values_.end() ? nullptr : &it->second;
    }
    void clear() {
        values_.clear();
        outside_ = false;
    }
    bool empty() const { return values_.empty() && !outside_; }
    // Every parameter bound, and no index outside them.
    bool complete() const { return !outside_ && values_.size() == count_; }
    template <class F>
    void each(F&& f) const {
        for (const auto& [index, value] : values_) f(index, value);
    }
    // The bytes held, for the collector's accounting.
    size_t held_bytes() const {
        size_t n = values_.bucket_count() * sizeof(void*) + values_.size() * (sizeof(DbValue) + 2 * sizeof(void*));
        for (const auto& [index, value] : values_) n += value.bytes.capacity();
        return n;
    }

private:
    using Equal = support::work::CountingEqual<uint64_t, support::work::DB_BINDING_PROBES>;
    uint64_t count_;
    std::unordered_map<uint64_t, DbValue, std::hash<uint64_t>, Equal> values_;
    bool outside_ = false;
};

// PDO parameter types (their low 16 bits select the conversion).
inline constexpr int64_t PARAM_NULL = 0, PARAM_INT = 1, PARAM_STR = 2, PARAM_LOB = 3, PARAM_BOOL = 5;

// A script value as a driver value of PDO type `type`; never fails.
DbValue to_db_value(Pval v, int64_t type);

}  // namespace tavun::db
