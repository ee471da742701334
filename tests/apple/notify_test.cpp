// Notifications, the biometric check and sharing against the fake
// UserNotifications, LocalAuthentication and AppKit, with a stand-in
// `osascript` on PATH.
#include "apple/backend_support.h"
#include "device/apple/notify.h"

namespace appletest {
namespace {

namespace notify = tavun::device::apple::notify;

// The notification code keeps state between calls, such as the osascript fallback and the waiting
// click callbacks. It is reset before and after each test so that neither an earlier suite nor a
// later one is affected.
class Notify : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        notify::reset_for_tests();
    }
    void TearDown() override {
        notify::reset_for_tests();
        Backend::TearDown();
    }
    // Both values are needed before bundled() turns true; tests that do not call this take the
    // osascript path.
    static void in_bundle() {
        fake::set_text("bundle.id", "com.example.app");
        fake::set_text("bundle.path", "/Applications/Example.app");
    }
    Commands commands{"osascript"};
};

TEST_F(Notify, OutsideABundleOsascriptShowsTheNotification) {
    EXPECT_FALSE(notify::bundled());
    EXPECT_EQ(notify::authorization(), "granted");
    bool answered = false, value = false;
    // The answer comes inside the call when there is no bundle, so the locals can be checked
    // without running the loop.
    notify::request_authorization([&](bool yes) {
        answered = true;
        value = yes;
    });
    EXPECT_TRUE(answered && value);
    // An empty result means success. In the script text quotes and backslashes are escaped, so
    // a"b\c becomes a\"b\\c, while the line break is passed as it is. Without the escapes a quote
    // in the title would end the AppleScript string.
    EXPECT_FALSE(notify::show_notification(7, "a\"b\\c", "line one\nline \"two\"", devtest::capture("apple_a")));
    EXPECT_EQ(commands.args("osascript"),
              (std::vector<std::string>{"-e", "display notification \"line one\nline \\\"two\\\"\" with title "
                                              "\"a\\\"b\\\\c\""}));
    EXPECT_EQ(notify::click_entries(), 0u);  // the click callback is never used on this path
    // A bundle path must end in .app, and the bundle needs an identifier.
    fake::set_text("bundle.path", "/Applications/Example.app");
    EXPECT_FALSE(notify::bundled());
    fake::set_text("bundle.id", "com.example.app");
    EXPECT_TRUE(notify::bundled());
}

TEST_F(Notify, OsascriptFailuresAndAMissingCommand) {
    // The message is built from the command's error output, with the surrounding blanks and line
    // break trimmed, behind the command's name.
    commands.answer("osascript", "", "  execution error: not allowed\n", 1);
    EXPECT_EQ(notify::osascript_notification("t", "b"), "osascript: execution error: not allowed");
    const char* old = std::getenv("PATH");
    // PATH is copied because a later setenv may invalidate the pointer getenv returned. It has to
    // be restored before the test ends, since the environment belongs to the whole process.
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(notify::osascript_notification("t", "b"), "No such file or directory");
    ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(Notify, AuthorizationStatusesFromTheCentre) {
    in_bundle();
    const std::pair<int, const char*> table[] = {{0, "prompt"}, {1, "denied"}, {2, "granted"}, {3, "granted"}, {4, "granted"}};
    for (auto [status, text] : table) {
        fake::set("un.status", status);
        EXPECT_EQ(notify::authorization(), text) << status;
    }
    // At most one and not exactly one: if an earlier test in this process already set the
    // delegate, none is recorded here.
    EXPECT_LE(calls_with("UNUserNotificationCenter setDelegate:").size(), 1u);  // once per process
}

TEST_F(Notify, PostedThroughTheCentreAndClickedOnce) {
    in_bundle();
    fake::set("un.status", 2);
    mark();
    ASSERT_FALSE(notify::show_notification(7, "Title", "Body", devtest::capture("dev_record1")));
    const std::string ident = notify::identifier(7);
    // The identifier joins the process id and the notification's number: 7 in process 4242 gives
    // tavun-4242-7. The click is matched to its callback through it, and other processes' numbers
    // do not collide with it.
    EXPECT_EQ(ident, "tavun-" + std::to_string(::getpid()) + "-7");
    EXPECT_EQ(calls_with("UNNotificationRequest"),
              (std::vector<std::string>{"UNNotificationRequest requestWithIdentifier: " + ident + " trigger: nil"}));
    EXPECT_EQ(calls_with("UNUserNotificationCenter addNotificationRequest:"),
              (std::vector<std::string>{"UNUserNotificationCenter addNotificationRequest: " + ident +
                                        " title Title body Body"}));
    EXPECT_EQ(calls_with("content setSound:"), (std::vector<std::string>{"content setSound: sound"}));
    EXPECT_EQ(commands.runs("osascript"), 0);
    // The callback is held from the post until the first click, which removes it. The second click
    // below finds no entry, still completes, and delivers nothing.
    EXPECT_EQ(notify::click_entries(), 1u);
    EXPECT_TRUE(fake::notification_click(ident));
    EXPECT_TRUE(fake::notification_click(ident));  // the completion runs for every response
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"7"}));  // but the callback only once
    EXPECT_EQ(notify::click_entries(), 0u);
    EXPECT_EQ(fake::notification_will_present(), 26u);
}

TEST_F(Notify, APostErrorIsAFailureAndNoAnswerASuccess) {
    in_bundle();
    fake::set("un.status", 2);
    fake::set_text("un.add.error", "The notification was refused");
    // The platform's text comes back as a failure of the call itself, behind a fixed prefix.
    EXPECT_EQ(notify::show_notification(1, "t", "b", std::nullopt), "notification: The notification was refused");
    fake::set_text("un.add.error", "");
    fake::set("un.add.silent", 1);
    // The fake now never reports back, so the call would sit out its full wait; 200 ms keeps the
    // test short. Running out of time counts as posted.
    notify::set_post_wait_ms(200);
    EXPECT_EQ(notify::show_notification(2, "t", "b", std::nullopt), std::nullopt);
}

TEST_F(Notify, APromptIsAskedAndARefusalWithCode1SwitchesToOsascriptForGood) {
    in_bundle();
    fake::set("un.status", 0);
    fake::set("un.grant", 0);
    // A refusal without an error is the user's decision: it is reported and osascript is not used
    // to get round it. Only the error code set further down switches the path.
    EXPECT_EQ(notify::show_notification(1, "t", "b", std::nullopt), "Permission denied: notifications");
    EXPECT_EQ(calls_with("UNUserNotificationCenter requestAuthorizationWithOptions: 7").size(), 1u);
    fake::set("un.grant.error", 1);
    EXPECT_FALSE(notify::show_notification(2, "t", "b", std::nullopt));
    EXPECT_TRUE(notify::fallback_active());
    EXPECT_EQ(commands.runs("osascript"), 1);
    // With the fallback on, this answers as it does outside a bundle, and the next notification
    // goes to osascript directly.
    EXPECT_EQ(notify::authorization(), "granted");
    EXPECT_FALSE(notify::show_notification(3, "t", "b", std::nullopt));
    EXPECT_EQ(commands.runs("osascript"), 2);
    // A prompt answered yes goes on to post through the centre.
    notify::reset_for_tests();
    // The reset just above ended the fallback; otherwise this notification would go to osascript
    // as well and the centre would record no post.
    fake::set("un.grant.error", 0);
    fake::set("un.grant", 1);
    mark();
    EXPECT_FALSE(notify::show_notification(4, "t", "b", std::nullopt));
    EXPECT_EQ(calls_with("UNUserNotificationCenter addNotificationRequest:").size(), 1u);
}

TEST_F(Notify, BiometryKindsAndVerification) {
    struct Case {
        int can_bio, can_owner, type;
        const char* kind;
    };
    // The sensor type counts only when the biometric policy passes: {0, 1, 1} has type 1 but gives
    // "password". So does an unknown type such as 9, and "none" is left for when the owner policy
    // fails too.
    const Case cases[] = {{1, 1, 1, "touchid"}, {1, 1, 2, "faceid"}, {1, 1, 4, "opticid"},
                          {0, 1, 1, "password"}, {1, 1, 9, "password"}, {0, 0, 0, "none"}};
    for (const Case& c : cases) {
        fake::set("la.policy.1", c.can_bio);
        fake::set("la.policy.2", c.can_owner);
        fake::set("la.type", c.type);
        EXPECT_EQ(notify::biometry_kind(), c.kind) << c.type;
        // Availability follows the owner policy alone, so a machine with just a password still
        // counts.
        EXPECT_EQ(notify::hello_available(), c.can_owner != 0);
    }
    fake::set("la.ok", 1);
    // The last row left both policies at 0, and the check is evaluated all the same. It uses
    // policy 2, the one behind hello_available(), so a password is enough to pass.
    notify::hello_verify("Unlock the vault", devtest::capture("dev_record2"));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,"}));  // (true, null)
    EXPECT_EQ(calls_with("LAContext evaluatePolicy:"),
              (std::vector<std::string>{"LAContext evaluatePolicy: 2 localizedReason: Unlock the vault"}));
    // A cancelled check reports the platform's text, once, however often it replies.
    fake::set("la.ok", 0);
    fake::set_text("la.error", "Canceled by user.");
    fake::set("la.replies", 2);
    notify::hello_verify("r", devtest::capture("dev_record2"));
    // Without this wait the second reply might come after the count below, and a callback
    // delivered twice would go unnoticed.
    fake::settle_later();  // both replies have run
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Canceled by user."}));  // (false, text), once
    fake::remove_symbol("LocalAuthentication", "LAContext");
    EXPECT_EQ(notify::biometry_kind(), "none");
    EXPECT_FALSE(notify::hello_available());
    notify::hello_verify("r", devtest::capture("dev_record2"));
    // A missing class still ends in a callback with a reason, so a script waiting for the answer
    // is not left hanging.
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"LocalAuthentication is unavailable"}));
}

TEST_F(Notify, ShareOpensItsWindowAndReportsTheChoiceOnce) {
    mark();
    // The picker has to be shown relative to a view. No key window is set at this point, so a
    // small one is created for it.
    ASSERT_FALSE(notify::share(notify::ShareKind::TEXT, "hello", devtest::capture("dev_record2")));
    EXPECT_EQ(calls_with("NSWindow"), (std::vector<std::string>{
                                          "NSWindow initWithContentRect: 200,400,320,80 styleMask: 3 backing: 2 defer: NO",
                                          "NSWindow setTitle: Share", "NSWindow setReleasedWhenClosed: NO",
                                          "NSWindow center", "NSWindow makeKeyAndOrderFront:"}));
    EXPECT_EQ(calls_with("NSSharingServicePicker"),
              (std::vector<std::string>{"NSSharingServicePicker initWithItems: NSString hello",
                                        "NSSharingServicePicker showRelativeToRect: 20,20,1,1 ofView: view "
                                        "preferredEdge: 1"}));
    fake::share_choose(std::string("Mail"));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"1,Mail"}));
    // A second share drops the first callback unfired; a closed picker reports (false, null).
    fake::set("appkit.keywindow", 1);
    mark();
    ASSERT_FALSE(notify::share(notify::ShareKind::LINK, "https://example.com/a", devtest::capture("apple_a")));
    // Both pickers are created, but only the newest callback is kept, so apple_a never fires. With
    // a key window present no window of its own is opened.
    ASSERT_FALSE(notify::share(notify::ShareKind::FILE, "/tmp/file.txt", devtest::capture("dev_record2")));
    EXPECT_TRUE(calls_with("NSWindow").empty());
    EXPECT_EQ(calls_with("NSSharingServicePicker initWithItems:"),
              (std::vector<std::string>{"NSSharingServicePicker initWithItems: NSURL https://example.com/a",
                                        "NSSharingServicePicker initWithItems: NSURL /tmp/file.txt"}));
    fake::share_choose(std::nullopt);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{""}));
    // Closing the picker already used up the callback, so a late choice delivers nothing.
    fake::share_choose(std::string("Mail"));
    EXPECT_TRUE(delivered().empty());
    // A link the platform does not take as a URL is shared as its text.
    mark();
    // The text does not become a URL object, and the fallback to a string keeps the share from
    // failing or offering an empty item.
    ASSERT_FALSE(notify::share(notify::ShareKind::LINK, "not a url", std::nullopt));
    EXPECT_EQ(calls_with("NSSharingServicePicker initWithItems:"),
              (std::vector<std::string>{"NSSharingServicePicker initWithItems: NSString not a url"}));
}

}  // namespace
}  // namespace appletest
