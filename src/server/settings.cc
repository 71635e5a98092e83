#include "server/settings.h"

#include <iterator>
#include <utility>
#include <vector>

#include "database/repository.h"

namespace inkloom::server {
namespace {

// The "quality" setting's value: "original", "default" or "data-saver".
provider::ImageQuality QualityOf(std::string_view value) {
  if (value == "original") return provider::ImageQuality::kOriginal;
  if (value == "data-saver") return provider::ImageQuality::kDataSaver;
  return provider::ImageQuality::kDefault;
}

}  // namespace

std::map<std::string, database::Setting, std::less<>> Settings::snapshot() {
  {
    MutexLock lock(mu_);
    if (loaded_) return settings_;
  }
  // Read outside the lock: a slow file holds up no other reader of the copy.
  auto all = database::settings::All(db_);
  MutexLock lock(mu_);
  if (loaded_) return settings_;
  std::map<std::string, database::Setting, std::less<>> read;
  // A failed read shows the defaults now and reads again next time.
  if (!all) return read;
  for (auto& s : *all) {
    std::string name = s.Name;
    read.insert_or_assign(std::move(name), std::move(s));
  }
  settings_ = read;
  loaded_ = true;
  return read;
}

std::map<std::string, database::Setting> Settings::All() {
  auto all = snapshot();
  return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
}

std::string Settings::Value(std::string_view name) {
  {
    MutexLock lock(mu_);
    if (loaded_) {
      auto it = settings_.find(name);
      return it == settings_.end() ? std::string() : it->second.Value;
    }
  }
  const auto all = snapshot();
  auto it = all.find(name);
  return it == all.end() ? std::string() : it->second.Value;
}

provider::ReadingChoices Settings::Choices() {
  provider::ReadingChoices choices;
  const std::string language = Value("language");
  if (!language.empty()) choices.language = language;
  choices.quality = QualityOf(Value("quality"));
  choices.pornographic = Value("ratings") == "all";
  choices.english_titles = Value("english") == "on";
  return choices;
}

Status Settings::Store(const std::string& name, const std::string& value) {
  if (auto st = write(name, value); !st) return st;
  if (changed_) changed_(name);
  return {};
}

Status Settings::write(const std::string& name, const std::string& value) {
  MutexLock write(write_mu_);
  // The copy first, so that the stored default of a setting known before
  // is the one the file has.
  (void)snapshot();
  if (auto st = database::settings::Store(db_, name, value); !st) return st;
  MutexLock lock(mu_);
  if (!loaded_) return {};
  auto it = settings_.find(name);
  if (it == settings_.end())
    settings_.emplace(name, database::Setting{name, value, value});
  else
    it->second.Value = value;
  return {};
}

}  // namespace inkloom::server
