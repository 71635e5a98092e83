// The settings the reader knows, and what each may hold: the one place that
// decides which names HandleSetting and HandleSettingSet store. A new setting
// is one more row of kSettingRules (setting_rules.cc).
//
//   if (auto ok = CheckSetting(name, value); !ok) -> 400 with ok.error()
//
// Constant table and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace inkloom::server {

// Values longer than this are refused whatever the setting.
inline constexpr size_t kMaxSettingValue = 64;

struct SettingRule {
  std::string_view name;
  // Longest value accepted, at most kMaxSettingValue.
  size_t max_length = kMaxSettingValue;
  // Further check of the value (characters, known words); null: any text
  // within the length. Values the pages do not know are still stored when
  // this allows them (the menu keeps the store's order for an unknown order).
  bool (*valid)(std::string_view value) = nullptr;
};

// Every known setting.
std::span<const SettingRule> SettingRules();

// The rule of a known setting name; null for any other name.
[[nodiscard]] const SettingRule* FindSettingRule(std::string_view name);

// Whether the setting may be stored: a known name and a value the rule
// accepts. The error names what is wrong, for a 400 reply.
[[nodiscard]] Status CheckSetting(std::string_view name, std::string_view value);

}  // namespace inkloom::server
