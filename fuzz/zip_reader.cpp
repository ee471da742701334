// The ZIP reader over arbitrary bytes under small bounds: it either refuses
// with a text or returns members within the bounds; what it returns, the
// writer's archive gives back unchanged, the members read on demand equal
// those read at once, and their total stays within the archive's length
// times the deflate ratio. The lenient reading (ZipArchive's) takes at least
// what the strict one takes and bounds no size at opening (a member past
// the bound of one may fail when it is read), reads the same members from
// a source it can only read at offsets (a file's); its encrypted members
// refuse their content and are written back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zip/zip.h"

using namespace tavun;

namespace {

// The bytes read only through `read`, as a file is: the reader's windows
// and backward search over a source it cannot view.
class ReadOnly final : public zip::Source {
public:
    explicit ReadOnly(std::string_view b) : b_(b) {}
    uint64_t size() const override { return b_.size(); }
    bool read(uint64_t offset, size_t len, char* out) const override {
        if (offset > b_.size() || b_.size() - offset < len) return false;
        if (len) std::memcpy(out, b_.data() + offset, len);
        return true;
    }
    uint64_t held() const override { return 0; }

private:
    std::string b_;
};

void lenient(std::string_view in, const zip::ReadLimits& limits, bool strict_ok) {
    auto shared = std::make_shared<const std::string>(in);
    auto r = zip::index_entries(shared, limits, true, zip::Checks::Lenient);
    if (!r) {
        if (strict_ok || r.error().text.empty()) std::abort();
        return;
    }
    // Read as a file is read, the same members.
    auto file = zip::index_entries(std::make_shared<ReadOnly>(in), limits, true, zip::Checks::Lenient);
    if (!file || file.value().size() != r.value().size()) std::abort();
    for (size_t i = 0; i < r.value().size(); ++i) {
        const zip::Entry &a = r.value()[i], &b = file.value()[i];
        if (a.name != b.name || a.offset != b.offset || a.comp_size != b.comp_size) std::abort();
        auto da = zip::contents(a), db = zip::contents(b);
        if (da.ok() != db.ok() || (da.ok() && da.value() != db.value())) std::abort();
    }
    for (const zip::Entry& e : r.value()) {
        auto data = zip::contents(e);
        if (e.crypt_flags) {
            if (data || data.error().fault != zip::Fault::Encrypted) std::abort();
        } else if (!data) {
            // Opening checks no member: each is checked when it is read,
            // and a failure says why.
            if (data.error().text.empty()) std::abort();
        }
    }
    auto bytes = zip::encode_entries(r.value());
    if (!bytes) return;
    auto again = zip::index_entries(std::make_shared<const std::string>(bytes.value()), limits, true, zip::Checks::Lenient);
    if (!again || again.value().size() != r.value().size()) std::abort();
    for (size_t i = 0; i < r.value().size(); ++i) {
        const zip::Entry &a = r.value()[i], &b = again.value()[i];
        if (a.name != b.name || a.crypt_flags != b.crypt_flags) std::abort();
        if (a.crypt_flags) {
            if (a.crc != b.crc || a.size != b.size || zip::stored_bytes(a).value() != zip::stored_bytes(b).value())
                std::abort();
        } else {
            // Copied as it was read, a member reads back as it read, or
            // fails as it failed (members are checked only when read).
            auto da = zip::contents(a), db = zip::contents(b);
            if (da.ok() != db.ok() || (da.ok() && da.value() != db.value())) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const zip::ReadLimits limits{.member = 1 << 20, .total = 4 << 20};
    auto r = zip::read_entries(in, limits);
    lenient(in, limits, r.ok());
    if (!r) {
        if (r.error().text.empty()) std::abort();
        return 0;
    }
    uint64_t total = 0;
    for (const zip::Entry& e : r.value()) {
        if (e.data.size() > limits.member) std::abort();
        total += e.data.size();
    }
    if (total > limits.total) std::abort();
    // Members never overlap, so the content is bounded by the archive's
    // length times the ratio; read lazily it is the same.
    if (total > limits.ratio * size) std::abort();
    auto shared = std::make_shared<const std::string>(in);
    auto lazy = zip::index_entries(shared, limits, false);
    if (!lazy || lazy.value().size() != r.value().size()) std::abort();
    for (size_t i = 0; i < r.value().size(); ++i) {
        auto data = zip::contents(lazy.value()[i]);
        if (!data || data.value() != r.value()[i].data || lazy.value()[i].length() != r.value()[i].data.size())
            std::abort();
    }
    auto bytes = zip::encode_entries(r.value());
    if (!bytes) return 0;
    auto again = zip::read_entries(bytes.value(), limits);
    if (!again || again.value().size() != r.value().size()) std::abort();
    for (size_t i = 0; i < r.value().size(); ++i)
        if (again.value()[i].name != r.value()[i].name || again.value()[i].data != r.value()[i].data) std::abort();
    return 0;
}
