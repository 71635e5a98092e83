#include "server/setting_rules.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/log_text.h"

namespace inkloom::server {
namespace {

// A language code as the sites write it: "en", "pt-br", "es-la".
bool LanguageCode(std::string_view v) {
  if (v.empty() || v.size() > 16) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// Which copy of page images to fetch: "original", "default" (what the site
// serves readers by default: MangaDex's originals) or "data-saver" (the
// smaller copies).
bool ImageQuality(std::string_view v) {
  return v == "original" || v == "default" || v == "data-saver";
}

// Which content ratings search shows: "default" (safe, suggestive and
// erotica, the site's own default) or "all" (pornographic too).
bool Ratings(std::string_view v) { return v == "default" || v == "all"; }

// Whether MangaDex titles show by an English alternative name: "on", "off".
bool OnOff(std::string_view v) { return v == "on" || v == "off"; }

constexpr SettingRule kSettingRules[] = {
    {"theme"},  // the menu's colours: "white", "dark"
    {"order"},  // the menu's sort: "title", "chapter", "last"
    {"language", 16, &LanguageCode},
    {"quality", 16, &ImageQuality},
    {"ratings", 16, &Ratings},
    {"english", 3, &OnOff},
};

}  // namespace

std::span<const SettingRule> SettingRules() { return kSettingRules; }

const SettingRule* FindSettingRule(std::string_view name) {
  for (const auto& rule : kSettingRules)
    if (rule.name == name) return &rule;
  return nullptr;
}

Status CheckSetting(std::string_view name, std::string_view value) {
  const SettingRule* rule = FindSettingRule(name);
  if (!rule) {
    // Names can be anything a page sends; keep the reply short.
    const std::string shown = EscapeControls(name.substr(0, kMaxSettingValue));
    return Fail(fmt::format("unknown setting \"{}\"", shown));
  }
  if (value.size() > rule->max_length || value.size() > kMaxSettingValue)
    return Fail(fmt::format("the value of setting \"{}\" is longer than {} bytes", rule->name,
                            std::min(rule->max_length, kMaxSettingValue)));
  if (rule->valid && !rule->valid(value))
    return Fail(
        fmt::format("\"{}\" is not a value of setting \"{}\"", EscapeControls(value), rule->name));
  return {};
}

}  // namespace inkloom::server
