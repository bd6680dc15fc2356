#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Whether the user's preferred languages (`defaults read -g AppleLanguages`)
// name Chinese anywhere. Runs the probe on every call, on the calling thread;
// any problem with it (no `defaults`, output that is not UTF-8) means English.
bool is_chinese_system();

// One of the two texts, chosen by a fresh language probe.
std::string localized(std::string_view english, std::string_view chinese);

}  // namespace korvel
