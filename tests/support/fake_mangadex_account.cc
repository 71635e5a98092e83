/*
 * Plays the signed-in side of the fake: a token endpoint, and the user's follows, reading statuses
 * and read marks. Auth checks a form post and, through Issue, records access tokens with a
 * deadline and refresh tokens in a set; Api and AtHomeAllowed later look a request's bearer token
 * up with ValidToken. The setters tests call work on the same maps and sets as the routes, so a
 * change shows in the next answer. Auth, Api, AtHomeAllowed, the setters and the getters take mu_
 * themselves, while Issue and ValidToken rely on the caller holding it. Title and chapter ids are
 * lower-cased before they are stored or looked up, so both sides meet on the same keys.
 */
#include "fake_mangadex_account.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace inkloom::fakemangadex {
namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Undoes form encoding: "a%2Fb+c" gives "a/b c". A '%' without two characters after it is copied
// as it stands, not refused.
std::string Decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      // Both characters must be consumed: for "%4g" the parse stops after the 4, so p falls short
      // and the '%' stays literal.
      if (ec == std::errc() && p == in.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        // Skips the two digits; the loop's own ++i steps past the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(in[i] == '+' ? ' ' : in[i]);
  }
  return out;
}

// name=value pairs of a form body or a query string, in order.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text) {
  // The text is cut at '&' and '=' before decoding, so an encoded "%26" or "%3D" inside a value
  // cannot split it. "a=1&&b" gives {a, 1} and {b, ""}: empty pieces are dropped and a name
  // without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out.emplace_back(Decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// The first pair with that name wins. A missing name and an empty value both give "", so callers
// cannot tell them apart; repeated names such as "ids[]" need a loop over the pairs instead.
std::string Get(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

AccountReply Json(const json& j, unsigned status = 200) {
  return {status, "application/json", j.dump()};
}

// The flat error shape of the token endpoint; the API routes use ApiError, whose body holds a list
// of errors.
AccountReply OAuthError(unsigned status, std::string_view error, std::string_view description) {
  return Json(json{{"error", error}, {"error_description", description}}, status);
}

AccountReply ApiError(int status, std::string_view title, std::string_view detail) {
  return {static_cast<unsigned>(status), "application/json",
          FakeMangaDex::ErrorBody(status, title, detail)};
}

// An answer that is not JSON, for clients that would parse whatever comes back. The title goes in
// unescaped, so pass plain text.
AccountReply Html(unsigned status, std::string_view title) {
  return {status, "text/html; charset=utf-8",
          fmt::format("<!DOCTYPE html><html><head><title>{}</title></head><body></body></html>\n",
                      title)};
}

// Empty segments vanish, so "/manga//x/" gives "manga" and "x". The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    if (p.front() == '/') {
      p.remove_prefix(1);
      continue;
    }
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash);
  }
  return out;
}

bool KnownStatus(std::string_view s) {
  for (std::string_view v :
       {"reading", "on_hold", "plan_to_read", "dropped", "re_reading", "completed"})
    if (v == s) return true;
  return false;
}

}  // namespace

AccountSide::AccountSide() = default;

// Needs mu_ held. One counter value numbers both tokens of a pair, and it only goes up, so a token
// text is not issued twice: n = 7 gives "access-000007" and, if asked for, "refresh-000007".
// Without with_refresh the `refresh` argument is left untouched.
std::string AccountSide::Issue(bool with_refresh, std::string& refresh) {
  const uint64_t n = ++counter_;
  const std::string access = fmt::format("eyJhbGciOiJSUzI1NiJ9.access-{:06}.sig", n);
  access_[access] = SteadyClock::now() + access_lifetime_;
  if (with_refresh) {
    refresh = fmt::format("eyJhbGciOiJIUzI1NiJ9.refresh-{:06}.sig", n);
    refresh_.insert(refresh);
  }
  return access;
}

// The checks run from the outside in: path (404), method (405), content type (400), then client id
// and secret (401). Both revoke and token therefore need the right client before their own fields
// are looked at.
AccountReply AccountSide::Auth(std::string_view method, std::string_view path,
                               std::string_view content_type, std::string_view body) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kPrefix = "/realms/mangadex/protocol/openid-connect/";
  if (!path.starts_with(kPrefix)) return Html(404, "Page not found");
  const std::string_view endpoint = path.substr(kPrefix.size());
  if (method != "POST") return Html(405, "Method not allowed");
  // The docs: a form, not a JSON payload.
  if (!Lower(content_type).starts_with("application/x-www-form-urlencoded"))
    return OAuthError(400, "invalid_request", "Missing form parameter: grant_type");
  const auto form = Pairs(body);
  if (Get(form, "client_id") != kClientId || Get(form, "client_secret") != kClientSecret)
    return OAuthError(401, "unauthorized_client", "Invalid client or Invalid client credentials");

  if (endpoint == "revoke") {
    // Only the refresh token is dropped; access tokens already issued run on to their deadline. An
    // unknown token erases nothing but still answers 200 and counts.
    refresh_.erase(Get(form, "token"));
    ++counts_.revokes;
    return {200, "application/json", ""};
  }
  if (endpoint != "token") return Html(404, "Page not found");

  const std::string grant = Get(form, "grant_type");
  // Builds the success answer for both grants. expires_in comes from the same access_lifetime_
  // that Issue adds to the clock, so the answer and the stored deadline agree. Auth already holds
  // the lock that Issue needs.
  auto tokens = [&](bool with_refresh) {
    std::string refresh;
    const std::string access = Issue(with_refresh, refresh);
    json j{{"access_token", access},
           {"expires_in", access_lifetime_.count()},
           {"refresh_expires_in", 2414162}};
    if (with_refresh) j["refresh_token"] = refresh;
    j["token_type"] = "Bearer";
    j["not-before-policy"] = 0;
    j["session_state"] = "c176499d-6e8d-4ddf-ad59-6d922be66431";
    j["scope"] = "groups email profile";
    j["client_type"] = "personal";
    return Json(j);
  };
  if (grant == "password") {
    if (Get(form, "username") != kUsername || Get(form, "password") != kPassword)
      return OAuthError(static_cast<unsigned>(sign_in_status_), "invalid_grant",
                        "Invalid user credentials");
    ++counts_.sign_ins;
    // A password grant hands out a refresh token whatever refresh_mode_ says; the mode governs
    // refresh grants alone.
    return tokens(true);
  }
  if (grant == "refresh_token") {
    // These modes answer before the refresh token is read, so it is not spent and works again once
    // the mode is changed back.
    switch (refresh_mode_) {
      case RefreshMode::kUnavailable:
        return Html(503, "503 Service Unavailable");
      case RefreshMode::kTooMany: {
        AccountReply r = Html(429, "Too Many Requests");
        r.headers = {{"Retry-After", "30"}};
        return r;
      }
      case RefreshMode::kHtml:
        return Html(400, "Just a moment...");
      default:
        break;
    }
    const std::string given = Get(form, "refresh_token");
    // kReject refuses even a good token but leaves it in refresh_, so a later switch to kRotate or
    // kKeep accepts it again.
    if (refresh_mode_ == RefreshMode::kReject || !refresh_.contains(given))
      return OAuthError(400, "invalid_grant", "Token is not active");
    ++counts_.refreshes;
    // When rotating, the old token is erased and a new one issued, so using the old one a second
    // time gets invalid_grant. With kKeep nothing is erased and the answer carries no
    // refresh_token.
    const bool rotate = refresh_mode_ == RefreshMode::kRotate;
    if (rotate) refresh_.erase(given);
    return tokens(rotate);
  }
  return OAuthError(400, "unsupported_grant_type", "Unsupported grant_type");
}

// Needs mu_ held. `expired` is set only for a known token past its deadline and is never cleared,
// so the caller must start it at false. Expired tokens stay in access_, which is how they are told
// from unknown ones. The deadline itself already counts as expired.
bool AccountSide::ValidToken(std::string_view authorization, bool* expired) const {
  if (!authorization.starts_with("Bearer ")) return false;
  auto it = access_.find(std::string(authorization.substr(7)));
  if (it == access_.end()) return false;
  if (SteadyClock::now() >= it->second) {
    if (expired) *expired = true;
    return false;
  }
  return true;
}

// Calls with a valid token are not counted. With a cap of 2, the first two guest calls pass and
// the third is refused; a cap of 0 refuses every guest, and a negative one turns the limit off.
bool AccountSide::AtHomeAllowed(std::string_view authorization) {
  std::lock_guard lock(mu_);
  if (guest_cap_ < 0 || ValidToken(authorization)) return true;
  if (guest_reads_ >= guest_cap_) return false;
  ++guest_reads_;
  return true;
}

// Gives nullopt when the route is not an account route, before any token check. Everything under
// "user" is claimed here, so an unknown route there gets 401 without a good token and 404 with
// one. manga_json is called with mu_ held, so any lock it takes comes after mu_.
std::optional<AccountReply> AccountSide::Api(std::string_view method, std::string_view route,
                                             std::string_view target,
                                             std::string_view authorization, std::string_view body,
                                             const MangaJson& manga_json) {
  const auto parts = Split(route);
  const bool user = !parts.empty() && parts[0] == "user";
  const bool manga_user =
      parts.size() >= 2 && parts[0] == "manga" &&
      ((parts.size() == 2 && (parts[1] == "status" || parts[1] == "read")) ||
       (parts.size() == 3 && (parts[2] == "follow" || parts[2] == "status" || parts[2] == "read")));
  if (!user && !manga_user) return std::nullopt;

  std::lock_guard lock(mu_);
  bool expired = false;
  if (!ValidToken(authorization, &expired)) {
    AccountReply r = ApiError(401, "unauthorized_http_exception",
                              expired ? "The access token expired" : "Not logged in");
    // Only an expired token gets the WWW-Authenticate header, so a client can tell "refresh and
    // retry" from "not signed in".
    if (expired)
      r.headers = {{"WWW-Authenticate",
                    "Bearer error=\"invalid_token\", error_description=\"The access token "
                    "expired\""}};
    return r;
  }
  const auto query =
      Pairs(target.find('?') == std::string_view::npos ? std::string_view()
                                                       : target.substr(target.find('?') + 1));
  const json ok{{"result", "ok"}};

  if (user && parts.size() == 3 && parts[1] == "follows" && parts[2] == "manga" &&
      method == "GET") {
    long limit = 10, offset = 0;
    // atol gives 0 for text that is no number, so "limit=abc" fails the range check below while
    // "offset=abc" reads as 0.
    if (auto l = Get(query, "limit"); !l.empty()) limit = std::atol(l.c_str());
    if (auto o = Get(query, "offset"); !o.empty()) offset = std::atol(o.c_str());
    if (limit < 1 || limit > 100)
      return ApiError(400, "validation_exception",
                      "Error validating /limit: must be between 1 and 100");
    // The window is checked by its end, not its start: offset 9950 with limit 100 reaches 10050
    // and is refused, while offset 9900 just fits.
    if (offset < 0 || offset + limit > 10000)
      return ApiError(400, "bad_request_http_exception", "Result window is too large");
    bool cover = false;
    for (const auto& [k, v] : query)
      if (k == "includes[]" && v == "cover_art") cover = true;
    json data = json::array();
    long i = 0;
    for (const std::string& id : follows_) {
      // Walks the ids in the set's sorted order, not the order they were followed in. With offset
      // 2, ids 0 and 1 are passed over. An id that manga_json gives nothing for is left out of the
      // page.
      if (i++ < offset) continue;
      if (static_cast<long>(data.size()) >= limit) break;
      if (auto m = manga_json(id, cover)) data.push_back(json::parse(*m));
    }
    ++counts_.follow_pages;
    return Json(json{{"result", "ok"},
                     {"response", "collection"},
                     {"data", data},
                     {"limit", limit},
                     {"offset", offset},
                     {"total", follows_.size()}});
  }
  if (user && parts.size() == 4 && parts[1] == "follows" && parts[2] == "manga" &&
      method == "GET") {
    const std::string id = Lower(parts[3]);
    // Both "not followed" and "no such title" answer 404; only the body differs, {"result":"ko"}
    // against an error list.
    if (follows_.contains(id)) return Json(ok);
    if (!manga_json(id, false))
      return ApiError(404, "not_found_http_exception", "Manga does not exist");
    return Json(json{{"result", "ko"}}, 404);
  }
  if (manga_user && parts.size() == 3) {
    const std::string id = Lower(parts[1]);
    // The title is checked before the method, so an unknown title answers 404 even for a method
    // that would get 405.
    if (!manga_json(id, false))
      return ApiError(404, "not_found_http_exception", "Manga does not exist");
    if (parts[2] == "follow") {
      if (method == "POST")
        follows_.insert(id);
      else if (method == "DELETE")
        follows_.erase(id);
      else
        return ApiError(405, "method_not_allowed_http_exception", "Method not allowed");
      return Json(ok);
    }
    if (parts[2] == "status") {
      if (method == "GET") {
        auto it = statuses_.find(id);
        return Json(json{{"result", "ok"},
                         {"status", it == statuses_.end() ? json(nullptr) : json(it->second)}});
      }
      // With exceptions off, a bad body parses to a discarded value, which is no object and so
      // falls into the 400 below.
      json j = json::parse(body, nullptr, false);
      if (!j.is_object() || !j.contains("status"))
        return ApiError(400, "validation_exception", "Error validating /status");
      // An explicit null removes the status, while a body without the key is an error.
      if (j["status"].is_null()) {
        statuses_.erase(id);
      } else if (j["status"].is_string() && KnownStatus(j["status"].get<std::string>())) {
        statuses_[id] = j["status"].get<std::string>();
      } else {
        return ApiError(400, "validation_exception", "Error validating /status");
      }
      return Json(ok);
    }
    // read
    if (method == "GET") {
      json list = json::array();
      for (const auto& c : read_[id]) list.push_back(c);
      return Json(json{{"result", "ok"}, {"data", list}});
    }
    if (method != "POST") return ApiError(405, "method_not_allowed_http_exception", "no");
    // 10,240 bytes still pass; one more is refused.
    if (body.size() > 10 * 1024)
      return ApiError(400, "bad_request_http_exception", "The body is limited to 10KB");
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return ApiError(400, "validation_exception", "Error validating the body");
    // Reads are applied before unreads, so a chapter named in both lists ends up unread. Entries
    // that are not strings are skipped.
    for (const char* key : {"chapterIdsRead", "chapterIdsUnread"}) {
      if (!j.contains(key)) continue;
      if (!j[key].is_array()) return ApiError(400, "validation_exception", "not an array");
      for (const auto& c : j[key]) {
        if (!c.is_string()) continue;
        if (std::string_view(key) == "chapterIdsRead")
          read_[id].insert(Lower(c.get<std::string>()));
        else
          read_[id].erase(Lower(c.get<std::string>()));
      }
    }
    ++counts_.read_posts;
    return Json(ok);
  }
  if (manga_user && parts[1] == "status" && method == "GET") {
    // Without a status in the query the whole map is returned.
    const std::string only = Get(query, "status");
    json map = json::object();
    for (const auto& [id, status] : statuses_)
      if (only.empty() || status == only) map[id] = status;
    return Json(json{{"result", "ok"}, {"statuses", map}});
  }
  if (manga_user && parts[1] == "read" && method == "GET") {
    std::vector<std::string> ids;
    for (const auto& [k, v] : query)
      if (k == "ids[]") ids.push_back(Lower(v));
    // Checked before read_gets goes up, so a request without ids is not counted.
    if (ids.empty()) return ApiError(400, "validation_exception", "Error validating /ids");
    const bool grouped = Get(query, "grouped") == "true" || Get(query, "grouped") == "1";
    ++counts_.read_gets;
    // As the site does: one id answers a flat list even when grouped.
    if (!grouped || ids.size() == 1) {
      json list = json::array();
      for (const auto& id : ids)
        for (const auto& c : read_[id]) list.push_back(c);
      return Json(json{{"result", "ok"}, {"data", list}});
    }
    // Each id asked for gets a key, with an empty array when the title has no read marks. The flat
    // form above joins the lists and loses which title a chapter belongs to.
    json map = json::object();
    for (const auto& id : ids) {
      json list = json::array();
      for (const auto& c : read_[id]) list.push_back(c);
      map[id] = list;
    }
    return Json(json{{"result", "ok"}, {"data", map}});
  }
  return ApiError(404, "not_found_http_exception", "No route matched");
}

void AccountSide::SetAccessLifetime(std::chrono::seconds s) {
  std::lock_guard lock(mu_);
  // Applies to tokens issued from now on; deadlines already stored do not move.
  access_lifetime_ = s;
}
void AccountSide::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // The tokens are backdated rather than erased, so ValidToken still knows them and Api says
  // "expired" instead of "Not logged in". Refresh tokens are untouched.
  for (auto& [token, until] : access_) until = SteadyClock::now() - std::chrono::seconds(1);
}
void AccountSide::SetRefreshMode(RefreshMode mode) {
  std::lock_guard lock(mu_);
  refresh_mode_ = mode;
}
void AccountSide::SetSignInStatus(int status) {
  std::lock_guard lock(mu_);
  sign_in_status_ = status;
}
void AccountSide::SetGuestCap(int chapters) {
  std::lock_guard lock(mu_);
  guest_cap_ = chapters;
  // Guest calls made before this one do not count against the new cap.
  guest_reads_ = 0;
}
void AccountSide::Follow(std::string_view manga_id, bool on) {
  std::lock_guard lock(mu_);
  if (on)
    follows_.insert(Lower(manga_id));
  else
    follows_.erase(Lower(manga_id));
}
void AccountSide::SetStatus(std::string_view manga_id, std::optional<std::string> status) {
  std::lock_guard lock(mu_);
  if (status)
    statuses_[Lower(manga_id)] = *status;
  else
    statuses_.erase(Lower(manga_id));
}
void AccountSide::MarkRead(std::string_view manga_id, std::string_view chapter_id, bool read) {
  std::lock_guard lock(mu_);
  if (read)
    read_[Lower(manga_id)].insert(Lower(chapter_id));
  else
    read_[Lower(manga_id)].erase(Lower(chapter_id));
}
AccountCounts AccountSide::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}
std::set<std::string> AccountSide::Follows() const {
  std::lock_guard lock(mu_);
  return follows_;
}
std::map<std::string, std::string> AccountSide::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}
std::set<std::string> AccountSide::ReadMarks(std::string_view manga_id) const {
  std::lock_guard lock(mu_);
  // Looks up with find, since operator[] would add an entry and cannot be used in a const method.
  auto it = read_.find(Lower(manga_id));
  return it == read_.end() ? std::set<std::string>() : it->second;
}
// counter_ is left alone, so tokens issued after a reset differ from those before it. As access_
// is emptied, an old token now gets "Not logged in", not "expired".
void AccountSide::Reset() {
  std::lock_guard lock(mu_);
  access_lifetime_ = std::chrono::seconds(900);
  refresh_mode_ = RefreshMode::kRotate;
  sign_in_status_ = 400;
  guest_cap_ = -1;
  guest_reads_ = 0;
  access_.clear();
  refresh_.clear();
  follows_.clear();
  statuses_.clear();
  read_.clear();
  counts_ = {};
}

}  // namespace inkloom::fakemangadex
