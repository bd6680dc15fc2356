#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvel {

// Whether the user's preferred languages (`defaults read -g AppleLanguages`)
// name Chinese anywhere. Runs the probe on every call, on the calling thread;
// any problem with it (no `defaults`, output that is not UTF-8, no answer
// within `deadline`) means English. Once the probe has not answered in time,
// later calls in this process answer English without asking.
bool is_chinese_system(std::chrono::milliseconds deadline = std::chrono::seconds(3));

// One of the two texts, chosen by a fresh language probe.
std::string localized(std::string_view english, std::string_view chinese);

}  // namespace korvel
