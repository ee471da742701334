#include "device/recognizer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <type_traits>

#include "device/alsa.h"
#include "diag/diag.h"
#include "media_tools/audio.h"
#include "sandbox/sandbox.h"
#include "support/env.h"

namespace tavun::device::recognizer {

namespace {

// ---- libpocketsphinx.so.3 ----

// The decoder's handles are opaque here; only the entry points a run needs.
struct Lib {
    const void* (*args)() = nullptr;  // ps_args: the option definitions
    void* (*parse)(void*, const void*, int32_t, char**, int32_t) = nullptr;  // cmd_ln_parse_r
    int (*free_config)(void*) = nullptr;                                     // cmd_ln_free_r
    int (*log_file)(const char*) = nullptr;                                  // err_set_logfile
    // err_set_callback: (callback of (user data, level, format, ...), user data)
    void (*log_callback)(void (*)(void*, int, const char*, ...), void*) = nullptr;
    void* (*init)(void*) = nullptr;
    int (*free)(void*) = nullptr;
    int (*start_utt)(void*) = nullptr;
    int (*process_raw)(void*, const int16_t*, size_t, int, int) = nullptr;
    int (*end_utt)(void*) = nullptr;
    const char* (*get_hyp)(void*, int32_t*) = nullptr;
    uint8_t (*in_speech)(void*) = nullptr;
};

const char* const NO_LIBRARY =
    "speech recognition is not available: libpocketsphinx.so.3 (pocketsphinx 5prealpha) cannot be opened "
    "(install libpocketsphinx3)";

const Lib* lib() {
    static const Lib* loaded = []() -> const Lib* {
        void* handle = ::dlopen("libpocketsphinx.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        auto* l = new Lib;
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            return fn != nullptr;
        };
        // ps_start_stream and ps_get_in_speech came with the interface whose
        // ps_start_utt and ps_get_hyp take no utterance id; older libraries
        // of the same soname lack them and are refused.
        void (*stream)() = nullptr;
        if (!sym(l->args, "ps_args") || !sym(l->parse, "cmd_ln_parse_r") || !sym(l->free_config, "cmd_ln_free_r") ||
            !sym(l->log_file, "err_set_logfile") || !sym(l->log_callback, "err_set_callback") ||
            !sym(l->init, "ps_init") || !sym(l->free, "ps_free") ||
            !sym(l->start_utt, "ps_start_utt") || !sym(l->process_raw, "ps_process_raw") ||
            !sym(l->end_utt, "ps_end_utt") || !sym(l->get_hyp, "ps_get_hyp") ||
            !sym(l->in_speech, "ps_get_in_speech") || !sym(stream, "ps_start_stream")) {
            delete l;
            ::dlclose(handle);
            return nullptr;
        }
        // The decoder logs its configuration and progress; a run reports
        // through its callbacks instead.
        l->log_file("/dev/null");
        return l;
    }();
    return loaded;
}

// ---- libswresample.so.4 ----

// FFmpeg's resampler, for audio at another rate than the model's: its
// windowed-sinc low-pass keeps what lies above the new Nyquist frequency
// from folding back into the band the decoder hears.
struct Swr {
    // swr_alloc_set_opts: (context, out layout, out format, out rate, in
    // layout, in format, in rate, log offset, log context)
    void* (*alloc_set_opts)(void*, int64_t, int, int, int64_t, int, int, int, void*) = nullptr;
    int (*init)(void*) = nullptr;
    int (*convert)(void*, uint8_t**, int, const uint8_t**, int) = nullptr;
    int (*out_samples)(void*, int) = nullptr;
    void (*free)(void**) = nullptr;
};
constexpr int64_t CH_LAYOUT_MONO = 0x4;  // AV_CH_FRONT_CENTER
constexpr int SAMPLE_FMT_S16 = 1;        // AV_SAMPLE_FMT_S16

const Swr* swr() {
    static const Swr* loaded = []() -> const Swr* {
        void* handle = ::dlopen("libswresample.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        auto* w = new Swr;
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            return fn != nullptr;
        };
        if (!sym(w->alloc_set_opts, "swr_alloc_set_opts") || !sym(w->init, "swr_init") ||
            !sym(w->convert, "swr_convert") || !sym(w->out_samples, "swr_get_out_samples") ||
            !sym(w->free, "swr_free")) {
            delete w;
            ::dlclose(handle);
            return nullptr;
        }
        return w;
    }();
    return loaded;
}

// The most output samples the resampler makes of one input sample.
constexpr uint32_t MAX_UPSAMPLE = 8;

// Mono samples from one rate to another through libswresample, its
// filter's tail flushed at the end.
support::TextResult<std::vector<int16_t>> swr_resample(const std::vector<int16_t>& in, uint32_t from_rate,
                                                       uint32_t to_rate) {
    const Swr* w = swr();
    if (!w)
        return support::fail("resampling " + std::to_string(from_rate) + " Hz audio to " + std::to_string(to_rate) +
                             " Hz needs libswresample.so.4 (FFmpeg), which cannot be opened");
    if (from_rate > INT32_MAX || to_rate > INT32_MAX) return support::fail("sample rate out of range");
    // What the output may hold is bounded by the input: model rates reach
    // 48,000 Hz and audio starts at MIN_RATE, six output samples for each.
    if (uint64_t{to_rate} > uint64_t{from_rate} * MAX_UPSAMPLE)
        return support::fail("resampling " + std::to_string(from_rate) + " Hz audio to " + std::to_string(to_rate) +
                             " Hz would make more than " + std::to_string(MAX_UPSAMPLE) + " samples of each");
    void* ctx = w->alloc_set_opts(nullptr, CH_LAYOUT_MONO, SAMPLE_FMT_S16, static_cast<int>(to_rate), CH_LAYOUT_MONO,
                                  SAMPLE_FMT_S16, static_cast<int>(from_rate), 0, nullptr);
    if (!ctx || w->init(ctx) < 0) {
        if (ctx) w->free(&ctx);
        return support::fail("libswresample cannot resample " + std::to_string(from_rate) + " Hz to " +
                             std::to_string(to_rate) + " Hz");
    }
    std::vector<int16_t> out;
    out.reserve(static_cast<size_t>(static_cast<double>(in.size()) * to_rate / from_rate) + 64);
    std::vector<int16_t> buf;
    // In pieces, so that no count passes an int; an empty piece flushes.
    constexpr size_t PIECE = size_t{1} << 20;
    size_t at = 0;
    bool ok = true;
    for (bool flushing = false; ok;) {
        const size_t n = flushing ? 0 : std::min(PIECE, in.size() - at);
        const int room = w->out_samples(ctx, static_cast<int>(n));
        if (room < 0) {
            ok = false;
            break;
        }
        buf.resize(static_cast<size_t>(room) + 1);
        uint8_t* dst = reinterpret_cast<uint8_t*>(buf.data());
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + at);
        const int got = w->convert(ctx, &dst, static_cast<int>(buf.size()), n ? &src : nullptr, static_cast<int>(n));
        if (got < 0) {
            ok = false;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        at += n;
        if (flushing && got == 0) break;
        if (at == in.size()) flushing = true;
    }
    w->free(&ctx);
    if (!ok) return support::fail("libswresample failed resampling " + std::to_string(from_rate) + " Hz audio");
    return out;
}

// ---- models ----

const char* const NOT_AVAILABLE_FOR = "speech recognition is not available for ";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "en-US", "en_us" and "EN-us" all name "en-us".
std::string locale_key(std::string_view locale) {
    std::string k = lower(locale);
    std::replace(k.begin(), k.end(), '_', '-');
    return k;
}

uint32_t model_rate(const std::string& hmm) {
    std::ifstream in(hmm + "/feat.params");
    std::string word;
    while (in >> word)
        if (word == "-samprate") {
            double r = 0;
            if (in >> r && r >= 8000 && r <= 48000) return static_cast<uint32_t>(r);
        }
    return 16000;
}

// The files of an acoustic model the decoder reads (it ends the process on
// some that are missing, so they are looked for first).
bool acoustic_model(const std::string& dir) {
    for (const char* name : {"mdef", "means", "variances", "transition_matrices", "noisedict"})
        if (!is_file(dir + "/" + name)) return false;
    return is_file(dir + "/sendump") || is_file(dir + "/mixture_weights");
}

// The model in one locale folder, or what it lacks.
std::variant<Model, std::string> model_in(const std::string& folder) {
    Model m;
    m.folder = folder;
    std::string lm_phone;
    for (const std::string& name : entries(folder)) {
        const std::string path = folder + "/" + name;
        const std::string low = lower(name);
        if (is_dir(path)) {
            if (m.hmm.empty() && acoustic_model(path)) m.hmm = path;
        } else if (ends_with(low, ".lm.bin") || ends_with(low, ".lm") || ends_with(low, ".lm.dmp")) {
            if (low.find("phone") != std::string::npos) {
                if (lm_phone.empty()) lm_phone = path;
            } else if (m.lm.empty()) {
                m.lm = path;
            }
        } else if ((ends_with(low, ".dict") || ends_with(low, ".dic")) && m.dict.empty()) {
            m.dict = path;
        }
    }
    if (m.lm.empty()) m.lm = lm_phone;
    if (m.hmm.empty() && acoustic_model(folder)) m.hmm = folder;
    std::string lacks;
    if (m.hmm.empty()) lacks = "acoustic model (mdef, means, variances, transition_matrices, noisedict, and sendump or mixture_weights)";
    else if (m.lm.empty()) lacks = "language model (.lm.bin, .lm or .lm.dmp)";
    else if (m.dict.empty()) lacks = "dictionary (.dict or .dic)";
    if (!lacks.empty()) return "the speech model folder " + folder + " has no " + lacks;
    m.rate = model_rate(m.hmm);
    return m;
}

std::vector<std::string> model_roots() {
    std::vector<std::string> roots;
    if (auto env = support::env_get("TAVUN_SPEECH_MODELS"); env && !env->empty()) roots.push_back(*env);
    roots.emplace_back(SYSTEM_MODELS);
    return roots;
}

// ---- runs ----

struct Run {
    std::mutex lock;
    bool stopped = false;
    Callback on_result;
    std::optional<Callback> on_end;
    std::string locale;
    Run(Callback r, std::optional<Callback> e, std::string l)
        : on_result(std::move(r)), on_end(std::move(e)), locale(std::move(l)) {}

    bool is_stopped() {
        std::lock_guard<std::mutex> g(lock);
        return stopped;
    }
    void result(const std::string& text, bool final) {
        std::lock_guard<std::mutex> g(lock);
        if (!stopped) post_callback(on_result, {DVal(text), DVal(final)});
    }
    void end(std::optional<std::string> error) {
        std::lock_guard<std::mutex> g(lock);
        if (stopped) return;
        stopped = true;
        DList args;
        if (error) args.push_back(DVal(*error));
        post_opt(on_end, std::move(args));
    }
    // The locale's model does not load: the run ends with the locale's
    // failure, as a locale without a model fails listen, and why is a
    // notice given on the script thread just before.
    void unavailable(const std::string& why) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopped) return;
            post_native(on_result, [why] { diag::notice(why); });
        }
        end(NOT_AVAILABLE_FOR + locale);
    }
};

// The current run, for the process: never destroyed, since a worker may
// still be finishing while the process exits.
struct Current {
    std::mutex lock;
    std::shared_ptr<Run> run;
};
Current& current() {
    static auto* c = new Current;
    return *c;
}

void stop_current() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> g(current().lock);
        run.swap(current().run);
    }
    if (run) {
        std::lock_guard<std::mutex> g(run->lock);
        run->stopped = true;
    }
}

// Where the audio comes from: a whole buffer, or the capture device.
struct Source {
    std::optional<std::string> file;
    void* pcm = nullptr;  // an open ALSA capture handle
};

// The decoder's options for a model; "-logfn" only where the decoder runs
// (the library's log file replaces its message callback).
std::vector<std::string> decoder_args(const Model& m, bool log_file) {
    std::vector<std::string> argv = {"-hmm", m.hmm, "-lm", m.lm, "-dict", m.dict, "-samprate", std::to_string(m.rate)};
    if (log_file) argv.insert(argv.end(), {"-logfn", "/dev/null"});
    return argv;
}

// What identifies a model's files as they are: each one's path, size and
// modification time.
std::string model_signature(const Model& m) {
    std::string sig;
    auto add = [&](const std::string& path) {
        struct stat st {};
        sig += path;
        if (::stat(path.c_str(), &st) == 0)
            sig += ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
        sig += '\n';
    };
    for (const std::string& name : entries(m.hmm)) add(m.hmm + "/" + name);
    add(m.lm);
    add(m.dict);
    return sig;
}

// The library's fatal-error report ends the process with exit(), which
// would run the handlers this process registered; in the checking child
// it ends with _exit instead.
constexpr int ERR_FATAL = 5;
void fatal_ends_child(void*, int level, const char*, ...) {
    if (level >= ERR_FATAL) ::_exit(1);
}

constexpr int CHECK_SECONDS = 120;

// pocketsphinx ends the process on some malformed model files (a fatal
// report on a junk mdef or an empty sendump, an assertion on a sample rate
// of 1e12 in feat.params) instead of failing ps_init. A model is therefore
// loaded first by a child process (forked: only the library runs there,
// its fatal report and signals ending the child alone), and loaded here
// only once it loaded there whole; models that did, and models that did
// not, are remembered by their files as they were. None when the model may
// be loaded; "" when the run was stopped meanwhile; else the error.
struct Checked {
    std::mutex lock;
    std::set<std::string> loaded, failed;
};
Checked& checked() {
    static auto* c = new Checked;
    return *c;
}

// Whether the model, as its files are now, failed to load in a child.
bool known_to_fail(const Model& m) {
    const std::string sig = model_signature(m);
    std::lock_guard<std::mutex> g(checked().lock);
    return checked().failed.count(sig) != 0;
}

std::optional<std::string> check_in_child(const Lib* l, const Model& m, const std::shared_ptr<Run>& run) {
    const std::string sig = model_signature(m);
    const std::string cannot = "speech recognition: the model in " + m.folder + " cannot be loaded";
    {
        std::lock_guard<std::mutex> g(checked().lock);
        if (checked().loaded.count(sig)) return std::nullopt;
        if (checked().failed.count(sig)) return cannot;
    }
    std::vector<std::string> argv = decoder_args(m, false);
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    const void* defs = l->args();
    const pid_t pid = ::fork();
    if (pid < 0) return cannot + " (" + std::strerror(errno) + ")";
    if (pid == 0) {
        for (int sig_no : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) ::signal(sig_no, SIG_DFL);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::alarm(CHECK_SECONDS);
        l->log_callback(fatal_ends_child, nullptr);
        void* config = l->parse(nullptr, defs, static_cast<int32_t>(ptrs.size()), ptrs.data(), 0);
        ::_exit(config && l->init(config) ? 0 : 3);
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return cannot;
        if (run->is_stopped()) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::lock_guard<std::mutex> g(checked().lock);
    (ok ? checked().loaded : checked().failed).insert(sig);
    if (!ok) return cannot;
    return std::nullopt;
}

// One decoder for a run; the configuration and the decoder are freed with it.
class Decoder {
public:
    static std::variant<std::unique_ptr<Decoder>, std::string> open(const Lib* l, const Model& m) {
        std::vector<std::string> argv = decoder_args(m, true);
        std::vector<char*> ptrs;
        for (std::string& a : argv) ptrs.push_back(a.data());
        auto d = std::unique_ptr<Decoder>(new Decoder(l));
        d->config_ = l->parse(nullptr, l->args(), static_cast<int32_t>(ptrs.size()), ptrs.data(), 0);
        if (!d->config_) return "speech recognition: the model in " + m.folder + " cannot be configured";
        d->ps_ = l->init(d->config_);
        if (!d->ps_) return "speech recognition: the model in " + m.folder + " cannot be loaded";
        return d;
    }
    ~Decoder() {
        if (ps_) l_->free(ps_);
        if (config_) l_->free_config(config_);
    }
    void* ps() const { return ps_; }

private:
    explicit Decoder(const Lib* l) : l_(l) {}
    const Lib* l_;
    void* config_ = nullptr;
    void* ps_ = nullptr;
};

std::string hypothesis(const Lib* l, void* ps) {
    int32_t score = 0;
    const char* h = l->get_hyp(ps, &score);
    return h ? std::string(h) : std::string();
}

// Decodes the run's audio, posting results as it goes.
void decode(const std::shared_ptr<Run>& run, const Lib* l, const Model& model, Source source, bool continuous) {
    const alsa::Lib* a = alsa::lib();
    auto close_pcm = [&] {
        if (source.pcm) a->close(source.pcm), source.pcm = nullptr;
    };
    std::vector<int16_t> audio;
    if (source.file) {
        // The whole file is held (decoded, then at the model's rate): memory
        // it cannot have ends the run with an error, not the process.
        try {
            auto decoded = media_tools::decode_audio(*source.file);
            if (!decoded) return run->end("speech recognition: " + decoded.error());
            auto made = to_mono(decoded->samples, decoded->sample_rate, decoded->channels, model.rate);
            if (!made) return run->end("speech recognition: " + made.error());
            audio = made.take();
        } catch (const std::bad_alloc&) {
            return run->end("speech recognition: the audio file does not fit in memory");
        }
    }
    if (auto refused = check_in_child(l, model, run)) {
        close_pcm();
        if (refused->empty()) return;  // stopped
        return run->unavailable(*refused);
    }
    auto opened = Decoder::open(l, model);
    if (auto* err = std::get_if<std::string>(&opened)) {
        close_pcm();
        return run->unavailable(*err);
    }
    void* ps = std::get<std::unique_ptr<Decoder>>(opened)->ps();

    const size_t chunk = model.rate / 10;  // 100 ms
    std::vector<int16_t> buf(chunk);
    size_t at = 0;
    uint64_t silent = 0;  // samples heard since the utterance began without speech
    std::string partial;
    bool heard = false, any_final = false;
    l->start_utt(ps);
    // Ends the utterance and posts its final result; a continuous run
    // posts only utterances with words until its last.
    auto finish = [&](bool last) {
        l->end_utt(ps);
        std::string text = hypothesis(l, ps);
        if (!continuous || !text.empty() || (last && !any_final)) {
            run->result(text, true);
            any_final = true;
        }
        partial.clear();
        heard = false;
        silent = 0;
    };
    while (!run->is_stopped()) {
        size_t n = 0;
        if (source.file) {
            n = std::min(chunk, audio.size() - at);
            if (n == 0) break;
            std::copy_n(audio.begin() + static_cast<ptrdiff_t>(at), n, buf.begin());
            at += n;
        } else {
            long got = a->readi(source.pcm, buf.data(), chunk);
            if (got < 0) {
                if (a->recover(source.pcm, static_cast<int>(got), 1) < 0) {
                    close_pcm();
                    l->end_utt(ps);
                    return run->end("speech recognition: the capture device failed: " +
                                    std::string(a->strerror(static_cast<int>(got))));
                }
                continue;
            }
            n = static_cast<size_t>(got);
        }
        l->process_raw(ps, buf.data(), n, 0, 0);
        const bool speaking = l->in_speech(ps) != 0;
        std::string h = hypothesis(l, ps);
        if (!h.empty() && h != partial) {
            partial = h;
            run->result(h, false);
        }
        if (speaking) heard = true;
        else if (!heard) silent += n;
        // The decoder's end of speech ends an utterance: in a continuous
        // run, and on the microphone (whose first utterance is all a single
        // run takes).
        if (heard && !speaking && (continuous || !source.file)) {
            if (!continuous) break;
            finish(false);
            l->start_utt(ps);
        } else if (!source.file && !continuous && silent >= uint64_t{model.rate} * 60) {
            break;
        }
    }
    close_pcm();
    if (run->is_stopped()) {
        l->end_utt(ps);
        return;
    }
    finish(true);
    run->end(std::nullopt);
}

}  // namespace

support::TextResult<std::vector<int16_t>> to_mono(const std::vector<int16_t>& samples, uint32_t from_rate,
                                                  uint16_t channels, uint32_t to_rate) {
    const size_t c = std::max<size_t>(channels, 1);
    const size_t frames = samples.size() / c;
    std::vector<int16_t> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        int64_t sum = 0;
        for (size_t k = 0; k < c; ++k) sum += samples[i * c + k];
        const double mean = static_cast<double>(sum) / static_cast<double>(c);
        mono[i] = static_cast<int16_t>(std::clamp(std::round(mean), -32768.0, 32767.0));
    }
    if (from_rate != 0 && from_rate < MIN_RATE)
        return support::fail("the audio's sample rate, " + std::to_string(from_rate) + " Hz, is below the " +
                             std::to_string(MIN_RATE) + " Hz recognition needs");
    if (frames == 0 || from_rate == 0 || to_rate == 0) return std::vector<int16_t>();
    if (from_rate == to_rate) return mono;
    return swr_resample(mono, from_rate, to_rate);
}

std::string system_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::optional<std::string> v = support::env_get(name);
        if (!v || v->empty()) continue;
        std::string l = v->substr(0, v->find_first_of(".@"));
        if (l.empty() || l == "C" || l == "POSIX") break;
        return l;
    }
    return "en-US";
}

std::variant<Model, std::string> find_model(std::string_view locale) {
    const std::string key = locale_key(locale);
    const std::vector<std::string> roots = model_roots();
    if (!key.empty() && key.find('/') == std::string::npos && key != "." && key != "..") {
        const bool language_only = key.find('-') == std::string::npos;
        for (const std::string& root : roots)
            for (const std::string& name : entries(root)) {
                const std::string k = locale_key(name);
                if (k == key || (language_only && k.rfind(key + "-", 0) == 0)) {
                    auto m = model_in(root + "/" + name);
                    if (std::holds_alternative<Model>(m) || !language_only) return m;
                }
            }
    }
    std::string searched;
    for (const std::string& root : roots) searched += (searched.empty() ? "" : ", ") + root;
    return "speech recognition has no model for " + std::string(locale) + " (searched " + searched +
           "; TAVUN_SPEECH_MODELS can name a folder with one pocketsphinx model folder per locale)";
}

bool available(std::string_view locale) {
    if (!lib()) return false;
    auto found = find_model(locale);
    return std::holds_alternative<Model>(found) && !known_to_fail(std::get<Model>(found));
}

std::optional<std::string> listen(Callback on_result, const std::string& locale, std::optional<std::string> file,
                                  bool continuous, std::optional<Callback> on_end) {
    const Lib* l = lib();
    if (!l) return std::string(NO_LIBRARY);
    auto found = find_model(locale);
    if (auto* why = std::get_if<std::string>(&found)) {
        // The failure is the locale's; what was searched, or what the
        // folder lacks, goes to the diagnostics beside it.
        diag::notice(*why);
        return NOT_AVAILABLE_FOR + locale;
    }
    const Model model = std::get<Model>(found);
    Source source;
    if (file) {
        if (auto refused = sandbox::check_access(*file, sandbox::Access::Read)) return refused;
        int fd = sandbox::open_path(*file, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return *file + ": " + std::strerror(errno);
        ::close(fd);
        source.file = *file;
    } else {
        const alsa::Lib* a = alsa::lib();
        if (!a) return std::string("speech recognition needs the microphone: ALSA is not available "
                                   "(libasound.so.2 cannot be opened)");
        const std::string device = support::env_get("TAVUN_ALSA_DEVICE").value_or("default");
        if (int rc = a->open(&source.pcm, device.c_str(), alsa::CAPTURE, 0); rc < 0)
            return "cannot open ALSA capture device " + device + ": " + a->strerror(rc);
        if (int rc = a->set_params(source.pcm, alsa::S16_LE, alsa::RW_INTERLEAVED, 1, model.rate, 1, 100000);
            rc < 0) {
            a->close(source.pcm);
            return "cannot set up ALSA capture device " + device + ": " + a->strerror(rc);
        }
    }
    stop_current();
    auto run = std::make_shared<Run>(std::move(on_result), std::move(on_end), locale);
    {
        std::lock_guard<std::mutex> g(current().lock);
        current().run = run;
    }
    std::thread worker([run, l, model, source = std::move(source), continuous] {
        decode(run, l, model, source, continuous);
        std::lock_guard<std::mutex> g(current().lock);
        if (current().run == run) current().run.reset();
    });
    pthread_setname_np(worker.native_handle(), "tavun-recognize");
    worker.detach();
    return std::nullopt;
}

void stop_listening() { stop_current(); }

}  // namespace tavun::device::recognizer
