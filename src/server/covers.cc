#include "server/covers.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/sha256.h"
#include "server/server.h"

namespace inkloom::server {
namespace {

// A key that names the address on this server: the same address gets the
// same key, so a page shown again keeps its covers. Keyed with the process's
// secret, so that no other site can work out from a cover's public address
// where the reader serves it.
std::string KeyOf(std::string_view secret, std::string_view address) {
  const Digest d = HmacSha256(secret, address);
  std::string key;
  for (size_t i = 0; i < 16; ++i) key += fmt::format("{:02x}", d[i]);
  return key;
}

}  // namespace

CoverStore::CoverStore() {
  // 32 bytes from getrandom(2); it fails only where the system lacks it,
  // and the reader cannot hand out sessions there either.
  auto secret = NewSessionToken();
  if (!secret) {
    std::fprintf(stderr, "covers: %s\n", secret.error().message().c_str());
    std::abort();
  }
  secret_ = std::move(*secret);
}

void Cover::Finish(Result<std::string> bytes) {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (bytes) bytes_ = std::make_shared<const std::string>(std::move(*bytes));
  }
  done_.notify_all();
}

std::shared_ptr<const std::string> Cover::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  done_.wait_for(lock, timeout, [&] { return finished_; });
  return bytes_;
}

CoverStore::Shown CoverStore::Show(const void* owner, const std::vector<std::string>& addresses) {
  Shown out;
  std::map<std::string, std::shared_ptr<Cover>, std::less<>> page;
  std::map<std::string, std::shared_ptr<Cover>, std::less<>> old;
  {
    std::lock_guard lock(mu_);
    auto& held = pages_[owner];
    for (const auto& address : addresses) {
      std::string key = KeyOf(secret_, address);
      if (!page.contains(key)) {
        auto kept = held.find(key);
        if (kept != held.end() && kept->second->address() == address) {
          page.emplace(key, kept->second);
        } else {
          auto cover = std::make_shared<Cover>(address);
          out.fetch.push_back(cover);
          page.emplace(key, std::move(cover));
        }
      }
      out.keys.push_back(std::move(key));
    }
    std::swap(held, page);
    old = std::move(page);
  }
  // `old` leaves memory here, outside the lock.
  return out;
}

void CoverStore::Drop(const void* owner) {
  std::map<std::string, std::shared_ptr<Cover>, std::less<>> old;
  std::lock_guard lock(mu_);
  auto it = pages_.find(owner);
  if (it == pages_.end()) return;
  old = std::move(it->second);
  pages_.erase(it);
}

std::shared_ptr<Cover> CoverStore::Find(const void* owner, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto page = pages_.find(owner);
  if (page == pages_.end()) return nullptr;
  auto it = page->second.find(key);
  return it == page->second.end() ? nullptr : it->second;
}

size_t CoverStore::HeldBytes() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [owner, page] : pages_)
    for (const auto& [key, cover] : page)
      if (auto bytes = cover->Wait(std::chrono::milliseconds(0))) n += bytes->size();
  return n;
}

}  // namespace inkloom::server
