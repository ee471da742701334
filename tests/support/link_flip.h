// Test support: a symbolic link flipped between two targets on a thread of
// its own, as a script's other thread could flip it, until the flipper goes
// out of scope, and the way out of a workspace it flips to. Each flip makes the new link under a side name and renames
// it over the link, so the name always exists and only its target changes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace tavun_test {

class LinkFlipper {
public:
    LinkFlipper(std::string link, std::string first, std::string second)
        : link_(std::move(link)), first_(std::move(first)), second_(std::move(second)) {
        flip_to(first_);
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                flip_to(second_);
                flip_to(first_);
                flips_.fetch_add(1, std::memory_order_release);
            }
        });
        // The callers race a flipping link from their first call on.
        while (flips_.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    }
    LinkFlipper(const LinkFlipper&) = delete;
    LinkFlipper& operator=(const LinkFlipper&) = delete;
    ~LinkFlipper() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    void flip_to(const std::string& target) {
        const std::string side = link_ + ".flip";
        (void)::unlink(side.c_str());
        if (::symlink(target.c_str(), side.c_str()) == 0) (void)std::rename(side.c_str(), link_.c_str());
    }
    std::string link_, first_, second_;
    std::atomic<bool> stop_{false};
    std::atomic<int> flips_{0};
    std::thread thread_;
};

// A workspace `base`/w with a way out a script can make itself: the link
// c/L, made as a/b/c/L -> ../../outside (inside where it is made) and then
// carried up two levels by moving its folder, so that it now leads to
// `base`/outside. Also makes w/in, the folder inside a flipped "out" leads
// to by turns. True when all of it was made.
inline bool make_way_out(const std::string& base) {
    for (const char* d : {"", "/w", "/w/in", "/w/a", "/w/a/b", "/w/a/b/c", "/outside"})
        if (::mkdir((base + d).c_str(), 0755) != 0 && errno != EEXIST) return false;
    return ::symlink("../../outside", (base + "/w/a/b/c/L").c_str()) == 0 &&
           std::rename((base + "/w/a/b/c").c_str(), (base + "/w/c").c_str()) == 0;
}

}  // namespace tavun_test
