/*
 * Turns the text of a request into form fields, cookies and clean paths, and fills in the replies
 * handlers send. FormValue takes the Content-Type from the headers, lets ParseMediaType split it
 * and hands the body to ParseQuery or ParseMultipart; the outcome stays in form_ for later calls.
 * ParseMultipart in turn uses ParseMediaType on the Content-Disposition of its parts. The parsers
 * cut views out of the caller's text and copy what they return, reporting malformed input as
 * nullopt or skipping the bad piece. A Response has one body in effect, its own string or a shared
 * buffer, and Redirect and Error write through that same interface.
 */
#include "web/http.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "common/html_escape.h"

namespace inkloom::web {

namespace {

// Folds ASCII letters only, whatever the locale, so bytes from 0x80 up compare exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// HTTP's optional white space: spaces and tabs.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, 'A' (0x41) to 'a' (0x61); no byte other than a
  // letter lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at the first `sep`: what precedes it, and what follows it (or "").
std::pair<std::string_view, std::string_view> Cut(std::string_view s, char sep) {
  auto i = s.find(sep);
  // Without a separator the second part is empty, so "a" and "a=" look alike to callers;
  // ParseMediaType therefore searches for the '/' itself.
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // SerializeHead writes "status code N" in place of an empty phrase, so a status missing here
    // still gives a complete status line.
    default:
      return "";
  }
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  // The view points into fields_ and is good only until the fields next change. A field that is
  // present but empty also gives ""; Has tells the two apart.
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first drops every duplicate whatever its case, and moves the field to the end of the
  // order. The arguments must not view this object's own fields, which are gone before Add copies
  // them.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Keeps fields already under the name; Values returns them all, Get the earliest.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Escapes, paths, queries ----

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the digits, so decoded bytes are not looked at again: "%2B" stays '+' even when
      // a plain '+' means a space, and "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Always gives a rooted path: "a//b/../c/" collects a and b, drops b, adds c and becomes "/a/c/".
// Escapes are not decoded, so "%2e%2e" is an ordinary element.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing = p.back() == '/';
  // Rooted lexical clean: "." goes, ".." drops the element before it (never above the root).
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view e = p.substr(i, j - i);
    // The element is empty when only slashes were left at the end of the path.
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else {
      elems.push_back(e);
    }
    i = j;
  }
  std::string out;
  for (auto e : elems) {
    out.push_back('/');
    out.append(e);
  }
  // Everything cancelled out, as in "/a/..", which leaves the root.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view s) {
  std::multimap<std::string, std::string, std::less<>> out;
  while (!s.empty()) {
    auto [pair, rest] = Cut(s, '&');
    // Moves on before any check, so that a skipped pair cannot stall the loop.
    s = rest;
    // Semicolons once separated pairs too; such pairs are ambiguous and skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto [k, v] = Cut(pair, '=');
    // Decoding comes after the splits, so an escaped separator stays data: "a=1%262" gives a the
    // value "1&2".
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(
    std::string_view v) {
  auto [type, params] = Cut(v, ';');
  type = TrimOWS(type);
  auto [major, minor] = Cut(type, '/');
  // A type without a slash is accepted because ParseMultipart passes "form-data" through here.
  // With a slash the second half must be a token too: "text/" fails on the empty half and "a/b/c"
  // on the '/' in "b/c".
  if (!IsToken(major) || (type.find('/') != std::string_view::npos && !IsToken(minor)))
    return std::nullopt;
  std::pair<std::string, std::map<std::string, std::string>> out{ToLower(type), {}};
  std::string_view rest = params;
  while (true) {
    rest = TrimOWS(rest);
    // Ends the list, also after a closing semicolon: "text/plain;" is accepted with no parameters.
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = TrimOWS(rest.substr(0, eq));
    // The name is all the text before the next '=', so a parameter without a value is caught here:
    // "a;b=1" gives the name "a;b", which is no token.
    if (!IsToken(name)) return std::nullopt;
    rest.remove_prefix(eq + 1);
    rest = TrimOWS(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next character literally, so \" does not close the string. As the
        // very last character it is kept as text, and the missing quote then fails the parse.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          // Puts i past the closing quote, which remove_prefix below must drop along with the
          // text.
          ++i;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      size_t i = 0;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      // An unquoted value may not be empty: "a=" fails, while a="" passes through the quoted
      // branch.
      if (i == 0) return std::nullopt;
      value = rest.substr(0, i);
      rest.remove_prefix(i);
    }
    rest = TrimOWS(rest);
    if (!rest.empty()) {
      // Only a semicolon may follow a value, so text stuck to a closing quote fails the whole
      // parse.
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // Names are folded before the duplicate check, so "A=1; a=2" counts as a repeat. Values keep
    // their case, which matters for a multipart boundary.
    auto key = ToLower(name);
    if (out.second.contains(key)) return std::nullopt;  // a repeated parameter is ambiguous
    out.second.emplace(std::move(key), std::move(value));
  }
  return out;
}

namespace {

// One line of `s` from `pos`: its text without the line ending, and where the next begins.
// nullopt when no line ending follows.
std::optional<std::pair<std::string_view, size_t>> NextLine(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  // For an empty line nl equals pos, and the byte before it is outside the line; taking that for a
  // CR would put end before pos and make the length wrap around.
  size_t end = (nl > pos && s[nl - 1] == '\r') ? nl - 1 : nl;
  return std::pair{s.substr(pos, end - pos), nl + 1};
}

}  // namespace

std::optional<std::multimap<std::string, std::string, std::less<>>> ParseMultipart(
    std::string_view body, std::string_view boundary) {
  // An empty boundary would turn every "--" in the content into a possible delimiter.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  std::multimap<std::string, std::string, std::less<>> out;

  // Skip the preamble up to the first delimiter line.
  size_t pos = 0;
  while (true) {
    auto line = NextLine(body, pos);
    if (!line) return std::nullopt;
    pos = line->second;
    if (TrimOWS(line->first) == dash) break;
    // A closing delimiter with no part before it is a valid form without fields.
    if (TrimOWS(line->first) == dash + "--") return out;
  }

  while (true) {
    // The part's header lines, up to an empty line.
    std::string name, filename;
    // Stays false without a readable Content-Disposition; the part is then scanned to its end like
    // any other, but not stored.
    bool is_form_data = false;
    while (true) {
      auto line = NextLine(body, pos);
      if (!line) return std::nullopt;
      pos = line->second;
      if (line->first.empty()) break;
      auto [hname, hvalue] = Cut(line->first, ':');
      if (!EqualFold(TrimOWS(hname), "Content-Disposition")) continue;
      auto disp = ParseMediaType(TrimOWS(hvalue));
      if (!disp) continue;
      is_form_data = disp->first == "form-data";
      if (auto it = disp->second.find("name"); it != disp->second.end()) name = it->second;
      if (auto it = disp->second.find("filename"); it != disp->second.end()) filename = it->second;
    }
    // The content runs up to the line ending before the next delimiter.
    size_t at = pos;
    size_t found = std::string_view::npos, content_end = 0;
    while (true) {
      size_t d = body.find(dash, at);
      if (d == std::string_view::npos) return std::nullopt;
      // A delimiter is followed by "--", white space or the line ending;
      // "--XyZnot" inside a part is content.
      size_t k = d + dash.size();
      // The delimiter text as the last bytes of the body does not count: the search goes on, finds
      // nothing and the body is refused as cut short.
      bool delimiter = k < body.size() && (body[k] == ' ' || body[k] == '\t' || body[k] == '\r' ||
                                           body[k] == '\n' || body.substr(k, 2) == "--");
      if (!delimiter) {
        at = d + 1;
        continue;
      }
      // The line feed must lie at or after pos; the one that ended the blank header line belongs
      // to the headers, and the case d == pos below covers it.
      if (d >= pos + 1 && body[d - 1] == '\n') {
        // The line ending belongs to the delimiter, not the content. For "42\r\n--X" with pos 0, d
        // is 4 and the CR is at 2, so content_end is 2 and the value is "42".
        content_end = (d >= pos + 2 && body[d - 2] == '\r') ? d - 2 : d - 1;
        found = d;
        break;
      }
      if (d == pos) {  // empty content with the delimiter right after the headers
        content_end = d;
        found = d;
        break;
      }
      // The delimiter text in the middle of a line is content, so the search resumes one byte
      // further on.
      at = d + 1;
    }
    // A part with a non-empty filename is a file and is dropped; one without a name could not be
    // looked up.
    if (is_form_data && !name.empty() && filename.empty())
      out.emplace(name, std::string(body.substr(pos, content_end - pos)));
    size_t after = found + dash.size();
    // The closing delimiter needs no line ending, and whatever follows it is ignored.
    if (body.substr(after, 2) == "--") return out;
    auto line = NextLine(body, after);
    // Only white space may share the delimiter's line: "--X junk" passed the test above because of
    // its space, but is refused here, and the fields gathered so far go with it.
    if (!line || !TrimOWS(line->first).empty()) return std::nullopt;
    pos = line->second;
  }
}

// ---- Request ----

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing in place keeps one entry per name, so PathValue's first match is the only one.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::FormValue(std::string_view name) {
  if (!form_) {
    // Set before parsing, so a body that is refused counts as parsed and gives an empty form from
    // then on. Changes to Body or Header after the first call have no effect.
    form_.emplace();
    if ((Method == "POST" || Method == "PUT" || Method == "PATCH") && !BodyTooLarge) {
      std::string_view ct = Header.Get("Content-Type");
      // A body of undeclared type is treated as plain bytes, which match neither form type, and
      // yields no fields.
      if (ct.empty()) ct = "application/octet-stream";
      if (auto mt = ParseMediaType(ct)) {
        if (mt->first == "application/x-www-form-urlencoded") {
          if (Body.size() <= kMaxFormBody) *form_ = ParseQuery(Body);
        } else if (mt->first == "multipart/form-data") {
          auto b = mt->second.find("boundary");
          if (b != mt->second.end()) {
            if (auto parts = ParseMultipart(Body, b->second)) *form_ = std::move(*parts);
          }
        }
      }
    }
  }
  // The map's std::less<> lets find take the view without building a string from it.
  auto it = form_->find(name);
  return it == form_->end() ? std::string() : it->second;
}

namespace {

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Cookie headers trim only spaces and tabs around names, values and pairs.
std::string_view TrimCookie(std::string_view s) { return TrimOWS(s); }

}  // namespace

// Judges each pair alone, so a bad one does not cost the others: a=1; b="2"; c d=3 gives a as 1
// and b as 2, and drops the third because a name may not contain a space.
std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (std::string_view line : Header.Values("Cookie")) {
    line = TrimCookie(line);
    while (!line.empty()) {
      auto [part, rest] = Cut(line, ';');
      line = rest;
      part = TrimCookie(part);
      if (part.empty()) continue;
      auto [name, value] = Cut(part, '=');
      name = TrimCookie(name);
      if (!IsToken(name)) continue;
      // Needs two characters, so a lone quote is not taken for a pair; it then fails the byte
      // check below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return IsCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      out.push_back(Cookie{std::string(name), std::string(value)});
    }
  }
  return out;
}

Result<Cookie> Request::GetCookie(std::string_view name) const {
  // Parses the headers anew on each call, and names compare with regard to case; to look up
  // several cookies, call Cookies once.
  for (auto& c : Cookies())
    if (c.Name == name) return c;
  return Fail(kNoCookie);
}

// ---- Response ----

void Response::Write(std::string_view bytes) {
  if (shared_body_) {
    // The shared string is const and may have other holders, so it is copied before anything is
    // appended: shared "ab" and then Write("c") gives "abc" here and leaves the buffer as it was.
    body_.assign(*shared_body_);
    shared_body_.reset();
  }
  body_.append(bytes);
}

void Response::SetSharedBody(SharedBody bytes) {
  // Dropping the own bytes matters when `bytes` is null: the body is then empty, which is how
  // Error discards what was written before.
  body_.clear();
  shared_body_ = std::move(bytes);
}

std::string_view Response::Body() const {
  // A shared body takes precedence over body_. The view lasts until the body is next changed.
  if (shared_body_) return *shared_body_;
  return body_;
}

// ---- Aborts ----

RequestAborted::RequestAborted(std::string reason) : reason_(std::move(reason)) {
  // The stack is recorded on construction, so the exception must be built where the request is
  // aborted. At most 32 frames are kept, and trace_ stays empty if the symbols cannot be had.
  std::array<void*, 32> frames;
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (char** names = ::backtrace_symbols(frames.data(), n)) {
    for (int i = 0; i < n; ++i) {
      trace_ += "  ";
      trace_ += names[i];
      trace_ += '\n';
    }
    // backtrace_symbols returns one allocated block holding the strings as well, so the single
    // free releases it all.
    std::free(names);
  }
}

void AbortRequest(std::string reason) { throw RequestAborted(std::move(reason)); }

// ---- Reply forms ----

namespace {

// Location is built from the request path: bytes that are not printable
// ASCII are percent-encoded, so no CR or LF ever reaches the header.
std::string EscapeLocation(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The byte 0xC3 becomes "%C3": 0xC3 >> 4 is 12, 'C', and 0xC3 & 15 is 3. '%' itself passes
    // through, so escapes already in the target are not encoded twice.
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True for "mailto:x". The scan stops at the first character a scheme cannot hold, so the colon in
// "a/b:c" does not count, and "1a:b" fails because a scheme starts with a letter.
bool HasScheme(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return i > 0 && i < url.size() && url[i] == ':' &&
         std::isalpha(static_cast<unsigned char>(url[0]));
}

}  // namespace

void Redirect(Response& w, const Request& r, std::string_view target, int status) {
  std::string url(target);
  // Targets that name a host are left alone; CleanPath would fold the slashes of "//host/x" into
  // "/host/x".
  if (!HasScheme(url) && !url.starts_with("//")) {
    // A relative target is taken relative to the request's directory, then
    // cleaned with its final slash kept.
    if (url.empty() || url[0] != '/') {
      std::string old = r.Path.empty() ? "/" : r.Path;
      // Keeps everything up to the last slash: "/a/b" gives "/a/", so the target "c" becomes
      // "/a/c". Without a slash, npos + 1 wraps to 0, the directory is empty and CleanPath adds
      // the root.
      std::string dir = old.substr(0, old.rfind('/') + 1);
      url = dir + url;
    }
    std::string query;
    // The query is set aside so that slashes and dots in it survive the cleaning:
    // "/a/../b?p=x/../y" becomes "/b?p=x/../y".
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    url = CleanPath(url);  // keeps a final slash
    url += query;
  }

  // Read before the header is set below, as it also decides on the body: a handler that chose its
  // own content type is taken to supply its own body.
  const bool had_content_type = w.Header.Has("Content-Type");
  w.Header.Set("Location", EscapeLocation(url));
  if (!had_content_type && (r.Method == "GET" || r.Method == "HEAD"))
    w.Header.Set("Content-Type", "text/html; charset=utf-8");
  w.Status = status;
  if (!had_content_type && r.Method == "GET") {
    std::string body = "<a href=\"" + HtmlEscaped(url) + "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

void Error(Response& w, std::string_view message, int status) {
  // Whatever the handler had prepared is replaced: this length described the old body, and the
  // null shared body below clears the bytes.
  w.Header.Del("Content-Length");
  w.Header.Set("Content-Type", "text/plain; charset=utf-8");
  w.Header.Set("X-Content-Type-Options", "nosniff");
  w.Status = status;
  w.SetSharedBody(nullptr);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

// ---- Content sniffing ----

namespace {

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature: after leading white space, `sig` in any case and then a space or ">".
bool MatchHtml(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(data[i])) ++i;
  data.remove_prefix(i);
  // One byte more than the signature is needed, for the closing character checked at the end.
  if (data.size() < sig.size() + 1) return false;
  for (size_t j = 0; j < sig.size(); ++j) {
    unsigned char d = data[j];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the signature has
    // a letter, since it would change '<' and '!' and they would never match.
    if (sig[j] >= 'A' && sig[j] <= 'Z') d &= 0xDF;
    if (d != static_cast<unsigned char>(sig[j])) return false;
  }
  // Without this check "<B" would also match "<BUTTON" and "<A" would match "<ABBR".
  unsigned char end = data[sig.size()];
  return end == ' ' || end == '>';
}

}  // namespace

// Tries the tests in order and the first match wins: HTML, XML, the fixed prefixes, WebP, and last
// a scan for binary bytes. Empty data passes the scan and counts as text, though SerializeHead
// does not ask for an empty body.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (auto sig : kHtml)
    if (MatchHtml(data, sig)) return "text/html; charset=utf-8";
  {
    size_t i = 0;
    while (i < data.size() && IsWS(data[i])) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view prefix;
    std::string_view type;
  };
  // Entries that begin with a zero byte give their length, because a view built from the bare
  // literal would end at that byte and the empty prefix would match any data. Unlike the HTML
  // signatures, these must stand at the very start.
  static constexpr Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& e : kExact)
    if (data.starts_with(e.prefix)) return e.type;
  // Bytes 4 to 7 hold the RIFF chunk's size and vary, so they are skipped; the second mark covers
  // bytes 8 to 13, hence the minimum of 14.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  size_t i = 0;
  while (i < data.size() && IsWS(data[i])) ++i;
  for (; i < data.size(); ++i) {
    unsigned char c = data[i];
    // One such control byte makes the data binary. Tab, LF, FF, CR and ESC (0x1B) are let through,
    // as are bytes from 0x80 up, so UTF-8 text stays text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace inkloom::web
