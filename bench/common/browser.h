// A browser stand-in for the benchmarks: one session cookie, redirects
// followed with the method kept (307), then the viewer's images fetched in
// parallel over at most 6 connections, as browsers do for one host over
// HTTP/1.1. Owns its curl handles; one thread at a time.
//
//   inkloom::bench::Browser b(port);
//   if (!b.Login()) ...;
//   int images = b.PostAndLoad("/new/", "subUrl=...");   // images with 200
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace inkloom::bench {

inline size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle and the body it receives.
struct Curl {
  CURL* h = curl_easy_init();
  std::string body;
  Curl() = default;
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  ~Curl() { curl_easy_cleanup(h); }
};

class Browser {
 public:
  explicit Browser(uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() { curl_multi_cleanup(multi_); }

  // GET /login and keep the session cookie; false when none came.
  bool Login() {
    Curl c;
    std::string headers;
    Setup(c, "/login");
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, &WriteBody);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
    curl_easy_perform(c.h);
    std::smatch m;
    static const std::regex kCookie("session=([A-Za-z0-9_-]+)");
    if (!std::regex_search(headers, m, kCookie)) return false;
    token_ = m[1].str();
    cookie_ = "session=" + token_;
    return true;
  }
  const std::string& token() const { return token_; }
  double last_page_ms = 0;  // the POST and its redirects up to the viewer page

  // POSTs `form` to `path`, follows to the viewer, fetches its images.
  // Returns the number of images received with status 200.
  int PostAndLoad(const std::string& path, const std::string& form) {
    Curl page;
    Setup(page, path);
    curl_easy_setopt(page.h, CURLOPT_COPYPOSTFIELDS, form.c_str());
    const auto p0 = std::chrono::steady_clock::now();
    curl_easy_perform(page.h);
    last_page_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();
    std::vector<std::string> srcs;
    static const std::regex kImg("<img src=\"(/img/[^\"]+)\"");
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), kImg), end; it != end; ++it)
      srcs.push_back((*it)[1].str());
    return FetchAll(srcs);
  }

  // GETs the paths in parallel, as the viewer's images.
  int FetchPaths(const std::vector<std::string>& paths) { return FetchAll(paths); }

  std::string Get(const std::string& path) {
    Curl c;
    Setup(c, path);
    curl_easy_perform(c.h);
    return std::move(c.body);
  }

 private:
  void Setup(Curl& c, const std::string& path) {
    curl_easy_setopt(c.h, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 120L);  // a stuck server ends the run, not hangs it
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
    if (!cookie_.empty()) curl_easy_setopt(c.h, CURLOPT_COOKIE, cookie_.c_str());
  }

  int FetchAll(const std::vector<std::string>& srcs) {
    std::vector<std::unique_ptr<Curl>> handles;
    for (const auto& s : srcs) {
      auto c = std::make_unique<Curl>();
      Setup(*c, s);
      curl_multi_add_handle(multi_, c->h);
      handles.push_back(std::move(c));
    }
    int running = 0;
    do {
      curl_multi_perform(multi_, &running);
      // Short: transfers queued for a free connection start only on the next
      // perform, and nothing wakes the poll for them.
      if (running) curl_multi_poll(multi_, nullptr, 0, 1, nullptr);
    } while (running);
    int ok = 0;
    for (auto& c : handles) {
      long status = 0;
      curl_easy_getinfo(c->h, CURLINFO_RESPONSE_CODE, &status);
      if (status == 200) ++ok;
      curl_multi_remove_handle(multi_, c->h);
    }
    return ok;
  }

  std::string base_;
  std::string cookie_;
  std::string token_;
  CURLM* multi_;
};

}  // namespace inkloom::bench
