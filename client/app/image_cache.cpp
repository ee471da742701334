// Halvex\Shared\ImageCache: an image the backend sends inline as a data URL
// becomes a file in the data directory's "market-images" folder, named by
// the SHA-256 of its bytes. A file found there is used again only while its
// contents still have that digest; a fresh copy is written under a
// temporary name and moved over the final one.
#include <string>

#include "app.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

namespace {

constexpr size_t MAX_DATA_URL = 1500000;
constexpr size_t MAX_IMAGE = 1048576;

// The extension of an accepted type, or empty.
std::string_view extension_of(std::string_view type) {
    if (type == "image/png") return "png";
    if (type == "image/jpeg") return "jpg";
    if (type == "image/webp") return "webp";
    return {};
}

// A member of the record, absent when missing or null.
Pval member(Pval record, const char* key) {
    Pval v = tavun_array_get_quiet(record, str(key));
    return type_of(v) == TAVUN_T_NULL ? absent() : v;
}

void silenced_unlink(Pval path) {
    tavun_silence_begin();
    tavun_silence_end(tavun_unlink(path, absent()));
}

}  // namespace

Pval image_cache_file(Pval config, Pval image) {
    // 0 config, 1 image, 2 type, 3 data URL, 4 bytes, 5 digest, 6 folder,
    // 7 cache file, 8 temporary file, 9 scratch
    Frame<10> f;
    f.enter_with({config, image});
    f[2] = member(f[1], "mime_type");
    f[2] = is_absent(f[2]) ? str("") : strval(f[2]);
    f[3] = member(f[1], "data_url");
    if (is_absent(f[3])) f[3] = str("");
    const std::string_view ext = extension_of(bytes(f[2]));
    if (ext.empty() || !is_str(f[3]) || bytes(f[3]).size() > MAX_DATA_URL) return f.leave(str(""));
    f[9] = cat({"data:", bytes(f[2]), ";base64,"});
    const std::string_view prefix = bytes(f[9]);
    if (bytes(f[3]).substr(0, prefix.size()) != prefix) return f.leave(str(""));
    f[4] = tavun_base64_decode(tavun_substr(f[3], integer(static_cast<int64_t>(prefix.size())), absent()));
    if (!is_str(f[4])) return f.leave(str(""));
    const size_t size = bytes(f[4]).size();
    Pval declared = member(f[1], "byte_size");
    const int64_t expected = is_absent(declared) ? 0 : intval(declared);
    if (size < 1 || size > MAX_IMAGE || static_cast<int64_t>(size) != expected) return f.leave(str(""));

    f[5] = tavun_fn_hash(str("sha256"), f[4], boolean(false));
    f[6] = cat({bytes(strval(prop(f[0], "dataDirectory"))), "/market-images"});
    if (!truthy(tavun_is_dir(f[6])) && !make_directory(f[6])) return f.leave(str(""));
    f[7] = cat({bytes(f[6]), "/", bytes(f[5]), ".", ext});

    // is_file asks the sandbox for the path before it is looked at itself.
    if (truthy(tavun_is_file(f[7]))) {
        // Read and hashed again on every call: the name alone is not
        // trusted, whatever an earlier call found.
        f[9] = call("hash_file", {str("sha256"), f[7]});
        if (is_str(f[9]) && truthy(call("hash_equals", {f[5], f[9]}))) return f.leave(f[7]);
    }

    f[9] = tavun_fn_bin2hex(tavun_fn_random_bytes(integer(8)));
    f[8] = cat({bytes(f[7]), ".", bytes(f[9]), ".tmp"});
    f[9] = tavun_file_put_contents(f[8], f[4], integer(0));
    if (!is_int(f[9]) || static_cast<size_t>(int_of(f[9])) != size) {
        silenced_unlink(f[8]);
        return f.leave(str(""));
    }
    tavun_silence_begin();
    tavun_silence_end(tavun_fn_chmod(f[8], integer(0600)));
    if (!truthy(tavun_fn_rename(f[8], f[7], absent()))) {
        silenced_unlink(f[8]);
        return f.leave(str(""));
    }
    return f.leave(f[7]);
}

}  // namespace halvex::app
