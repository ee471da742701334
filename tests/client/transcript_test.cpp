// The conversation transcript in both looks: its order, the image and
// delivery callbacks, the body rules and the rebuild on every render.
#include "views_fixture.h"

using namespace views_test;

namespace {

// The image callback, note_image, adds an image to the bubble at once, so images appear in the
// outlines at the place where the render made the call. It also keeps the bubble in kept_widget().
void render(Pval list, const char* messages, bool phone) {
    ui::messages_render(list, J(messages), B(phone), cb_of("views_test_image", "image"),
                        cb("delivery"));
}

TEST_F(Views, TranscriptEmptyShowsTheHint) {
    for (bool phone : {false, true}) {
        render(pane(), "[]", phone);
        // The second pass renders into the same pane, so a single hint line here means that the
        // first pass's hint was removed.
        EXPECT_EQ(outline("pane", {"id", "text", "color"}),
                  std::string("Column id=pane\n  Text text=\"从一句需求开始，例如：做一个记账本。\" color=") +
                      (phone ? "#657086" : "#5F6D83") + "\n");
    }
    // Not an array: no bubbles and no hint.
    ui::messages_render(pane(), S("oops"), B(false), cb("image"), cb("delivery"));
    EXPECT_EQ(outline("pane"), "Column id=pane\n");
    EXPECT_TRUE(log().empty());
}

TEST_F(Views, TranscriptDesktopOrderAndCallbacks) {
    // Each message exercises a body rule. Null text falls back to the reply, and the question is
    // used where neither text nor reply is given. Empty text adds no line, yet "0" is shown, as is
    // the number 5. The role is matched by exact case, so "User" gets the assistant's name and
    // white background.
    render(pane(),
           R"([{"role":"user","content":{"text":"做一个记账本","attachment_ids":["img1a","img2b"]}},
               {"role":"assistant","content":{"text":"","attachment_ids":["img3c"]}},
               {"role":"assistant","content":{"text":null,"reply":"好的"}},
               {"role":"assistant","content":{"question":"要几个分类？","type":"delivered"}},
               {"role":"User","content":{"text":"0"}},
               {"role":"user","content":{"text":5}}])",
           false);
    // Each caption is directly followed by its image because the callback runs between the
    // captions, not after the bubble is complete.
    EXPECT_EQ(outline("pane", {"id", "text", "background", "radius", "spacing", "padding", "width", "height"}),
              "Column id=pane spacing=8\n"
              "  Column background=#EEF1FF radius=10 spacing=6 padding=12\n"
              "    Text text=\"你\"\n"
              "    Text text=\"做一个记账本\"\n"
              "    Text text=\"图片附件\"\n"
              "    Image width=128 height=96\n"
              "    Text text=\"图片附件\"\n"
              "    Image width=128 height=96\n"
              "  Column background=#FFFFFF radius=10 spacing=6 padding=12\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"图片附件\"\n"
              "    Image width=128 height=96\n"
              "  Column background=#FFFFFF radius=10 spacing=6 padding=12\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"好的\"\n"
              "  Column background=#FFFFFF radius=10 spacing=6 padding=12\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"要几个分类？\"\n"
              "  Column background=#FFFFFF radius=10 spacing=6 padding=12\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"0\"\n"
              "  Column background=#EEF1FF radius=10 spacing=6 padding=12\n"
              "    Text text=\"你\"\n"
              "    Text text=\"5\"\n");
    // Once per attachment, in order, while render runs.
    EXPECT_EQ(log(), (std::vector<std::string>{"image \"img1a\"", "image \"img2b\"", "image \"img3c\""}));
    // No delivery button on the desktop.
    EXPECT_EQ(client().tree().find("查看交付物"), std::string::npos);
}

TEST_F(Views, TranscriptPhoneLook) {
    render(pane(),
           R"([{"role":"user","content":{"text":"你好"}},
               {"role":"assistant","content":{"text":"完成了","type":"delivered","attachment_ids":["img9"]}},
               {"role":"assistant","content":{"text":"还在做"}}])",
           true);
    // On the phone the user's bubble has no name and sits in a Row after a Container of width 35
    // with flex 0, which keeps it off the left edge. The assistant's bubble has no image caption,
    // and the delivered type adds a button after the image.
    EXPECT_EQ(outline("pane", {"text", "label", "background", "radius", "border", "borderColor", "width", "flex"}),
              "Column\n"
              "  Row\n"
              "    Container width=35 flex=0\n"
              "    Column background=#EEF1FF radius=13 border=1 borderColor=#E2E7EF flex=1\n"
              "      Text text=\"你好\"\n"
              "  Column background=#FFFFFF radius=13 border=1 borderColor=#E2E7EF\n"
              "    Text text=\"reruvid\"\n"
              "    Text text=\"完成了\"\n"
              "    Image width=128\n"
              "    Button label=\"查看交付物\" background=#FFFFFF radius=11 border=1 borderColor=#E2E7EF\n"
              "  Column background=#FFFFFF radius=13 border=1 borderColor=#E2E7EF\n"
              "    Text text=\"reruvid\"\n"
              "    Text text=\"还在做\"\n");
    // The render has already logged the call for img9; clearing it leaves the button's call alone
    // in the log.
    log().clear();
    // The delivery button calls the delivery callback without arguments.
    click_label("查看交付物");
    EXPECT_EQ(log(), (std::vector<std::string>{"delivery"}));
}

TEST_F(Views, TranscriptRebuildsAndReadsMissingKeys) {
    // The second message has no content and yields a bubble with just the name. The third has no
    // role and counts as the assistant's.
    const char* messages = R"([{"role":"user","content":{"text":"一"}},{"role":"assistant"},{"content":{"text":"二"}}])";
    render(pane(), messages, false);
    // The same list again: if the render appended instead of rebuilding, the outline would hold
    // six bubbles rather than three.
    render(pane(), messages, false);
    EXPECT_EQ(outline("pane", {"text"}),
              "Column\n"
              "  Column\n"
              "    Text text=\"你\"\n"
              "    Text text=\"一\"\n"
              "  Column\n"
              "    Text text=\"Halvex\"\n"
              "  Column\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"二\"\n");
    // An image the callback adds later lands after what the bubble holds.
    render(pane(), R"([{"role":"assistant","content":{"text":"图","attachment_ids":["img1"]}}])", false);
    // kept_widget() is the bubble from the render just above, where note_image has already put one
    // image.
    ui::messages_image(kept_widget(), S("/nonexistent/late.png"));
    // One caption and two images: the caption comes from the render, while messages_image adds
    // just the image.
    EXPECT_EQ(outline("pane", {"text", "width"}),
              "Column\n"
              "  Column\n"
              "    Text text=\"Halvex\"\n"
              "    Text text=\"图\"\n"
              "    Text text=\"图片附件\"\n"
              "    Image width=128\n"
              "    Image width=128\n");
}

}  // namespace
