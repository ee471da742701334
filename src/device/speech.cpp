/*
 * Speaks text and listens for speech, choosing at each call between the simulation in
 * virtual-device mode, a platform engine when one is set, and otherwise espeak-ng and the
 * recognizer. For espeak-ng, say queues an utterance and one worker thread takes it, has it
 * rendered to WAV in memory, plays that through the sound engine and waits for the voice to end;
 * say to a file does its work before it returns. The worker and stop share one locked record, and
 * whichever takes the done callback out of it posts it. The simulation runs on virtual timers
 * instead of threads.
 */
#include "device/speech.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>

#include "device/hub.h"
#include "device/recognizer.h"
#include "device/sound.h"
#include "device/virtual.h"
#include "device/wav.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "storage/replace_file.h"
#include "support/script_local.h"

namespace tavun::device::speech {

namespace {

using SayOptions = Say;

std::atomic<const PlatformSpeech*> g_platform{nullptr};
// The platform's engine outside virtual-device mode, or null.
const PlatformSpeech* platform() { return is_virtual() ? nullptr : g_platform.load(); }

// A missing or NaN option gives the fallback; others are clamped, so a rate of 10 becomes 3.0.
double number_or(const Opts& o, std::string_view key, double fallback, double lo, double hi) {
    std::optional<double> v = o.f(key);
    double d = v && !std::isnan(*v) ? *v : fallback;
    return std::clamp(d, lo, hi);
}

SayOptions say_options(const Opts& o) {
    SayOptions s;
    s.lang = o.s("lang");
    if (!s.lang) s.lang = o.s("language");
    s.voice = o.s("voice");
    s.file = o.s("file");
    s.rate = number_or(o, "rate", 1.0, 0.3, 3.0);
    s.pitch = number_or(o, "pitch", 1.0, 0.5, 2.0);
    s.volume = number_or(o, "volume", 1.0, 0.0, 1.0);
    return s;
}

// Counts code points: in valid UTF-8 each byte not of the form 10xxxxxx starts a character, hence
// the lossy conversion first.
size_t characters(std::string_view text) {
    std::string valid = value::utf8::lossy(text);
    size_t n = 0;
    for (unsigned char c : valid) n += (c & 0xC0) != 0x80;
    return n;
}
std::string first_characters(std::string_view text, size_t count) {
    std::string valid = value::utf8::lossy(text);
    size_t n = 0;
    // Cuts at the first byte of the character after the last one wanted, so none is split. With
    // three 3-byte characters and a count of 1, the cut is at byte 3. A text that is not longer
    // comes back whole.
    for (size_t i = 0; i < valid.size(); ++i)
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80 && n++ == count) return valid.substr(0, i);
    return valid;
}

// ---- the simulated side ----

const support::ScriptLocal<uint64_t> t_deadline;
// The id of the simulated listening timer that is due next, for stop_listening to cancel.
const support::ScriptLocal<std::optional<uint64_t>> t_pending;

std::optional<std::string> write_file(const std::string& path, const std::string& bytes) {
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    if (const int err = storage::write_in_place(path, bytes)) return path + ": " + std::strerror(err);
    return std::nullopt;
}

Answer virtual_say(const std::string& text, const SayOptions& o, const std::optional<Callback>& done) {
    push_log("speech: say \"" + text + "\"" + (o.file ? " -> " + *o.file : ""));
    // 150 ms a character at rate 1, plus 200 ms: five characters take 950 ms, and at rate 2 they
    // take 575 ms.
    const double ms = static_cast<double>(characters(text)) * 150 / o.rate;
    const uint64_t d = (ms <= 0 ? 0 : ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms)) + 200;
    if (!o.file) {
        *t_deadline = vnow() + d;
        if (done) add_vtimer(d, [cb = *done] { post_callback(cb, {}); });
        return Answer::of(value::null());
    }
    // The file gets a 220 Hz tone as long as the speech would be, 15200 samples for 950 ms. It is
    // written at once, so done needs no timer.
    std::vector<int16_t> tone = wav::sine(0, static_cast<size_t>(d * 16000 / 1000), 16000, 220, 0.3);
    if (auto err = write_file(*o.file, wav::encode(tone, 16000, 1))) return Answer::fail(*err);
    post_opt(done, {});
    return Answer::of(value::null());
}

// ---- espeak-ng ----

struct Spoken {
    // Stays -1 when the program did not run or was ended by a signal.
    int status = -1;
    std::string wav;
    std::string error;
};

std::atomic<pid_t> g_child{0};

// Runs espeak-ng with the text on its standard input; its standard output
// (the WAV) is collected.
Spoken run_espeak(const std::string& text, const SayOptions& o) {
    Spoken out;
    if (auto refused = sandbox::check_exec("espeak-ng")) {
        out.error = *refused;
        return out;
    }
    // The options map to the program's own scales, where 175 words a minute, pitch 50 and
    // amplitude 100 stand for 1.0. Rate 2 gives 350; pitch 2 would give 100 and is held at 99, the
    // top of the scale. The text goes through standard input, so nothing in it is read as an
    // option.
    std::vector<std::string> argv = {"espeak-ng", "--stdin", "--stdout",
                                     "-s", std::to_string(static_cast<int>(std::lround(175 * o.rate))),
                                     "-p", std::to_string(static_cast<int>(std::lround(std::min(99.0, 50 * o.pitch)))),
                                     "-a", std::to_string(static_cast<int>(std::lround(100 * o.volume)))};
    if (o.voice || o.lang) argv.insert(argv.end(), {"-v", o.voice ? *o.voice : *o.lang});
    // Close-on-exec keeps the child from inheriting the pipe ends it does not use. If it held the
    // writing end of its own input, it would never see that input end. The copies dup2 makes stay
    // open.
    int in[2], outp[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {-1, "", std::strerror(errno)};
    if (::pipe2(outp, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {-1, "", std::strerror(errno)};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (auto& [k, v] : support::env_all_assignments()) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "espeak-ng", &fa, nullptr, args.data(), envp.data());
    // The parent then closes the ends the child uses. With outp[1] still open here, reading would
    // never reach the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(outp[1]);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
        ::close(in[1]);
        ::close(outp[0]);
        return {-1, "", std::string("espeak-ng: ") + std::strerror(rc)};
    }
    g_child.store(pid);
    // Feed and drain together so that neither pipe fills up.
    std::string_view rest = text;
    char buf[65536];
    bool in_open = true;
    while (true) {
        pollfd fds[2] = {{outp[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = rest.empty() ? 0 : ::write(in[1], rest.data(), rest.size());
            if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
            // Closing the pipe tells espeak-ng that the text is complete, also when the text is
            // empty. After a write error feeding stops, but the output is still read.
            if (rest.empty() || n < 0) {
                ::close(in[1]);
                in_open = false;
            }
        }
        // Once the child has exited and the pipe is empty, poll reports only POLLHUP; the read
        // then returns 0 and ends the loop. Without that flag the loop would spin.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(outp[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.wav.append(buf, static_cast<size_t>(n));
        }
    }
    if (in_open) ::close(in[1]);
    ::close(outp[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child.store(0);
    // A child ended by the SIGTERM of `stop` gets -1 and so counts as failed, which keeps a
    // partial WAV from being played.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out.status != 0) out.error = "espeak-ng failed (status " + std::to_string(out.status) + ")";
    return out;
}

// The utterances of `say` without a file, spoken one after the other by
// one worker thread (started when the first is queued, ending when none is
// left). Each utterance's done callback is posted exactly once: by the
// worker when its voice has ended, or by `stop`, which cancels the one
// being spoken and every one waiting behind it.
struct Utterance {
    std::string text;
    SayOptions options;
    std::optional<Callback> done;
};
// The lock guards every field. current covers an utterance from its taking to its end, rendering
// included.
struct Speaking {
    std::mutex lock;
    std::deque<Utterance> waiting;
    // The utterance the worker speaks: its done callback until someone
    // posts it, and whether `stop` cancelled it.
    bool current = false, cancelled = false;
    std::optional<Callback> current_done;
    std::optional<uint64_t> voice;
    bool worker = false;
};
Speaking& speaking() {
    // Never destroyed, since the detached worker may still use it while the process exits.
    static auto* s = new Speaking;
    return *s;
}

// Renders the utterance, plays its WAV and waits for its voice to end; a
// cancelled utterance stops where it is.
void speak_one(const Utterance& u) {
    Spoken s = run_espeak(u.text, u.options);
    auto decoded = wav::decode(s.wav);
    std::optional<uint64_t> voice;
    {
        std::lock_guard<std::mutex> guard(speaking().lock);
        if (speaking().cancelled) return;
    }
    // A failed rendering, decoding or play leaves voice empty: the function returns without
    // waiting and the worker still posts done.
    if (s.error.empty())
        if (auto* pcm = std::get_if<wav::Pcm>(&decoded)) {
            auto audio = std::make_shared<const sound::PcmAudio>(sound::to_output_form(pcm->samples, pcm->rate, pcm->channels));
            // Volume 1.0, as espeak-ng has already applied the requested volume through -a.
            auto played = sound::engine::play(std::move(audio), false, 1.0f);
            if (auto* id = std::get_if<uint64_t>(&played)) voice = *id;
        }
    {
        std::lock_guard<std::mutex> guard(speaking().lock);
        // stop may have come after the first check, when there was no voice id for it to stop, so
        // the new voice is stopped here. Otherwise the id is stored under the same lock, and a
        // later stop finds it.
        if (speaking().cancelled) {
            if (voice) sound::engine::stop_voice(*voice);
            return;
        }
        speaking().voice = voice;
    }
    while (voice && sound::engine::is_playing(*voice)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void speak_queue() {
    for (;;) {
        Utterance u;
        {
            std::lock_guard<std::mutex> guard(speaking().lock);
            Speaking& st = speaking();
            if (st.waiting.empty()) {
                // The queue is found empty and the flag cleared in one locked step. A say that
                // queues just before is still seen by this worker; one just after finds the flag
                // false and starts a new one.
                st.worker = false;
                return;
            }
            u = std::move(st.waiting.front());
            st.waiting.pop_front();
            st.current = true;
            st.cancelled = false;
            st.current_done = std::move(u.done);
        }
        speak_one(u);
        std::optional<Callback> done;
        {
            std::lock_guard<std::mutex> guard(speaking().lock);
            Speaking& st = speaking();
            // Leaves done empty when stop has taken the callback, so it is not posted twice.
            done.swap(st.current_done);
            st.current = false;
            st.voice.reset();
        }
        post_opt(done, {});
    }
}

Answer real_say(const std::string& text, const SayOptions& o, const std::optional<Callback>& done) {
    if (o.file) {
        if (auto refused = sandbox::check_access(*o.file, sandbox::Access::Write)) return Answer::fail(*refused);
        // Runs on the caller's thread, so a failure reaches the script as the answer of this call.
        Spoken s = run_espeak(text, o);
        if (!s.error.empty()) return Answer::fail(s.error);
        // espeak-ng streams its WAV with placeholder sizes; the file gets
        // the canonical header of what it holds.
        auto decoded = wav::decode(s.wav);
        if (auto* err = std::get_if<std::string>(&decoded)) return Answer::fail("espeak-ng: " + *err);
        const wav::Pcm& pcm = std::get<wav::Pcm>(decoded);
        if (auto err = write_file(*o.file, wav::encode(pcm.samples, pcm.rate, pcm.channels))) return Answer::fail(*err);
        post_opt(done, {});
        return Answer::of(value::null());
    }
    // Checked here although run_espeak checks too: a refusal in the worker would not reach the
    // script.
    if (auto refused = sandbox::check_exec("espeak-ng")) return Answer::fail(*refused);
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(speaking().lock);
        speaking().waiting.push_back(Utterance{text, o, done});
        start = !std::exchange(speaking().worker, true);
    }
    if (start) {
        try {
            std::thread worker(speak_queue);
            pthread_setname_np(worker.native_handle(), "tavun-speech");
            worker.detach();
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> guard(speaking().lock);
            speaking().waiting.pop_back();
            // With the flag left set, the next say would count on a worker that does not exist and
            // its utterance would wait.
            speaking().worker = false;
            return Answer::fail(std::string("speech: cannot start its thread: ") + e.what());
        }
    }
    return Answer::of(value::null());
}

// Cancels the utterance being spoken and those waiting: their done
// callbacks are posted now, in the order they were queued.
void real_stop() {
    std::vector<std::optional<Callback>> cancelled;
    {
        std::lock_guard<std::mutex> guard(speaking().lock);
        Speaking& st = speaking();
        if (st.current) {
            st.cancelled = true;
            cancelled.push_back(std::move(st.current_done));
            // A moved-from optional still holds a value, so without the reset the worker would
            // find one and post it again.
            st.current_done.reset();
            // What applies depends on how far the worker is: a playing voice is stopped here, a
            // rendering is ended by the signal, and in between the second check of speak_one stops
            // the voice.
            if (st.voice) sound::engine::stop_voice(*st.voice);
            st.voice.reset();
            if (pid_t pid = g_child.load()) ::kill(pid, SIGTERM);
        }
        for (Utterance& u : st.waiting) cancelled.push_back(std::move(u.done));
        st.waiting.clear();
    }
    for (auto& done : cancelled) post_opt(done, {});
}

// After a stop this stays true until the worker has noticed it and cleared current.
bool real_is_speaking() {
    std::lock_guard<std::mutex> guard(speaking().lock);
    return speaking().current || !speaking().waiting.empty();
}

// `espeak-ng --voices`: "Pty Language Age/Gender VoiceName File Other".
DList real_voices() {
    DList out;
    if (sandbox::check_exec("espeak-ng")) return out;
    Spoken s;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char a0[] = "espeak-ng", a1[] = "--voices";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "espeak-ng", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) s.wav.append(buf, static_cast<size_t>(n));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(p[0]);
    size_t start = s.wav.find('\n');  // the heading
    // start is the index of the line break before the next row. Empty output has none, and the
    // loop does not run.
    while (start != std::string::npos && start + 1 < s.wav.size()) {
        size_t eol = s.wav.find('\n', start + 1);
        std::string line = s.wav.substr(start + 1, eol == std::string::npos ? std::string::npos : eol - start - 1);
        // Moved on before the column check, as the continue for a short row would otherwise read
        // the same row forever.
        start = eol;
        std::vector<std::string> cols;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            size_t j = line.find(' ', i);
            if (i < line.size()) cols.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
            i = j == std::string::npos ? line.size() : j;
        }
        if (cols.size() < 5) continue;
        // A row with the columns 5, af, --/M, Afrikaans and gmw/af gives the id gmw/af, the name
        // Afrikaans and the language af.
        out.push_back(DVal::map({{"id", DVal(cols[4])}, {"name", DVal(cols[3])}, {"lang", DVal(cols[1])}}));
    }
    return out;
}

bool espeak_present() {
    std::string path = support::env_get("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    // The test is <= so that an empty entry at the end counts: "/bin:" gives /bin and then an
    // empty entry, the current directory.
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (::access(((dir.empty() ? "." : dir) + "/espeak-ng").c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

Answer listen(Args args) {
    if (args.empty() || type_code(args[0]) <= TAVUN_T_NULL) return Answer::fail("Speech::listen() needs a callback");
    std::optional<Callback> result = cb_arg(args, 0);
    if (!result) return Answer::fail("Speech::listen() needs a callback");
    Opts o;
    if (args.size() > 1) {
        DVal v = DVal::from_pval(args[1]);
        if (auto* m = v.as<DMap>()) o = Opts(*m);
    }
    std::optional<Callback> end = cb_arg(args, 2);
    // A recording is read from its file, so only live listening needs the microphone permission.
    if (!o.s("file"))
        if (auto denied = require("microphone")) return Answer::fail(*denied);
    const std::string lang = o.s_or("lang", "zh-CN");
    if (const PlatformSpeech* p = platform()) {
        if (auto err = p->listen(*result, lang, o.s("file"), o.b("continuous", false), end)) return Answer::fail(*err);
        return Answer::of(value::null());
    }
    if (!is_virtual()) {
        if (auto err = recognizer::listen(*result, lang, o.s("file"), o.b("continuous", false), end))
            return Answer::fail(*err);
        return Answer::of(value::null());
    }
    std::optional<DVal> heard = sim("speech");
    const std::string text = heard ? heard->str().value_or("") : "";
    push_log("speech: listen " + lang);
    *t_pending = add_vtimer(800, [text, cb = *result, end] {
        // After 800 ms the first half is posted with false, 700 ms later the full text with true,
        // then end. Four characters give a half of two, five also two; a shorter text than two has
        // no half to report.
        const size_t n = characters(text);
        if (n >= 2) post_callback(cb, {DVal(first_characters(text, n / 2)), DVal(false)});
        *t_pending = add_vtimer(700, [text, cb, end] {
            t_pending->reset();
            post_callback(cb, {DVal(text), DVal(true)});
            post_opt(end, {});
        });
    });
    return Answer::of(value::null());
}

}  // namespace

void set_platform(const PlatformSpeech* p) { g_platform.store(p); }

bool present() { return g_platform.load() || espeak_present(); }

namespace {
Answer say(std::string_view, Args args) {
    const bool sim_mode = is_virtual();
    const PlatformSpeech* plat = platform();
    const std::string text = s_arg(args, 0, "");
    SayOptions o;
    std::optional<Callback> done = cb_arg(args, 1);
    // When the second argument yields no callback it is read as options and the third as the
    // callback. Anything but a map leaves the default options.
    if (!done) {
        if (args.size() > 1) {
            DVal v = DVal::from_pval(args[1]);
            if (auto* map = v.as<DMap>()) o = say_options(Opts(*map));
        }
        done = cb_arg(args, 2);
    }
    // platform() is null in virtual mode, so this branch is not taken there. The sandbox is asked
    // before the path goes to the engine.
    if (plat) {
        if (o.file)
            if (auto refused = sandbox::check_access(*o.file, sandbox::Access::Write)) return Answer::fail(*refused);
        if (auto err = plat->say(text, o, done)) return Answer::fail(*err);
        return Answer::of(value::null());
    }
    return sim_mode ? virtual_say(text, o, done) : real_say(text, o, done);
}
Answer stop(std::string_view, Args) {
    const PlatformSpeech* plat = platform();
    // The virtual clock is not below 0, so is_speaking is false until the next say.
    if (is_virtual()) *t_deadline = 0;
    else if (plat) plat->stop();
    else real_stop();
    return Answer::of(value::null());
}
Answer is_speaking(std::string_view, Args) {
    const PlatformSpeech* plat = platform();
    if (is_virtual()) return Answer::of(value::boolean(vnow() < *t_deadline));
    if (plat) return Answer::of(value::boolean(plat->is_speaking()));
    return Answer::of(value::boolean(real_is_speaking()));
}
Answer voices(std::string_view, Args) {
    const PlatformSpeech* plat = platform();
    if (plat) return Answer::of(DVal(plat->voices()).to_pval());
    if (!is_virtual()) return Answer::of(DVal(real_voices()).to_pval());
    return Answer::of(DVal(DList{DVal::map({{"id", DVal("virtual-zh")}, {"name", DVal("Virtual Chinese")}, {"lang", DVal("zh-CN")}}),
                                 DVal::map({{"id", DVal("virtual-en")}, {"name", DVal("Virtual English")}, {"lang", DVal("en-US")}})})
                          .to_pval());
}
Answer available(std::string_view, Args) { return Answer::of(value::boolean(device::capability("speech"))); }
// The capability, as Device::has("speechrecognition") answers it: true in
// virtual mode, else whether the user's own locale has a model.
Answer can_listen(std::string_view, Args) { return Answer::of(value::boolean(capability("speechrecognition"))); }
Answer start_listening(std::string_view, Args args) { return listen(args); }
Answer stop_listening(std::string_view, Args) {
    const bool sim_mode = is_virtual();
    const PlatformSpeech* plat = platform();
    // t_pending names whichever of the two timers is due, so listening can be cancelled before or
    // after the half text.
    if (sim_mode && *t_pending) cancel_vtimer(**t_pending), t_pending->reset();
    if (plat) plat->stop_listening();
    else if (!sim_mode) recognizer::stop_listening();
    return Answer::of(value::null());
}
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"say", say},
    {"speak", say},
    {"stop", stop},
    {"cancel", stop},
    {"isspeaking", is_speaking},
    {"voices", voices},
    {"isavailable", available},
    {"canlisten", can_listen},
    {"isrecognitionavailable", can_listen},
    {"listen", start_listening},
    {"recognize", start_listening},
    {"stoplistening", stop_listening},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::speech
