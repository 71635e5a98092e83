// The stored settings (theme, order, chapter language, image quality,
// ratings...), read from the database once and kept in memory: every page
// and every chapter open reads them, and only the setting routes change
// them, through Store, which writes the file first and the copy after.
//
//   Settings settings(db);
//   std::string theme = settings.Value("theme");   // "" when never set
//   auto choices = settings.Choices();              // for the sites
//   if (auto st = settings.Store("theme", "dark"); !st) ...  // nothing changed
//
// Thread-safe. Its lock is a leaf, and is not held while the database is
// read or written.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/lock_annotations.h"
#include "database/manager.h"
#include "database/records.h"
#include "provider/provider.h"

namespace inkloom::server {

class Settings {
 public:
  // `db` outlives the settings; it need not be open yet: the first use reads it.
  explicit Settings(database::Manager& db) : db_(db) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Every stored setting by name (the menu's switches).
  [[nodiscard]] std::map<std::string, database::Setting> All();
  // The stored value of one setting; "" when it was never stored.
  [[nodiscard]] std::string Value(std::string_view name);
  // The chapter language, image quality and ratings the sites are asked with.
  [[nodiscard]] provider::ReadingChoices Choices();
  // Stores a setting (a new one with Default = its first value); the copy
  // changes only when the file did. The caller has checked name and value.
  [[nodiscard]] Status Store(const std::string& name, const std::string& value);
  // Called after each stored change, outside the locks, with the setting's
  // name. Set once, before the settings are shared; constant after.
  void OnChange(std::function<void(const std::string& name)> changed) {
    changed_ = std::move(changed);
  }

 private:
  // Store's writes, under the locks.
  [[nodiscard]] Status write(const std::string& name, const std::string& value);
  // The copy, read from the file when it is not yet (a failed read is
  // tried again at the next use, and meanwhile the defaults apply).
  std::map<std::string, database::Setting, std::less<>> snapshot();

  database::Manager& db_;
  Mutex mu_;  // guards loaded_ and settings_
  bool loaded_ INKLOOM_GUARDED_BY(mu_) = false;
  std::map<std::string, database::Setting, std::less<>> settings_ INKLOOM_GUARDED_BY(mu_);
  // Serialises Store calls, so that the copy takes the writes in the order
  // the file did. Taken before mu_, never while holding it.
  Mutex write_mu_;
  std::function<void(const std::string&)> changed_;
};

}  // namespace inkloom::server
