// Speech synthesis and recognition (see sapi.h).
#include "device/apple/sapi.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "device/apple/bridge.h"
#include "device/apple/command.h"
#include "device/apple/loader.h"
#include "device/apple/permissions.h"
#include "device/apple/pool.h"
#include "sandbox/sandbox.h"
#include "device/wait.h"

namespace tavun::device::apple::sapi {
namespace {

// The one speech synthesizer and the utterances it has yet to finish. The lock guards the fields
// but is not held while messages are sent to an existing synthesizer, since its delegate call,
// utterance_ended, takes the same lock.
struct Synth {
    std::mutex lock;
    id synthesizer = nullptr;  // for the process
    id delegate = nullptr;     // lives with the synthesizer
    // Keyed by the utterance's address, which the map does not retain. An utterance without a
    // callback still gets an entry, so the size counts everything outstanding.
    std::unordered_map<id, std::optional<Callback>> pending;
};
Synth& synth() {
    static Synth* s = new Synth;  // for the process
    return *s;
}

Class speech_delegate_class() {
    // Finishing and being cancelled lead to the same handler, so the callback given to say is
    // posted in either case.
    return make_class("TavunSpeechDelegate", "NSObject",
                      {method("speechSynthesizer:didFinishSpeechUtterance:", utterance_ended, "v@:@@"),
                       method("speechSynthesizer:didCancelSpeechUtterance:", utterance_ended, "v@:@@")},
                      {"AVSpeechSynthesizerDelegate"});
}

// Folds ASCII letters only, so "VOICE" matches "voice" while bytes of accented letters must be
// identical.
bool same_folded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// ---- recognition state ----
struct RecognitionState {
    std::mutex lock;
    Callback on_result;
    std::optional<Callback> on_end;
    // Set once by the final result or error. Later handler calls return early, so on_end is posted
    // at most once.
    bool finished = false;
    bool continuous = false;
};
// The objects of one recognition, each holding a reference that stop_listening releases. engine
// stays null when the audio comes from a file.
struct Run {
    id task = nullptr, engine = nullptr, request = nullptr;
    id recognizer = nullptr;  // released after its task
};
struct Listening {
    std::mutex lock;
    std::optional<Run> run;
};
Listening& listening_state() {
    static Listening* l = new Listening;  // for the process
    return *l;
}
// Milliseconds that listen waits for the permission answer; atomic because it is read without a
// lock.
std::atomic<int64_t> permission_wait{PERMISSION_WAIT_MS};

// Handles each call of the recognizer's handler. A partial result is posted and the run goes on; a
// final one also ends it, unless continuous is set. An error without a result ends it with the
// error text, and a call with neither is ignored.
void on_recognition_result(const std::shared_ptr<RecognitionState>& s, id result, id error) {
    std::unique_lock<std::mutex> g(s->lock);
    if (s->finished) return;
    std::optional<Callback> end;
    DList end_args;
    if (result) {
        std::string text = string(send(send(result, "bestTranscription"), "formattedString"));
        bool final = send<BOOL>(result, "isFinal") != rt::NO;
        post_callback(s->on_result, {DVal(text), DVal(final)});
        if (!final || s->continuous) return;
    } else if (!error) {
        return;
    } else {
        end_args.push_back(DVal(error_text(error)));
    }
    s->finished = true;
    end.swap(s->on_end);
    // The state is already marked finished and on_end taken out, so the rest needs no lock.
    g.unlock();
    post_opt(end, std::move(end_args));
    // The stop is posted rather than called here, so the run is not torn down from inside its own
    // handler.
    post_native(s->on_result, [receiver = s->on_result] {
        if (receiver.accepting()) stop_listening();
    });
}

}  // namespace

// ---- synthesis ----

std::optional<std::string> engine() {
    if (fcls("AVFAudio", "AVSpeechSynthesizer") || fcls("AVFoundation", "AVSpeechSynthesizer"))
        return std::string("AVSpeechSynthesizer");
    return std::nullopt;
}

id synthesizer() {
    Class delegate_class = speech_delegate_class();
    if (!engine()) return nullptr;
    // Held through creation, so two threads asking at the same time get the same synthesizer.
    std::lock_guard<std::mutex> g(synth().lock);
    if (!synth().synthesizer) {
        id s = alloc_init(cls("AVSpeechSynthesizer"));
        id d = alloc_init(delegate_class);
        send<void>(s, "setDelegate:", d);  // a weak reference: the delegate is kept beside it
        synth().synthesizer = s;
        synth().delegate = d;
    }
    return synth().synthesizer;
}

// Maps the normal rate 1.0 to 0.5 and 2.0 to 1.0; faster rates stay at 1.0 and negative ones at 0.
float utterance_rate(double rate) { return static_cast<float>(std::clamp(rate * 0.5, 0.0, 1.0)); }

// The rate as the say command takes it: 1.0 gives 175, and 1.5 gives 262.5, rounded to 263. NaN
// gives 0.
int64_t words_per_minute(double rate) {
    double v = std::round(rate * 175);
    if (std::isnan(v)) return 0;
    // Converting a double outside the integer's range is undefined, so such values are pinned
    // first. The constant rounds up to 2 to the 63rd, the first value that does not fit.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Tries the wanted voice as an identifier, then as a name in any letter case, then falls back to
// the language. Null means no choice, and callers then leave the voice unset.
id pick_voice(const SayOptions& o) {
    Class v = cls("AVSpeechSynthesisVoice");
    if (!v) return nullptr;
    if (o.voice) {
        if (id found = send(v, "voiceWithIdentifier:", nsstring(*o.voice))) return found;
        for (id voice : array_items(send(v, "speechVoices")))
            if (same_folded(string(send(voice, "name")), *o.voice)) return voice;
    }
    if (o.lang) return send(v, "voiceWithLanguage:", nsstring(*o.lang));
    return nullptr;
}

// Returns nothing on success and a message on failure. With a file it runs the say command and
// posts done once that has succeeded; otherwise it queues the speech and returns, and
// utterance_ended posts done later.
Status say(std::string_view text, const SayOptions& o, std::optional<Callback> done) {
    if (!engine()) return "AVSpeechSynthesizer is unavailable";
    if (o.file) {
        if (auto refused = sandbox::check_access(*o.file, sandbox::Access::Write)) return refused;
        std::vector<std::string> argv = {"say"};
        {
            // The pool ends before the command runs, so the voice objects are not kept for its
            // duration; the name has been copied into argv by then.
            Pool pool;
            if (id voice = pick_voice(o)) argv.insert(argv.end(), {"-v", string(send(voice, "name"))});
        }
        // The "--" ends the options, so text such as "-5 degrees" is spoken and not parsed as a
        // flag.
        argv.insert(argv.end(), {"-r", std::to_string(words_per_minute(o.rate)), "--file-format=WAVE",
                                 "--data-format=LEI16@22050", "-o", *o.file, "--", std::string(text)});
        CommandResult res = run_command(argv);
        // Two failures are told apart: the command could not be started, or it ran and reported an
        // error on its error output.
        if (!res.started) return "say: " + res.error;
        if (!res.ok()) return "say: " + trimmed_text(res.err);
        post_opt(done, {});
        return std::nullopt;
    }
    Pool pool;
    id s = synthesizer();
    id utterance = send(send(cls("AVSpeechUtterance"), "alloc"), "initWithString:", nsstring(text));
    send<void>(utterance, "setRate:", utterance_rate(o.rate));
    // Pitch is held to 0.5 through 2.0, so 3.0 becomes 2.0.
    send<void>(utterance, "setPitchMultiplier:", static_cast<float>(std::clamp(o.pitch, 0.5, 2.0)));
    send<void>(utterance, "setVolume:", static_cast<float>(o.volume));
    if (id voice = pick_voice(o)) send<void>(utterance, "setVoice:", voice);
    {
        std::lock_guard<std::mutex> g(synth().lock);
        // Entered before speaking starts, so an utterance that ends at once still finds its
        // callback. Assigning replaces an old entry if the address has been used before.
        synth().pending.insert_or_assign(utterance, std::move(done));
    }
    send<void>(s, "speakUtterance:", utterance);
    // Gives back the reference from alloc.
    release(utterance);
    return std::nullopt;
}

void stop() {
    id s;
    {
        std::lock_guard<std::mutex> g(synth().lock);
        // Only the pointer is read under the lock. Stopping can bring on utterance_ended, which
        // would block if the lock were still held.
        s = synth().synthesizer;
    }
    if (s) send<BOOL>(s, "stopSpeakingAtBoundary:", 0L);
}

bool is_speaking() {
    id s;
    {
        std::lock_guard<std::mutex> g(synth().lock);
        s = synth().synthesizer;
    }
    return s && send<BOOL>(s, "isSpeaking") != rt::NO;
}

std::vector<Voice> voices() {
    std::vector<Voice> out;
    if (!engine()) return out;
    Pool pool;
    for (id v : array_items(send(cls("AVSpeechSynthesisVoice"), "speechVoices")))
        out.push_back({string(send(v, "identifier")), string(send(v, "name")), string(send(v, "language"))});
    return out;
}

void utterance_ended(id, SEL, id, id utterance) {
    std::optional<Callback> done;
    {
        std::lock_guard<std::mutex> g(synth().lock);
        auto it = synth().pending.find(utterance);
        // Nothing is posted for an utterance that is unknown, already ended or cleared by
        // reset_for_tests.
        if (it == synth().pending.end()) return;
        done = std::move(it->second);
        // Erased in the same locked step that takes the callback, so a second end event cannot
        // post it again.
        synth().pending.erase(it);
    }
    post_opt(done, {});
}

size_t pending_utterances() {
    std::lock_guard<std::mutex> g(synth().lock);
    return synth().pending.size();
}

bool synthesizer_exists() {
    std::lock_guard<std::mutex> g(synth().lock);
    return synth().synthesizer != nullptr;
}

// ---- recognition ----

std::string authorization() {
    Class c = fcls("Speech", "SFSpeechRecognizer");
    if (!c) return "unsupported";
    long s = send<long>(c, "authorizationStatus");
    // Any status other than 0 and 3 reads as denied.
    return s == 0 ? "prompt" : s == 3 ? "granted" : "denied";
}

bool recognizer_available() {
    Class c = fcls("Speech", "SFSpeechRecognizer");
    if (!c) return false;
    id r = alloc_init(c);
    if (!r) return false;
    bool yes = send<BOOL>(r, "isAvailable") != rt::NO;
    release(r);
    return yes;
}

// Passes true for status 3 alone. Without the Speech framework the answer is given before this
// returns; otherwise it comes when the system calls the block.
void request_authorization(std::function<void(bool)> answer) {
    Class c = fcls("Speech", "SFSpeechRecognizer");
    if (!c) {
        answer(false);
        return;
    }
    NativeBlock block(make_block<void(long)>([answer = std::move(answer)](long status) { answer(status == 3); }));
    send<void>(c, "requestAuthorization:", block.get());
}

// Checks permission and file access, ends any earlier run, then builds the recognizer, its audio
// source and the task. Returns nothing once the task is started and a message otherwise; results
// arrive later through on_recognition_result.
Status listen(Callback on_result, std::string_view locale, std::optional<std::string> file, bool continuous,
              std::optional<Callback> on_end) {
    Class recognizer_class = fcls("Speech", "SFSpeechRecognizer");
    if (!recognizer_class) return "speech recognition is unavailable (Speech.framework)";
    if (authorization() == "prompt") {
        SharedAnswer slot = answer_slot();
        request_authorization(answer_to(slot));
        wait_until(permission_wait.load(), [&] { return slot->answered(); });
        (void)take_answer(*slot);
    }
    if (authorization() != "granted") return "Permission denied: speech";
    if (file)
        if (auto refused = sandbox::check_access(*file, sandbox::Access::Read)) return refused;
    // Comes after the permission and file checks, so a call refused by them leaves the current run
    // going. A failure further down leaves nothing listening.
    stop_listening();
    Pool pool;
    id loc = send(cls("NSLocale"), "localeWithLocaleIdentifier:", nsstring(locale));
    id recognizer = send(send(recognizer_class, "alloc"), "initWithLocale:", loc);
    if (!recognizer || !send<BOOL>(recognizer, "isAvailable")) {
        release(recognizer);
        return "speech recognition is not available for " + std::string(locale);
    }
    Run run;
    if (!file) {
        (void)framework("AVFAudio");
        run.request = alloc_init(cls("SFSpeechAudioBufferRecognitionRequest"));
        run.engine = alloc_init(cls("AVAudioEngine"));
        id input = send(run.engine, "inputNode");
        id format = send(input, "outputFormatForBus:", 0UL);
        // The tap holds a plain pointer to the request, so the request must outlive the tap;
        // stop_listening removes the tap before releasing it.
        id request = run.request;
        NativeBlock tap(make_block<void(id, id)>([request](id buffer, id) {
            send<void>(request, "appendAudioPCMBuffer:", buffer);
        }));
        // Installed before the engine starts, so the first buffers already reach the request.
        send<void>(input, "installTapOnBus:bufferSize:format:block:", 0UL, 1024U, format, tap.get());
        send<void>(run.engine, "prepare");
        id error = nullptr;
        if (!send<BOOL>(run.engine, "startAndReturnError:", &error)) {
            // The run is not stored yet, so stop_listening could not clean it up; everything made
            // so far is undone here.
            send<void>(input, "removeTapOnBus:", 0UL);
            release(run.engine);
            release(run.request);
            release(recognizer);
            return "cannot start the microphone: " + error_text(error);
        }
    } else {
        run.request = send(send(cls("SFSpeechURLRecognitionRequest"), "alloc"), "initWithURL:", file_url(*file));
    }
    send<void>(run.request, "setShouldReportPartialResults:", rt::YES);
    // Where the recognizer can work on the device it is required to, which keeps the audio from
    // being sent to a server.
    if (send<BOOL>(recognizer, "supportsOnDeviceRecognition"))
        send<void>(run.request, "setRequiresOnDeviceRecognition:", rt::YES);
    // Shared with the handler block, so it outlives this call for as long as the block does.
    auto state = std::make_shared<RecognitionState>();
    state->on_result = on_result;
    state->on_end = std::move(on_end);
    state->continuous = continuous;
    NativeBlock handler(
        make_block<void(id, id)>([state](id result, id error) { on_recognition_result(state, result, error); }));
    // The method returns a task the caller does not own, so it is retained to last until
    // stop_listening.
    run.task = retain(send(recognizer, "recognitionTaskWithRequest:resultHandler:", run.request, handler.get()));
    run.recognizer = recognizer;
    std::lock_guard<std::mutex> g(listening_state().lock);
    listening_state().run = run;
    return std::nullopt;
}

void stop_listening() {
    std::optional<Run> run;
    {
        std::lock_guard<std::mutex> g(listening_state().lock);
        // Taking the run out under the lock lets one caller tear it down; a second one finds
        // nothing and returns.
        run.swap(listening_state().run);
    }
    if (!run) return;
    Pool pool;
    if (run->engine) {
        // The audio is shut off before the request is told that no more will come, and finish then
        // lets the task complete with what it has. A file run has no engine and needs only finish.
        send<void>(run->engine, "stop");
        send<void>(send(run->engine, "inputNode"), "removeTapOnBus:", 0UL);
        send<void>(run->request, "endAudio");
    }
    send<void>(run->task, "finish");
    release(run->task);
    release(run->recognizer);
    release(run->engine);
    release(run->request);
}

bool listening() {
    std::lock_guard<std::mutex> g(listening_state().lock);
    // Stays true after a final result until the posted stop_listening has run.
    return listening_state().run.has_value();
}

void set_permission_wait_ms(int64_t ms) { permission_wait.store(ms); }

void reset_for_tests() {
    stop_listening();
    id s, d;
    {
        std::lock_guard<std::mutex> g(synth().lock);
        s = synth().synthesizer;
        d = synth().delegate;
        synth().synthesizer = synth().delegate = nullptr;
        // Callbacks still waiting are dropped without being posted.
        synth().pending.clear();
    }
    // The synthesizer goes before its delegate, to which it holds only a weak reference.
    release(s);
    release(d);
    permission_wait.store(PERMISSION_WAIT_MS);
}

}  // namespace tavun::device::apple::sapi
