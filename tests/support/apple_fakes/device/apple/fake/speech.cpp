// Fake speech: AVFoundation's synthesizer, utterances and voices; the
// Speech framework's recognizer, requests and tasks; AVFAudio's audio engine
// with its input node's tap; NSLocale. See device_fakes.h for the script.
#include <cstdio>
#include <deque>
#include <string>

#include "device/apple/bridge.h"
#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Also the state of FakeRecognitionResult, where name holds the recognized text and identifier is
// "final" or "partial".
struct VoiceState : State {
    std::string identifier, name, language;
};
struct Utterance : State {
    std::string text;
};
struct Synthesizer : State {
    // Points back to the object that owns this state, so the destructor can tell whether it is the
    // current synthesizer.
    id self = nullptr;
    id delegate = nullptr;
    ~Synthesizer() override;
};
// Serves two classes: the engine uses node for its input node, and the input node uses block for
// its tap. The field not in use stays null.
struct Holder : State {
    id node = nullptr;
    void* block = nullptr;
    ~Holder() override {
        rt::objc_release(node);
        if (block) rt::Block_release(block);
    }
};

// The synthesizer initialized last, not retained; its state's destructor clears it. speech_end
// reports through this one.
id the_synthesizer = nullptr;
std::deque<id> spoken;           // retained utterances not yet reported
void* result_handler = nullptr;  // the latest task's handler (a copy)
// The input node whose tap was installed last, not retained; tap_buffer delivers to it.
id the_tap_node = nullptr;

// Short form for the log: 0.5 gives "0.5" and 1.0 gives "1".
std::string num(double d) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", d);
    return b;
}

// Each row of "av.voices" is identifier, name and language, and needs both separators. In
// "a1|Anna|de-DE" a is 2 and b is 7, so the name is the 4 characters from 3 and the language
// starts at 8. New objects are made each time, so compare voices by identifier and not by pointer.
std::vector<id> voice_objects() {
    std::vector<id> out;
    for (const std::string& row : list("av.voices")) {
        auto* v = new VoiceState;
        size_t a = row.find('|'), b = row.find('|', a + 1);
        v->identifier = row.substr(0, a);
        v->name = row.substr(a + 1, b - a - 1);
        v->language = row.substr(b + 1);
        out.push_back(rt::objc_autorelease(make("AVSpeechSynthesisVoice", v)));
    }
    return out;
}
id voices_all(id, SEL) { return ns_array(voice_objects()); }
// The first match in list order, or nil if the script has no such voice.
id voice_by_id(id, SEL, id ident) {
    record("voiceWithIdentifier: " + string_of(ident));
    for (id v : voice_objects())
        if (state<VoiceState>(v)->identifier == string_of(ident)) return v;
    return nullptr;
}
// Compares the whole text: asking for "en" does not find a voice listed as "en-US".
id voice_by_lang(id, SEL, id lang) {
    record("voiceWithLanguage: " + string_of(lang));
    for (id v : voice_objects())
        if (state<VoiceState>(v)->language == string_of(lang)) return v;
    return nullptr;
}
id voice_identifier(id self, SEL) { return ns_string(state<VoiceState>(self)->identifier); }
id voice_name(id self, SEL) { return ns_string(state<VoiceState>(self)->name); }
id voice_language(id self, SEL) { return ns_string(state<VoiceState>(self)->language); }

// A synthesizer let go of takes its unreported utterances with it.
Synthesizer::~Synthesizer() {
    // A synthesizer already replaced by a newer one must not empty the queue, which now belongs to
    // the newer one.
    if (the_synthesizer != self) return;
    the_synthesizer = nullptr;
    for (id u : spoken) rt::objc_release(u);
    spoken.clear();
}

// The newest synthesizer takes over as the one speech_end reports for. Utterances still queued
// stay in the queue.
id synth_init(id self, SEL) {
    auto* st = new Synthesizer;
    st->self = self;
    attach(self, st);
    the_synthesizer = self;
    record("AVSpeechSynthesizer init");
    return self;
}
void synth_delegate(id self, SEL, id d) { state<Synthesizer>(self)->delegate = d; }
// Nothing ends by itself: the utterance waits, retained, until a test calls speech_end or the
// synthesizer goes.
void synth_speak(id, SEL, id utterance) {
    record("speakUtterance: " + state<Utterance>(utterance)->text);
    spoken.push_back(rt::objc_retain(utterance));
}
// Only logs the call. The queue is kept, so isSpeaking still says YES until the test reports the
// end with speech_end(true).
BOOL synth_stop(id, SEL, long boundary) {
    record("stopSpeakingAtBoundary: " + std::to_string(boundary));
    return rt::YES;
}
BOOL synth_speaking(id, SEL) { return spoken.empty() ? rt::NO : rt::YES; }
id utterance_init(id self, SEL, id text) {
    auto* u = new Utterance;
    u->text = string_of(text);
    attach(self, u);
    return self;
}
// Shared by the setters for rate, pitch and volume; the selector in the log tells them apart, as
// in "setRate: 0.5".
void utterance_float(id, SEL cmd, float v) { record(std::string(rt::sel_getName(cmd)) + " " + num(v)); }
// The voice must be one of the objects voice_objects makes, as its state is read without a check
// for nil.
void utterance_voice(id, SEL, id v) { record("setVoice: " + state<VoiceState>(v)->identifier); }

// ---- recognition ----
long sf_status(id, SEL) { return static_cast<long>(number("sf.status")); }
// The answer is read and stored as the new status at once, so authorizationStatus already shows it
// before the block has been called.
void sf_request(id, SEL, void* block) {
    record("SFSpeechRecognizer requestAuthorization:");
    long answer = static_cast<long>(number("sf.grant"));
    set("sf.status", answer);
    void* copy = rt::Block_copy(block);
    struct Ctx {
        void* block;
        long status;
    };
    // A lambda without captures, because later takes a plain function pointer; the block and the
    // status travel in Ctx, which the lambda deletes.
    later([](void* p) {
        auto* c = static_cast<Ctx*>(p);
        call_block(c->block, c->status);
        rt::Block_release(c->block);
        delete c;
    }, new Ctx{copy, answer});
}
// The locale is read as a string, which is what locale_with makes of it. For an unsupported one,
// init gives up the reference from alloc before returning nil, otherwise the object would leak.
id recognizer_init_locale(id self, SEL, id locale) {
    std::string l = string_of(locale);
    record("SFSpeechRecognizer initWithLocale: " + l);
    for (const std::string& u : list("sf.unsupported"))
        if (u == l) {
            rt::objc_release(self);
            return nullptr;
        }
    return self;
}
BOOL recognizer_available(id, SEL) { return number("sf.unavailable") ? rt::NO : rt::YES; }
BOOL recognizer_ondevice(id, SEL) { return number("sf.ondevice") ? rt::YES : rt::NO; }
id recognizer_task(id, SEL, id request, void* handler) {
    // The class name shows whether the request was for a live buffer or for a file.
    record(std::string("recognitionTaskWithRequest: ") + rt::class_getName(rt::object_getClass(request)));
    // Only one handler is kept, so starting a new task cuts the previous one off from later
    // results.
    if (result_handler) rt::Block_release(result_handler);
    result_handler = rt::Block_copy(handler);
    return rt::objc_autorelease(make("FakeRecognitionTask", nullptr));
}
void task_finish(id, SEL) { record("task finish"); }
void request_note(id, SEL cmd) { record(std::string("request ") + rt::sel_getName(cmd)); }
// The log line carries selector and value, for example "request setRequiresOnDeviceRecognition:
// YES".
void request_flag(id, SEL cmd, BOOL b) { record(std::string("request ") + rt::sel_getName(cmd) + (b ? " YES" : " NO")); }
void request_append(id, SEL, id) { record("request appendAudioPCMBuffer:"); }
id url_request_init(id self, SEL, id url) {
    record("SFSpeechURLRecognitionRequest initWithURL: " + string_of(send<id>(url, "path")));
    return self;
}
// A locale is simply its identifier string here, enough for recognizer_init_locale to read it
// back.
id locale_with(id, SEL, id ident) { return ns_string(string_of(ident)); }
// A result is its own transcription, so asking for bestTranscription and then formattedString ends
// in result_text on the same object.
id result_transcription(id self, SEL) { return self; }
id result_text(id self, SEL) { return ns_string(state<VoiceState>(self)->name); }
BOOL result_final(id self, SEL) { return state<VoiceState>(self)->identifier == "final" ? rt::YES : rt::NO; }

// ---- audio engine ----
id engine_init(id self, SEL) {
    auto* h = new Holder;
    h->node = make("FakeInputNode", new Holder);
    attach(self, h);
    return self;
}
id engine_input(id self, SEL) { return state<Holder>(self)->node; }
void engine_note(id, SEL cmd) { record(std::string("engine ") + rt::sel_getName(cmd)); }
BOOL engine_start(id, SEL, id* error) {
    record("engine startAndReturnError:");
    // The error is set only on this path, and only if the caller passed a place for it; on success
    // the caller's variable is left as it was.
    if (number("ae.fail")) {
        if (error) *error = coded_error(-10851, "The input device is not available");
        return rt::NO;
    }
    return rt::YES;
}
// The format is a plain string: node_tap only logs whether it got one.
id node_format(id, SEL, unsigned long bus) {
    record("input outputFormatForBus: " + std::to_string(bus));
    return ns_string("format");
}
// A second tap replaces the first: the old block is released before the new one is copied. The
// copy is needed because the block is called long after this method has returned.
void node_tap(id self, SEL, unsigned long bus, uint32_t size, id format, void* block) {
    record("input installTapOnBus: " + std::to_string(bus) + " bufferSize: " + std::to_string(size) +
           (format ? " format" : " nil"));
    auto* h = state<Holder>(self);
    if (h->block) rt::Block_release(h->block);
    h->block = rt::Block_copy(block);
    the_tap_node = self;
}
// The bus is only logged. Removing a tap that is not there is harmless, and the_tap_node is
// cleared only if it is this node, so another node's tap keeps working.
void node_remove(id self, SEL, unsigned long bus) {
    record("input removeTapOnBus: " + std::to_string(bus));
    auto* h = state<Holder>(self);
    if (h->block) rt::Block_release(h->block);
    h->block = nullptr;
    if (the_tap_node == self) the_tap_node = nullptr;
}

// Without a task there is no handler and the result is dropped. The handler is copied again so
// that a new task, which releases result_handler, cannot free it while this call is queued. Result
// and error are retained because the caller's pool may be drained before the queue runs; the
// queued work releases them after the call.
void deliver_result(id result, id error) {
    if (!result_handler) return;
    void* copy = rt::Block_copy(result_handler);
    if (result) rt::objc_retain(result);
    if (error) rt::objc_retain(error);
    struct Ctx {
        void* block;
        id result, error;
    };
    later([](void* p) {
        auto* c = static_cast<Ctx*>(p);
        call_block(c->block, c->result, c->error);
        rt::objc_release(c->result);
        rt::objc_release(c->error);
        rt::Block_release(c->block);
        delete c;
    }, new Ctx{copy, result, error});
}

}  // namespace

// Ends the oldest utterance, calling the delegate directly on the test's thread. Returns false if
// nothing is queued or no synthesizer is left.
bool speech_end(bool cancelled) {
    if (spoken.empty() || !the_synthesizer) return false;
    id u = spoken.front();
    // Taken off before the delegate is told, so that a delegate asking isSpeaking sees the state
    // without this utterance and may queue a new one. The reference from synth_speak is released
    // only after the message.
    spoken.pop_front();
    id d = state<Synthesizer>(the_synthesizer)->delegate;
    send<void>(d, cancelled ? "speechSynthesizer:didCancelSpeechUtterance:" : "speechSynthesizer:didFinishSpeechUtterance:",
               the_synthesizer, u);
    rt::objc_release(u);
    return true;
}

// A partial result leaves the handler in place, and so does a final one; a test can send several
// in a row for one task.
void recognition_result(const std::string& text, bool final) {
    auto* r = new VoiceState;
    r->name = text;
    r->identifier = final ? "final" : "partial";
    id result = rt::objc_autorelease(make("FakeRecognitionResult", r));
    deliver_result(result, nullptr);
}

// The handler gets a nil result with the error, so it has to check for the error before reading a
// text.
void recognition_error(const std::string& text) { deliver_result(nullptr, coded_error(1110, text)); }

// Calls the tap on the calling thread, with a string as the buffer and nil for the time. Returns
// false if no tap is installed.
bool tap_buffer() {
    if (!the_tap_node) return false;
    call_block(state<Holder>(the_tap_node)->block, ns_string("buffer"), static_cast<id>(nullptr));
    return true;
}

void install_speech_synthesis(Symbols& s) {
    make_class(s, "AVSpeechSynthesisVoice", "NSObject",
               {method("identifier", voice_identifier, "@@:"), method("name", voice_name, "@@:"),
                method("language", voice_language, "@@:")},
               {method("speechVoices", voices_all, "@@:"), method("voiceWithIdentifier:", voice_by_id, "@@:@"),
                method("voiceWithLanguage:", voice_by_lang, "@@:@")});
    make_class(s, "AVSpeechSynthesizer", "NSObject",
               {method("init", synth_init, "@@:"), method("setDelegate:", synth_delegate, "v@:@"),
                method("speakUtterance:", synth_speak, "v@:@"), method("stopSpeakingAtBoundary:", synth_stop, "c@:q"),
                method("isSpeaking", synth_speaking, "c@:")});
    make_class(s, "AVSpeechUtterance", "NSObject",
               {method("initWithString:", utterance_init, "@@:@"), method("setRate:", utterance_float, "v@:f"),
                method("setPitchMultiplier:", utterance_float, "v@:f"), method("setVolume:", utterance_float, "v@:f"),
                method("setVoice:", utterance_voice, "v@:@")});
}

void install_speech(Symbols& s) {
    make_class(s, "SFSpeechRecognizer", "NSObject",
               {method("initWithLocale:", recognizer_init_locale, "@@:@"), method("isAvailable", recognizer_available, "c@:"),
                method("supportsOnDeviceRecognition", recognizer_ondevice, "c@:"),
                method("recognitionTaskWithRequest:resultHandler:", recognizer_task, "@@:@@?")},
               {method("authorizationStatus", sf_status, "q@:"), method("requestAuthorization:", sf_request, "v@:@?")});
    // Not a platform name: recognizer_task makes its return value from this class, so it must be
    // registered along with the recognizer.
    make_class(s, "FakeRecognitionTask", "NSObject", {method("finish", task_finish, "v@:")});
    make_class(s, "SFSpeechAudioBufferRecognitionRequest", "NSObject",
               {method("setShouldReportPartialResults:", request_flag, "v@:c"),
                method("setRequiresOnDeviceRecognition:", request_flag, "v@:c"),
                method("appendAudioPCMBuffer:", request_append, "v@:@"), method("endAudio", request_note, "v@:")});
    make_class(s, "SFSpeechURLRecognitionRequest", "NSObject",
               {method("initWithURL:", url_request_init, "@@:@"),
                method("setShouldReportPartialResults:", request_flag, "v@:c"),
                method("setRequiresOnDeviceRecognition:", request_flag, "v@:c")});
    // Answers both as result and as transcription, which is why formattedString is on the same
    // class.
    make_class(s, "FakeRecognitionResult", "NSObject",
               {method("bestTranscription", result_transcription, "@@:"), method("formattedString", result_text, "@@:"),
                method("isFinal", result_final, "c@:")});
    // Another framework may have built the class already, and make_class ends in fatal for a name
    // that exists.
    if (!rt::objc_getClass("NSLocale"))
        make_class(s, "NSLocale", "NSObject", {}, {method("localeWithLocaleIdentifier:", locale_with, "@@:@")});
}

void install_avfaudio(Symbols& s) {
    make_class(s, "AVAudioEngine", "NSObject",
               {method("init", engine_init, "@@:"), method("inputNode", engine_input, "@@:"),
                method("prepare", engine_note, "v@:"), method("stop", engine_note, "v@:"),
                method("startAndReturnError:", engine_start, "c@:^@")});
    // engine_init makes its node by this name, so the class has to be there before the first
    // engine is initialized.
    make_class(s, "FakeInputNode", "NSObject",
               {method("outputFormatForBus:", node_format, "@@:Q"),
                method("installTapOnBus:bufferSize:format:block:", node_tap, "v@:QI@@?"),
                method("removeTapOnBus:", node_remove, "v@:Q")});
}

}  // namespace tavun::device::apple::fake
