// Plain curl requests for the benchmarks' floors: one GET, or many at once.
// Each call owns and frees its handles.
//
//   std::string body = inkloom::bench::Get(url);
//   int ok = inkloom::bench::GetAll(urls);   // how many came with 200
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "browser.h"

namespace inkloom::bench {

// One GET with curl; the body.
inline std::string Get(const std::string& url) {
  Curl c;
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.body);
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "inkloom-bench");
  curl_easy_perform(c.h);
  return std::move(c.body);
}

// Every URL at once (one connection each, as HTTP/1.1 allows); how many
// came with status 200.
inline int GetAll(const std::vector<std::string>& urls) {
  CURLM* multi = curl_multi_init();
  std::vector<Curl> handles(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    CURL* h = handles[i].h;
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &handles[i].body);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "inkloom-bench");
    curl_multi_add_handle(multi, h);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  int ok = 0;
  for (auto& c : handles) {
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) ++ok;
    curl_multi_remove_handle(multi, c.h);
  }
  curl_multi_cleanup(multi);
  return ok;
}

}  // namespace inkloom::bench
