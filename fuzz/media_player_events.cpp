// Page messages to a media player, as its page posts them (JSON text):
// whatever a page sends, the player's handler never crashes, keeps its
// state a known word, and never takes a message that names another widget's
// player from this widget's page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builtins/json/json.h"
#include "common.h"
#include "ui/media_player/media_player.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace mp = tavun::ui::media_player;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    builtins::DecodeOptions o;
    o.assoc = true;
    Pval v = builtins::json_decode_value(in, o);
    // Player 1 is the widget's own; player 2 another widget's.
    mp::create(1, true, value::absent());
    mp::create(2, false, value::absent());
    const bool taken = mp::on_bridge_message(true, 1, v);
    std::string state2;
    mp::with_record(2, [&](mp::Player& p) { state2 = p.state; });
    fuzz::check(state2 == "idle");
    if (taken && type_code(v) == TAVUN_T_ARRAY && value::array_block(v)->key_exists(value::from_str("player")) &&
        !value::array_block(v)->key_exists(value::from_str("__tavun_media_ready"))) {
        fuzz::check(value::to_int(value::array_block(v)->get(value::from_str("player"))) == 1);
    }
    static const char* const STATES[] = {"idle", "pause", "ended", "error", "playing", "waiting"};
    std::string state1;
    mp::with_record(1, [&](mp::Player& p) { state1 = p.state; });
    bool known = false;
    for (const char* s : STATES) known = known || state1 == s;
    fuzz::check(known);
    (void)mp::on_bridge_message(false, 1, v);
    mp::remove(1);
    mp::remove(2);
    return 0;
}
