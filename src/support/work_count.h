// support/work_count: counts of work for cost tests that count rather than
// time. Each parser, search, layout or drawing step whose cost must stay
// linear in its input (or bounded by what it shows) adds what it visited,
// compared or copied to its row, and a test bounds the count around a call
// or compares it for two sizes of the input: a measure of cost that does
// not depend on the machine. A call keeps its tally in a local and adds it
// once where it can, so hot loops stay plain. The rows belong to the thread
// doing the work: a test's work runs on its thread, and work other threads
// of the process do at the same time never mixes in.
#pragma once

#include <cstdint>

namespace tavun::support::work {

enum Kind : unsigned {
    DBUS_VALUES,        // D-Bus values read (containers and their elements)
    MP4_SAMPLES,        // samples a file's tables and fragments made
    MP4_SAMPLE_COPIES,  // samples moved when a track's list grew
    MP4_LOOKUPS,        // entries compared to find a fragment's track and defaults
    MP4_EDIT_STEPS,     // samples and edit entries an MP4 video source walks to time its samples
    SDP_PROBES,         // entries compared to find a candidate or a payload type
    MULTIPART_BYTES,    // bytes compared by the multipart delimiter search
    LAYOUT_CHILDREN,    // child entries visited by the row and column layout
    PRINT_PAGES,        // page rasters drawn for printing
    GLYPH_PIXELS,       // glyph pixels GdImage::draw_text visits
    XML_NAME_PROBES,    // names the XML parser's tables compare
    TREE_CHILD_ENTRIES, // child-list entries a widget's add_child looks at
    MARKDOWN_CHARS,     // characters the markdown inline parser examines
    MARKDOWN_STEPS,     // steps the markdown layout takes
    MIXER_SAMPLES,      // samples the sound mixer adds
    WEBVIEW_MENUS_SHOWN,      // page context menus a web view let the engine show
    WEBVIEW_MENUS_SUPPRESSED, // page context menus a web view without them kept from showing
    WEBVIEW_STOPPED_ANSWERS_DROPPED, // proxy answers not sent because their scheme request had stopped
    ROOT_PUBLICATIONS,  // root sets a thread publishes (each park of its mutator)
    STRING_HEADERS,     // string headers appending made (each a collector block)
    TIMER_CALLS,        // UI timer callbacks run (each wake-up of a timer)
    ARRAY_INDEX_PROBES, // slots an array's key index reads past the home slot of a key
    DB_CELLS_DECODED,   // cells the database drivers decode from held or streamed rows
    HTTP_SOCKET_WRITES, // send and sendfile calls a connection handler makes on a plain socket
    DB_ROW_LAYOUTS,     // row layouts (keys and entry places) a PDO statement made for its fetched rows
    ARRAY_STORAGE_REUSES, // small array storage blocks taken again from those the thread kept, not from malloc
    GC_BLOCKS_MEASURED, // blocks whose external bytes a heap total read
    DB_BINDING_PROBES,  // entries the database layers compare to find a bound parameter or a parameter name
    DB_GROUP_PROBES,    // group keys PDO's fetchAll compares to find a row's group
    HTTP2_STREAM_PROBES, // stream records Http2Connection compares to find a frame's stream
    X11_PUTS,           // images the X11 presenter puts to its windows
    X11_PUT_PIXELS,     // pixels those images carry
    X11_EXPOSURES,      // Expose events of its windows the X11 presenter handled
    XPATH_STRING_BYTES, // bytes of string-values the XPath evaluator builds or hashes
    AUDIO_TRACK_STEPS,  // sample-table entries an MP4 sound track's decoding walks, search probes included
    KINDS
};

inline thread_local uint64_t counts[KINDS];

inline void add(Kind k, uint64_t n = 1) { counts[k] += n; }

inline uint64_t read(Kind k) { return counts[k]; }

// The work of one kind that `f` did on this thread.
template <class F>
uint64_t of(Kind k, F&& f) {
    const uint64_t before = read(k);
    f();
    return read(k) - before;
}

// Key equality for a hashed set or map that counts each comparison of two
// keys in row `k`: the probes its lookups make.
template <class Key, Kind k>
struct CountingEqual {
    bool operator()(const Key& a, const Key& b) const {
        add(k);
        return a == b;
    }
};

}  // namespace tavun::support::work
