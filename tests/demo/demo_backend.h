// The demonstration service: a script for the scripted backend
// (support/scripted_backend.h) with the data the main job shows the client
// with. Any e-mail and password sign in, as the account "Ada"; the library
// holds three applications, each with a conversation whose run has
// delivered; a message sent in a conversation (or the first one of an
// application made from an idea) starts a run that is coding for two reads
// of the conversation and then delivers, with the assistant's answer; the
// market lists three applications with their details, and one added from
// there joins the library as a deployed application with the listing as its
// source; an application can be renamed; an application moved
// to the recycle bin leaves the library for the bin, from where it can be
// restored or deleted for good; the account has its e-mail address bound,
// this device and a phone that can be signed out. Every other path
// answers the empty envelope {}. The script is shared by the demonstration
// server (demo_server.cpp) and the client suites that check its replies.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_backend.h"

namespace demo {

// The three applications of the library, in their order there.
inline constexpr const char* APPLICATIONS[] = {"记账本", "番茄钟", "读书清单"};

class Service {
public:
    Service();
    testsupport::BackendReply operator()(const testsupport::BackendRequest& r);

private:
    struct Conversation {
        std::string id, app_id, title;
        std::vector<std::string> messages;  // the messages' JSON objects
        int run = 0;                        // the number of the latest run, 0 for none
        int coding_reads = 0;               // reads left before the latest run delivers
        bool answer_due = false;            // the latest run's answer is still to be added
        std::string preview, activity_at;   // the last message's text and time, as the list shows them
    };
    void add_message(Conversation& c, const char* role, const std::string& text, int run = 0,
                     const std::string& client_id = "");
    std::string run_state(const Conversation& c) const;
    std::string conversation_json(Conversation& c);
    std::string reply_text(const Conversation& c) const;
    std::vector<std::pair<std::string, std::string>> library();

    std::mutex lock_;
    std::map<std::string, Conversation> conversations_;
    std::vector<std::pair<std::string, std::string>> created_;  // the applications made from ideas: id, JSON object
    std::map<std::string, std::string> installed_;  // market listing id to the application id it was added as
    std::map<std::string, std::string> trashed_;    // application id to its name, for those in the bin
    std::map<std::string, std::string> renamed_;    // application id to the name it was given, JSON-escaped
    std::map<std::string, std::string> deleted_at_;  // application id to when it went to the bin
    std::vector<std::string> purged_;               // applications deleted for good
    int next_app_ = 4, next_message_ = 1, next_run_ = 4;
    std::string started_at_;     // when the service started, as the phone's last activity
    bool phone_revoked_ = false;  // the phone was signed out from the devices page
};

}  // namespace demo
