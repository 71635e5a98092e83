/*
 * Turns page templates with {{...}} actions into a tree of nodes once, then renders that tree
 * against a view model as often as needed. While the parser reads the actions, it runs the fixed
 * text through a small HTML state machine, so each insertion is given its escaping, or refused, by
 * the place where it stands. Parser and walker share one Ctx, which carries over between stretches
 * of text and is saved and joined around branches. Rendering walks the nodes with a current value
 * and looks fields up by name. Syntax and context errors appear at parse time; unknown fields
 * appear only when a render reaches them.
 */
#include "view/template.h"

#include <fmt/core.h>

#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "view/escape.h"

namespace inkloom::view {
namespace {

// ---------------------------------------------------------------------------
// Values: a borrowed view onto part of a view model.

struct Nil {};  // no view model at all
using SettingsMap = std::map<std::string, database::Setting>;
using Ref =
    std::variant<Nil, std::string_view, int64_t, const MenuViewModel*, const MangaViewModel*,
                 const ImageViewModel*, const Image*, const SettingsMap*, const database::Setting*,
                 const std::vector<MangaViewModel>*, const std::vector<Image>*,
                 const ErrorViewModel*, const TitleViewModel*, const ChapterRowViewModel*,
                 const std::vector<ChapterRowViewModel>*, const SearchViewModel*,
                 const SearchResultViewModel*, const std::vector<SearchResultViewModel>*,
                 const SafeHtml*, const AccountViewModel*, const DownloadsViewModel*,
                 const DownloadRowViewModel*, const std::vector<DownloadRowViewModel>*>;

// Indexed by Ref::index(), so the order must follow the variant's alternatives one for one. The
// static_assert below catches a missing name but not two that are swapped. A new alternative also
// needs its fields in FieldOf and, if it is a list, a line in Truthy and a loop in Exec.
constexpr const char* kTypeNames[] = {"no view model",
                                      "text",
                                      "integer",
                                      "MenuViewModel",
                                      "MangaViewModel",
                                      "ImageViewModel",
                                      "Image",
                                      "Settings",
                                      "Setting",
                                      "list of MangaViewModel",
                                      "list of Image",
                                      "ErrorViewModel",
                                      "TitleViewModel",
                                      "ChapterRowViewModel",
                                      "list of ChapterRowViewModel",
                                      "SearchViewModel",
                                      "SearchResultViewModel",
                                      "list of SearchResultViewModel",
                                      "safe HTML",
                                      "AccountViewModel",
                                      "DownloadsViewModel",
                                      "DownloadRowViewModel",
                                      "list of DownloadRowViewModel"};
static_assert(std::size(kTypeNames) == std::variant_size_v<Ref>);

// A setting the map does not hold reads as this empty record.
const database::Setting kNoSetting{};

// Looks up one field by its exact, case-sensitive name. The result borrows from the view model as
// a view or a pointer, so the model must stay alive and unchanged while a render uses it. An empty
// optional means "no such field", which Resolve turns into an error. Text, integers, lists and
// safe HTML have no branch here, so a path like .Title.X fails with "text has no field X".
std::optional<Ref> FieldOf(const Ref& r, std::string_view f) {
  if (auto* m = std::get_if<const MenuViewModel*>(&r)) {
    if (f == "Settings") return &(*m)->Settings;
    if (f == "Mangas") return &(*m)->Mangas;
    if (f == "Notice") return std::string_view((*m)->Notice);
    if (f == "Downloads") return std::string_view((*m)->Downloads);
    if (f == "Filter") return std::string_view((*m)->Filter);
    if (f == "Showing") return std::string_view((*m)->Showing);
    if (f == "PrevUrl") return std::string_view((*m)->PrevUrl);
    if (f == "NextUrl") return std::string_view((*m)->NextUrl);
  } else if (auto* row = std::get_if<const MangaViewModel*>(&r)) {
    const MangaViewModel& v = **row;
    if (f == "ID") return v.ID;
    if (f == "Title") return std::string_view(v.Title);
    if (f == "Number") return std::string_view(v.Number);
    if (f == "LastNumber") return std::string_view(v.LastNumber);
    if (f == "LastTime") return std::string_view(v.LastTime);
    if (f == "Url") return std::string_view(v.Url);
    if (f == "ThumbnailUrl") return std::string_view(v.ThumbnailUrl);
    if (f == "TitleUrl") return std::string_view(v.TitleUrl);
    if (f == "NewCount") return std::string_view(v.NewCount);
    if (f == "SiteStatus") return std::string_view(v.SiteStatus);
    if (f == "Volume") return std::string_view(v.Volume);
    if (f == "Source") return std::string_view(v.Source);
  } else if (auto* iv = std::get_if<const ImageViewModel*>(&r)) {
    if (f == "Title") return std::string_view((*iv)->Title);
    if (f == "Images") return &(*iv)->Images;
    if (f == "Notice") return std::string_view((*iv)->Notice);
    if (f == "Credit") return std::string_view((*iv)->Credit);
    if (f == "SubUrl") return std::string_view((*iv)->SubUrl);
    if (f == "Address") return std::string_view((*iv)->Address);
    if (f == "ReaderNotice") return std::string_view((*iv)->ReaderNotice);
    if (f == "ReaderRetry") return std::string_view((*iv)->ReaderRetry);
  } else if (auto* img = std::get_if<const Image*>(&r)) {
    if (f == "Path") return std::string_view((*img)->Path);
    if (f == "Index") return (*img)->Index;
  } else if (auto* map = std::get_if<const SettingsMap*>(&r)) {
    // Any name is a key; a name the map lacks reads as an empty setting.
    auto it = (*map)->find(std::string(f));
    // This branch always returns, so a misspelt setting name gives empty text on the page and not
    // the error that other misspelt fields cause. Both pointers outlive the render: one points
    // into the map, the other at a constant of the program.
    return it == (*map)->end() ? &kNoSetting : &it->second;
  } else if (auto* s = std::get_if<const database::Setting*>(&r)) {
    if (f == "Name") return std::string_view((*s)->Name);
    if (f == "Value") return std::string_view((*s)->Value);
    if (f == "Default") return std::string_view((*s)->Default);
  } else if (auto* e = std::get_if<const ErrorViewModel*>(&r)) {
    if (f == "Title") return std::string_view((*e)->Title);
    if (f == "Message") return std::string_view((*e)->Message);
    if (f == "Detail") return std::string_view((*e)->Detail);
    if (f == "Link") return std::string_view((*e)->Link);
    if (f == "SignIn") return std::string_view((*e)->SignIn);
    if (f == "Theme") return std::string_view((*e)->Theme);
  } else if (auto* t = std::get_if<const TitleViewModel*>(&r)) {
    const TitleViewModel& v = **t;
    if (f == "Theme") return std::string_view(v.Theme);
    if (f == "Title") return std::string_view(v.Title);
    if (f == "Cover") return std::string_view(v.Cover);
    if (f == "Description") return std::string_view(v.Description);
    // Returned as a pointer to SafeHtml, not as text like Description above. That type is what
    // lets Exec write it without escaping, and only in element text.
    if (f == "DescriptionHtml") return &v.DescriptionHtml;
    if (f == "FollowUrl") return std::string_view(v.FollowUrl);
    if (f == "FollowText") return std::string_view(v.FollowText);
    if (f == "FollowOn") return v.FollowOn;
    if (f == "SiteStatus") return std::string_view(v.SiteStatus);
    if (f == "Status") return std::string_view(v.Status);
    if (f == "Year") return std::string_view(v.Year);
    if (f == "Rating") return std::string_view(v.Rating);
    if (f == "Source") return std::string_view(v.Source);
    if (f == "ContinueUrl") return std::string_view(v.ContinueUrl);
    if (f == "ContinueText") return std::string_view(v.ContinueText);
    if (f == "StartUrl") return std::string_view(v.StartUrl);
    if (f == "Summary") return std::string_view(v.Summary);
    if (f == "Notice") return std::string_view(v.Notice);
    if (f == "Chapters") return &v.Chapters;
    if (f == "DownloadRef") return std::string_view(v.DownloadRef);
    if (f == "DownloadedCount") return v.DownloadedCount;
    if (f == "Keepable") return v.Keepable;
    if (f == "Kept") return v.Kept;
    if (f == "TitleRef") return std::string_view(v.TitleRef);
    if (f == "Back") return std::string_view(v.Back);
  } else if (auto* c = std::get_if<const ChapterRowViewModel*>(&r)) {
    const ChapterRowViewModel& v = **c;
    if (f == "Number") return std::string_view(v.Number);
    if (f == "Title") return std::string_view(v.Title);
    if (f == "Group") return std::string_view(v.Group);
    if (f == "Date") return std::string_view(v.Date);
    if (f == "Url") return std::string_view(v.Url);
    if (f == "External") return std::string_view(v.External);
    if (f == "Read") return v.Read;
    if (f == "Last") return v.Last;
    if (f == "Downloaded") return v.Downloaded;
    if (f == "DownloadId") return v.DownloadId;
    if (f == "DownloadState") return std::string_view(v.DownloadState);
    if (f == "DownloadTitle") return std::string_view(v.DownloadTitle);
  } else if (auto* sv = std::get_if<const SearchViewModel*>(&r)) {
    const SearchViewModel& v = **sv;
    if (f == "Theme") return std::string_view(v.Theme);
    if (f == "Heading") return std::string_view(v.Heading);
    if (f == "Query") return std::string_view(v.Query);
    if (f == "Notice") return std::string_view(v.Notice);
    if (f == "Summary") return std::string_view(v.Summary);
    if (f == "SignIn") return std::string_view(v.SignIn);
    if (f == "PrevUrl") return std::string_view(v.PrevUrl);
    if (f == "NextUrl") return std::string_view(v.NextUrl);
    if (f == "Results") return &v.Results;
  } else if (auto* a = std::get_if<const AccountViewModel*>(&r)) {
    const AccountViewModel& v = **a;
    if (f == "Theme") return std::string_view(v.Theme);
    if (f == "SignedIn") return v.SignedIn;
    if (f == "Username") return std::string_view(v.Username);
    if (f == "Notice") return std::string_view(v.Notice);
    if (f == "Detail") return std::string_view(v.Detail);
  } else if (auto* sr = std::get_if<const SearchResultViewModel*>(&r)) {
    const SearchResultViewModel& v = **sr;
    if (f == "Title") return std::string_view(v.Title);
    if (f == "Cover") return std::string_view(v.Cover);
    if (f == "Year") return std::string_view(v.Year);
    if (f == "Status") return std::string_view(v.Status);
    if (f == "Rating") return std::string_view(v.Rating);
    if (f == "Url") return std::string_view(v.Url);
  } else if (auto* d = std::get_if<const DownloadsViewModel*>(&r)) {
    const DownloadsViewModel& v = **d;
    if (f == "Theme") return std::string_view(v.Theme);
    if (f == "Summary") return std::string_view(v.Summary);
    if (f == "DiskUsed") return std::string_view(v.DiskUsed);
    if (f == "Notice") return std::string_view(v.Notice);
    if (f == "Active") return v.Active;
    if (f == "Items") return &v.Items;
  } else if (auto* dr = std::get_if<const DownloadRowViewModel*>(&r)) {
    const DownloadRowViewModel& v = **dr;
    if (f == "Id") return v.Id;
    if (f == "Name") return std::string_view(v.Name);
    if (f == "State") return std::string_view(v.State);
    if (f == "Progress") return std::string_view(v.Progress);
    if (f == "Error") return std::string_view(v.Error);
    if (f == "File") return std::string_view(v.File);
    if (f == "Failed") return v.Failed;
    if (f == "Done") return v.Done;
  }
  return std::nullopt;
}

// Decides a plain {{if}}. Empty text, zero, empty lists, empty maps, empty safe HTML and an absent
// view model are false. A record is true whatever it holds, and that includes a setting the map
// lacks: {{if .Settings.X}} holds even then, while {{if .Settings.X.Value}} tests the text. A list
// type without its own line here would fall through and count as true even when empty.
bool Truthy(const Ref& r) {
  if (std::holds_alternative<Nil>(r)) return false;
  if (auto* s = std::get_if<std::string_view>(&r)) return !s->empty();
  if (auto* i = std::get_if<int64_t>(&r)) return *i != 0;
  if (auto* l = std::get_if<const std::vector<MangaViewModel>*>(&r)) return !(*l)->empty();
  if (auto* l = std::get_if<const std::vector<Image>*>(&r)) return !(*l)->empty();
  if (auto* l = std::get_if<const std::vector<ChapterRowViewModel>*>(&r)) return !(*l)->empty();
  if (auto* l = std::get_if<const std::vector<SearchResultViewModel>*>(&r)) return !(*l)->empty();
  if (auto* l = std::get_if<const std::vector<DownloadRowViewModel>*>(&r)) return !(*l)->empty();
  if (auto* m = std::get_if<const SettingsMap*>(&r)) return !(*m)->empty();
  if (auto* h = std::get_if<const SafeHtml*>(&r)) return !(*h)->html().empty();
  return true;  // a record
}

// ---------------------------------------------------------------------------
// The parsed form.

// kText: element text, the one place safe HTML is written as it is.
enum class Escape { kHtml, kUrl, kText };

// ".Settings.Size.Value" is held as the three fields Settings, Size and Value, and "." as no
// fields at all. Resolve applies them from left to right, starting at the current value.
struct Path {
  std::vector<std::string> fields;  // empty: the current value itself
  std::string text;                 // as written, for messages
};

// One step of the page. The kind decides which of the members below are used; the rest keep their
// defaults. A node owns its branches by value, so a finished tree is a plain nested structure
// without links back into the template text.
struct Node {
  enum Kind { kText, kInsert, kIf, kRange } kind = kText;
  int line = 0;
  std::string text;  // kText: the bytes to write
  Path path;         // kInsert, kRange, kIf
  Escape escape = Escape::kHtml;
  std::optional<std::string> equals;  // kIf: compare with this text instead of testing truth
  std::vector<Node> body;             // kIf: then-branch; kRange: repeated part
  std::vector<Node> alt;              // kIf: else-branch
};

// ---------------------------------------------------------------------------
// The HTML context: where in the document the next byte of page text lands.

enum class St {
  kText,
  kTagOpen,  // after "<"
  kTagName,
  kTag,  // inside a tag, between attributes
  kAttrName,
  kAfterAttrName,  // white space after a name; "=" may follow
  kBeforeValue,    // after "="
  kValueDQ,
  kValueSQ,
  kValueUnquoted,
  kComment,  // <!-- ... -->, dropped
  kDecl,     // <!DOCTYPE ...> and the like
  kRawText,  // inside title, textarea, style or script
  kCssComment,
  kCssString,
};

// Indexed by the number of an St value, so the order has to match that enum by hand. Several
// states share a name because the words are for a template author, who does not need the finer
// steps inside a tag.
constexpr const char* kStateNames[] = {"element text",
                                       "a tag",
                                       "a tag name",
                                       "a tag",
                                       "an attribute name",
                                       "a tag",
                                       "a tag",
                                       "an attribute value",
                                       "an attribute value",
                                       "an unquoted attribute value",
                                       "an HTML comment",
                                       "a declaration",
                                       "raw text",
                                       "a style sheet comment",
                                       "a style sheet string"};

enum class Elem { kNone, kTitle, kTextarea, kStyle, kScript };

// Indexed by Elem. ElemOf casts an index found here straight back to the enum, so the two must
// keep the same order, with index 0 kept for "no such element".
constexpr std::string_view kElemNames[] = {"", "title", "textarea", "style", "script"};

// How an attribute's value will be read by the browser. Only kPlain and kUrl accept insertions;
// EscapeHere refuses the other three.
enum class AttrKind { kPlain, kUrl, kScript, kStyle, kUnknown };

// Everything the parser must remember about its place in the HTML between two stretches of fixed
// text. It is a plain copyable value, so that a section can save it at the start, restore it for
// {{else}} and compare the ends of both branches. When a field is added, Join has to decide
// whether the branches must agree on it.
struct Ctx {
  St st = St::kText;
  Elem elem = Elem::kNone;  // in kRawText: the element; in a start tag: what it will open
  bool end_tag = false;
  AttrKind attr = AttrKind::kPlain;
  bool value_has_text = false;  // fixed or inserted text already in this attribute value
  char css_quote = 0;
  std::string name;     // the tag or attribute name being read
  size_t raw_from = 0;  // in kRawText of a style or script: where its content began in the output
};

// Sorts an attribute by its name, which must already be in lower case, as the walker stores it.
// URL names match only as a whole: "data" takes a URL, while "data-id" is plain. Every name that
// begins with "on" counts as script, so event attributes need no list of their own.
AttrKind KindOf(std::string_view attr) {
  static constexpr std::string_view kUrlAttrs[] = {
      "href",       "src",  "action",   "formaction", "cite",   "poster",
      "background", "data", "manifest", "longdesc",   "usemap", "codebase"};
  for (auto u : kUrlAttrs)
    if (attr == u) return AttrKind::kUrl;
  if (attr.starts_with("on")) return AttrKind::kScript;
  if (attr == "style") return AttrKind::kStyle;
  if (attr == "srcset") return AttrKind::kUnknown;  // a list of URLs, not one
  return AttrKind::kPlain;
}

// Finds the elements whose content is not parsed as markup. The loop begins at 1 to skip the entry
// that stands for no element, and any other tag gives kNone.
Elem ElemOf(std::string_view tag) {
  for (size_t i = 1; i < std::size(kElemNames); ++i)
    if (tag == kElemNames[i]) return static_cast<Elem>(i);
  return Elem::kNone;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only `s` is folded to lower case, so `prefix` must be given in lower case. `at` must not exceed
// s.size(), or the subtraction wraps round to a huge number and the length test passes; the caller
// checks for "</" first, which guarantees it.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[at + i]) != prefix[i]) return false;
  return true;
}

// Walks fixed page text through the HTML states, copying it to the output
// except for comments.
class ContextWalker {
 public:
  // `blocks` receives the content of every style and script element as it
  // reaches the page.
  ContextWalker(Ctx& ctx, std::vector<InlineBlock>& blocks) : c_(ctx), blocks_(blocks) {}

  // Feeds one stretch of fixed text; appends what reaches the page to `out`.
  void Feed(std::string_view s, std::string& out) {
    // In the switch, `break` leads to the end of the loop, where the byte is copied and passed.
    // `continue` skips that: either the bytes were already dealt with, or the state has changed
    // and the same byte must be looked at again under the new one.
    size_t i = 0;
    while (i < s.size()) {
      const char ch = s[i];
      switch (c_.st) {
        case St::kText:
          if (ch == '<') {
            if (s.substr(i + 1).starts_with("!--")) {
              c_.st = St::kComment;
              // Nothing of the comment is copied, so the output length now marks the spot where it
              // would have stood. DropCommentLine looks back from there to see whether the line
              // was otherwise blank.
              comment_start_ = out.size();
              i += 4;
              continue;
            }
            c_.st = St::kTagOpen;
            c_.end_tag = false;
          }
          break;
        case St::kTagOpen:
          if (IsAlpha(ch)) {
            c_.st = St::kTagName;
            c_.name.assign(1, Lower(ch));
          } else if (ch == '/' && !c_.end_tag) {
            c_.end_tag = true;
          } else if (ch == '!' || ch == '?') {
            c_.st = St::kDecl;
          } else {
            c_.st = St::kText;  // a lone "<" is text
            c_.end_tag = false;
            // The byte after "<" is examined again as text. In "a < b" the space brings the walker
            // back here, and in "<<p>" the second "<" can still open a tag.
            continue;
          }
          break;
        case St::kTagName:
          if (IsSpace(ch) || ch == '/' || ch == '>') {
            // Only a start tag may open raw text, so an end tag clears the element. The element is
            // kept through the attributes, since CloseTag needs it at the ">" to know what
            // follows.
            c_.elem = c_.end_tag ? Elem::kNone : ElemOf(c_.name);
            c_.st = St::kTag;
            continue;  // let the tag state see the byte
          }
          c_.name.push_back(Lower(ch));
          break;
        case St::kTag:
          if (ch == '>') {
            CloseTag(out);
          } else if (ch == '=') {
            c_.st = St::kBeforeValue;  // a value with no name we know: nothing may go in
            c_.attr = AttrKind::kUnknown;
          } else if (!IsSpace(ch) && ch != '/') {
            c_.st = St::kAttrName;
            c_.name.assign(1, Lower(ch));
          }
          break;
        case St::kAttrName:
        case St::kAfterAttrName:
          // The two states differ in one point: after white space a further letter begins a new
          // attribute, while without it the letter extends the name. So in `disabled value="x"`
          // the name is reset at the "v", and KindOf sees "value", yet `value = "x"` with spaces
          // around the "=" still counts as one attribute.
          if (ch == '=') {
            c_.st = St::kBeforeValue;
            c_.attr = KindOf(c_.name);
          } else if (ch == '>') {
            CloseTag(out);
          } else if (ch == '/') {
            c_.st = St::kTag;
          } else if (IsSpace(ch)) {
            c_.st = St::kAfterAttrName;
          } else if (c_.st == St::kAfterAttrName) {
            c_.st = St::kAttrName;
            c_.name.assign(1, Lower(ch));
          } else {
            c_.name.push_back(Lower(ch));
          }
          break;
        case St::kBeforeValue:
          // Starts afresh for each value. EscapeHere relies on this flag to tell whether an
          // insertion would be the first thing in a URL.
          c_.value_has_text = false;
          if (ch == '"') {
            c_.st = St::kValueDQ;
          } else if (ch == '\'') {
            c_.st = St::kValueSQ;
          } else if (ch == '>') {
            CloseTag(out);
          } else if (!IsSpace(ch)) {
            c_.st = St::kValueUnquoted;
          }
          break;
        case St::kValueDQ:
        case St::kValueSQ:
          if (ch == (c_.st == St::kValueDQ ? '"' : '\'')) {
            c_.st = St::kTag;
            // Forgetting the attribute's kind makes all places after a quoted value equal, so two
            // branches that end behind different attributes can still be joined.
            c_.attr = AttrKind::kPlain;
          } else {
            c_.value_has_text = true;
          }
          break;
        case St::kValueUnquoted:
          if (IsSpace(ch)) {
            c_.st = St::kTag;
          } else if (ch == '>') {
            CloseTag(out);
          }
          break;
        case St::kComment: {
          const size_t end = s.find("-->", i);
          // The stretch ended inside the comment, because an action stands in it. The state stays
          // kComment and the next Feed goes on looking for the end. Only a template comment can
          // stand there: EscapeHere and SectionAllowed refuse insertions and sections in this
          // state.
          if (end == std::string_view::npos) return;  // the comment goes on
          c_.st = St::kText;
          i = end + 3;
          DropCommentLine(s, i, out);
          continue;
        }
        case St::kDecl:
          if (ch == '>') c_.st = St::kText;
          break;
        case St::kRawText: {
          const std::string_view elem = kElemNames[static_cast<size_t>(c_.elem)];
          // Only "</name" followed by white space, "/" or ">" ends raw text.
          const size_t after = i + 2 + elem.size();
          // Raw text ends only at its own end tag, in any letter case. Inside a script, "</b>" and
          // "</scripts>" are ordinary text: the first has another name, and the second goes on
          // with a letter where the name should end.
          if (ch == '<' && s.substr(i + 1).starts_with("/") && StartsWithNoCase(s, i + 2, elem) &&
              (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
            // The block is cut from the output and not from the template text, so it matches the
            // page byte for byte, with comments dropped and white space trimmed by actions already
            // gone. It must be taken before the "</" is appended below.
            if (c_.elem == Elem::kStyle || c_.elem == Elem::kScript)
              blocks_.push_back({c_.elem == Elem::kScript, out.substr(c_.raw_from)});
            // The "</" is copied as it is and the walker then reads the tag name in the usual way.
            // Setting end_tag here keeps this closing tag from opening raw text again.
            out.append(s.substr(i, 2));
            i += 2;
            c_.st = St::kTagName;
            c_.end_tag = true;
            c_.name.clear();
            continue;
          }
          // Only style sheets lose their comments. Text that looks like a comment in a script,
          // title or textarea is copied unchanged.
          if (c_.elem == Elem::kStyle) {
            if (ch == '/' && s.substr(i + 1).starts_with("*")) {
              c_.st = St::kCssComment;
              comment_start_ = out.size();
              i += 2;
              continue;
            }
            if (ch == '"' || ch == '\'') {
              c_.st = St::kCssString;
              c_.css_quote = ch;
            }
          }
          break;
        }
        case St::kCssComment: {
          const size_t end = s.find("*/", i);
          if (end == std::string_view::npos) return;
          c_.st = St::kRawText;
          i = end + 2;
          DropCommentLine(s, i, out);
          continue;
        }
        case St::kCssString:
          // A backslash and the byte after it are copied as a pair, so an escaped quote does not
          // end the string.
          if (ch == '\\' && i + 1 < s.size()) {
            out.append(s.substr(i, 2));
            i += 2;
            continue;
          }
          if (ch == c_.css_quote) {
            c_.st = St::kRawText;
            c_.css_quote = 0;
          }
          break;
      }
      out.push_back(ch);
      ++i;
    }
  }

 private:
  // `out` does not hold the ">" yet; the raw text begins after it.
  void CloseTag(const std::string& out) {
    // The content of a style or script is later cut from this offset. The ">" is appended by the
    // caller after this returns, hence the 1: with "<style>" as the whole output, out.size() is 6
    // here and the content begins at 7.
    c_.raw_from = out.size() + 1;
    // A "/" before the ">" is passed over in the tag state, so "<script/>" opens raw text just as
    // "<script>" does, which is how HTML reads it.
    c_.st = (!c_.end_tag && c_.elem != Elem::kNone) ? St::kRawText : St::kText;
    if (c_.st == St::kText) c_.elem = Elem::kNone;
    c_.end_tag = false;
    c_.attr = AttrKind::kPlain;
    c_.name.clear();
  }

  // A comment that stood alone on its line takes the line with it, so the
  // page keeps no blank lines where notes were.
  void DropCommentLine(std::string_view s, size_t& i, std::string& out) const {
    // Finds where the comment's line begins in the output. With "a\n  " written, comment_start_ is
    // 4, the newline is at 1 and the line begins at 2. The search starts one byte before the
    // comment, and the zero cases keep that subtraction from wrapping and treat the start of the
    // output as a line start.
    const size_t line_start = out.find_last_of('\n', comment_start_ == 0 ? 0 : comment_start_ - 1);
    const size_t from =
        (comment_start_ == 0 || line_start == std::string::npos) ? 0 : line_start + 1;
    // Anything but blanks in front of the comment means the line has other content, so it is left
    // as it is.
    for (size_t k = from; k < comment_start_; ++k)
      if (out[k] != ' ' && out[k] != '\t') return;
    size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
    // Other text follows on the same line, so it must stay together with the white space before
    // it. Reaching the end of the stretch counts as a blank rest of the line.
    if (j < s.size() && s[j] != '\n') return;
    // Removes the indentation already written and steps past the newline in the input. "a\n  <!--
    // note -->\nb" thus becomes "a\nb", with the first newline kept and the second one gone.
    out.resize(from);
    i = j < s.size() ? j + 1 : j;
  }

  Ctx& c_;
  std::vector<InlineBlock>& blocks_;
  size_t comment_start_ = 0;  // where in `out` the current comment would have begun
};

// Contexts reached at the ends of two branches must agree, or the text after
// them would mean different things. A finished attribute name and the space
// between attributes are the same place.
Ctx Normalised(Ctx c) {
  // In `<option {{if .Kept}}selected{{end}}>` the branch ends in an attribute name and the empty
  // alternative ends between attributes. Both become kTag here, so they agree. Clearing the name
  // also means that letters after the {{end}} begin a new attribute.
  if (c.st == St::kAttrName || c.st == St::kAfterAttrName) {
    c.st = St::kTag;
    c.name.clear();
  }
  return c;
}

// Merges the contexts at the ends of two branches, or returns nothing if the text after them would
// be read differently. The names and raw_from are not compared; the result takes them from the
// first context.
std::optional<Ctx> Join(const Ctx& a0, const Ctx& b0) {
  Ctx a = Normalised(a0), b = Normalised(b0);
  if (a.st != b.st || a.elem != b.elem || a.end_tag != b.end_tag || a.attr != b.attr ||
      a.css_quote != b.css_quote)
    return std::nullopt;
  // Text counts as present only if both branches wrote some. In `href="{{if
  // .Title}}/a{{end}}{{.Url}}"` the skipped branch leaves the value empty, so the flag becomes
  // false and the insertion of .Url is refused as the beginning of a URL.
  a.value_has_text = a.value_has_text && b.value_has_text;
  return a;
}

// Says where {{if}}, {{range}}, {{else}} and {{end}} may stand: in element text, between
// attributes, in an attribute name, and in quoted values. Raw text is not in the list, so a
// <title> can hold an insertion but no section, and the content of a style or script is the same
// for every render.
bool SectionAllowed(St st) {
  switch (st) {
    case St::kText:
    case St::kTag:
    case St::kAttrName:
    case St::kAfterAttrName:
    case St::kValueDQ:
    case St::kValueSQ:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The parser.

class Parser {
 public:
  // Both arguments are kept as views and must outlive the parser. The tree, context and line count
  // build up in the members, so one parser serves one Run.
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // The content of each style and script element, once Run has succeeded.
  std::vector<InlineBlock> TakeBlocks() { return std::move(blocks_); }

  // Cuts the template into fixed text and actions and feeds both in page order to the same
  // context. The order matters: the text in front of an action must have passed through the walker
  // before the action asks where it stands.
  Result<std::vector<Node>> Run() {
    std::vector<Node> root;
    size_t pos = 0;
    bool trim_next = false;
    while (true) {
      const size_t open = text_.find("{{", pos);
      std::string_view lit =
          text_.substr(pos, open == std::string_view::npos ? text_.npos : open - pos);
      // White space goes before the text reaches the walker. From "a {{- .Title -}} b" the walker
      // sees "a" and "b", so the title is written with no space on either side.
      if (trim_next) lit = TrimLeft(lit);
      // Errors found from here on carry the line of the action about to be read, or the last line
      // if no action follows.
      line_ = LineAt(open == std::string_view::npos ? text_.size() : open);
      if (open == std::string_view::npos) {
        AddText(lit);
        break;
      }
      std::string_view body_start = text_.substr(open + 2);
      if (body_start.starts_with("- ")) lit = TrimRight(lit);
      AddText(lit);
      // The first "}}" ends the action, even within quotes or a template comment, so neither can
      // contain those two characters.
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return Error("unclosed action");
      std::string_view action = text_.substr(open + 2, close - open - 2);
      trim_next = false;
      if (action.starts_with("- ")) action.remove_prefix(2);
      if (action.ends_with(" -")) {
        action.remove_suffix(2);
        trim_next = true;
      }
      pos = close + 2;
      if (auto st = Action(Trim(action)); !st) return std::unexpected(st.error());
    }
    // fmt writes "{{" as a single brace, so this reads "{{if}} has no {{end}}". The innermost open
    // section is the one named.
    if (!stack_.empty())
      return Error(fmt::format("{{{{{}}}}} has no {{{{end}}}}", stack_.back().what));
    // A page must finish in element text. This catches a quote, tag, comment or raw-text element
    // that was never closed, since the walker would still be inside it.
    if (ctx_.st != St::kText)
      return Error(fmt::format("the page ends inside {}", kStateNames[static_cast<int>(ctx_.st)]));
    return std::move(root_);
  }

 private:
  // An open section. `node` points into a vector that must not grow while the frame is open, and
  // it does not: new nodes go to the innermost section's own branches until {{end}} removes the
  // frame. `start` is the context both branches begin from.
  struct Frame {
    Node* node;
    const char* what;  // "if" or "range"
    Ctx start;
    std::optional<Ctx> then_end;  // set once {{else}} is seen
  };

  // The list that new nodes are appended to: the page itself, or the branch of the innermost
  // section that is being read. Seeing {{else}} is what moves it from body to alt.
  std::vector<Node>& Current() {
    if (stack_.empty()) return root_;
    Frame& f = stack_.back();
    return f.then_end ? f.node->alt : f.node->body;
  }

  void AddText(std::string_view lit) {
    if (lit.empty()) return;
    std::vector<Node>& list = Current();
    // Fixed text on both sides of a template comment lands in one node, because such a comment
    // adds none. This also keeps a style or script that contains one within a single string, as
    // raw_from requires.
    if (list.empty() || list.back().kind != Node::kText) {
      list.push_back(Node{});
      list.back().line = line_;
    }
    // The walker is made anew for each stretch, while the HTML state lives on in ctx_, which it
    // changes in place.
    ContextWalker(ctx_, blocks_).Feed(lit, list.back().text);
    // A stretch made up only of dropped comments leaves nothing to write, so its node is removed
    // again.
    if (list.back().text.empty()) list.pop_back();
  }

  // Splits one action into words and either opens or closes a section, adds an insertion, or
  // fails. Quoted text forms one word, spaces included: `if eq .Kept "1"` gives four words, the
  // last still with its quotes, and `literal` holds the 1 without them.
  Status Action(std::string_view a) {
    if (a.starts_with("/*")) {
      if (!a.ends_with("*/")) return Error("unclosed comment");
      return {};
    }
    std::vector<std::string_view> words;
    std::optional<std::string> literal;
    while (!a.empty()) {
      if (a.front() == '"') {
        // Quoted text has no escapes: the next quote ends it, so it cannot contain one.
        const size_t end = a.find('"', 1);
        if (end == std::string_view::npos) return Error("unclosed text in action");
        literal = std::string(a.substr(1, end - 1));
        words.push_back(a.substr(0, end + 1));
        a = Trim(a.substr(end + 1));
        continue;
      }
      size_t end = 0;
      while (end < a.size() && !IsSpace(a[end])) ++end;
      words.push_back(a.substr(0, end));
      a = Trim(a.substr(end));
    }
    if (words.empty()) return Error("empty action");
    const std::string_view verb = words[0];

    if (verb == "end") {
      if (words.size() != 1) return Error("{{end}} takes nothing");
      return End();
    }
    if (verb == "else") {
      if (words.size() != 1) return Error("{{else}} takes nothing");
      // Only an {{if}} takes an {{else}}, and only once. A {{range}} over an empty list simply
      // writes nothing.
      if (stack_.empty() || std::string_view(stack_.back().what) != "if" || stack_.back().then_end)
        return Error("{{else}} outside {{if}}");
      if (!SectionAllowed(ctx_.st)) return InPlaceError("{{else}}");
      // Saves where the first branch ended and goes back to where it began, because at render time
      // the second branch follows the same text as the first. {{end}} then compares the two ends.
      stack_.back().then_end = ctx_;
      ctx_ = stack_.back().start;
      return {};
    }
    if (verb == "if" || verb == "range") {
      Node n;
      n.line = line_;
      n.kind = verb == "if" ? Node::kIf : Node::kRange;
      std::string_view operand;
      // Two forms are accepted: `if .Field`, and `if eq .Field "text"` in exactly that order. A
      // range takes only the first.
      if (verb == "if" && words.size() == 4 && words[1] == "eq" && literal &&
          words[3].starts_with('"')) {
        operand = words[2];
        n.equals = *literal;
      } else if (words.size() == 2 && !words[1].starts_with('"')) {
        operand = words[1];
      } else {
        return Error(fmt::format("cannot read {{{{{}}}}}", JoinWords(words)));
      }
      auto path = ParsePath(operand);
      if (!path) return std::unexpected(path.error());
      n.path = std::move(*path);
      if (!SectionAllowed(ctx_.st)) return InPlaceError(verb == "if" ? "{{if}}" : "{{range}}");
      // Done before the context is saved, so that both branches and the text after the section
      // start from the same normalised place.
      ctx_ = Normalised(ctx_);
      std::vector<Node>& list = Current();
      list.push_back(std::move(n));
      stack_.push_back(Frame{&list.back(), verb == "if" ? "if" : "range", ctx_, std::nullopt});
      return {};
    }
    if (verb.starts_with('.')) {
      if (words.size() != 1) return Error(fmt::format("cannot read {{{{{}}}}}", JoinWords(words)));
      auto path = ParsePath(verb);
      if (!path) return std::unexpected(path.error());
      Node n;
      n.kind = Node::kInsert;
      n.line = line_;
      n.path = std::move(*path);
      // The escaping is settled once, here at parse time, from the HTML around the insertion.
      // Rendering only follows the choice, so a template that puts a value in a forbidden place
      // never gets as far as a page.
      auto esc = EscapeHere();
      if (!esc) return std::unexpected(esc.error());
      n.escape = *esc;
      Current().push_back(std::move(n));
      return {};
    }
    return Error(fmt::format("unknown action {{{{{}}}}}", JoinWords(words)));
  }

  // Closes the innermost section. With an {{else}} the ends of both branches must agree; otherwise
  // the end of the body must agree with its start. For a range this also means that each
  // repetition begins in the same context as the first.
  Status End() {
    if (stack_.empty()) return Error("{{end}} without {{if}} or {{range}}");
    if (!SectionAllowed(ctx_.st)) return InPlaceError("{{end}}");
    Frame f = stack_.back();
    stack_.pop_back();
    // An if without else, and a range run zero times, leave the context as it was.
    std::optional<Ctx> joined = Join(f.then_end ? *f.then_end : f.start, ctx_);
    if (!joined) {
      // The message should point to the line of the {{if}} or {{range}}, not to that of the
      // {{end}} being read.
      line_ = f.node->line;
      return Error(
          fmt::format("the branches of this {{{{{}}}}} end in different HTML contexts", f.what));
    }
    ctx_ = std::move(*joined);
    return {};
  }

  // Picks the escaping for an insertion at the current place or refuses it. Beyond element text,
  // only title, textarea and quoted attribute values accept one. Unquoted values are refused
  // because a space in the inserted text would end them.
  Result<Escape> EscapeHere() {
    switch (ctx_.st) {
      case St::kText:
        return Escape::kText;
      case St::kRawText:
        if (ctx_.elem == Elem::kTitle || ctx_.elem == Elem::kTextarea) return Escape::kHtml;
        return Error(fmt::format("no insertion is allowed inside <{}>",
                                 kElemNames[static_cast<int>(ctx_.elem)]));
      case St::kValueDQ:
      case St::kValueSQ:
        switch (ctx_.attr) {
          case AttrKind::kPlain:
            // The inserted value counts as text even if it turns out empty at render time. Only
            // the URL case below reads the flag, so it has no effect on a plain attribute.
            ctx_.value_has_text = true;
            return Escape::kHtml;
          case AttrKind::kUrl:
            // At the start the value could choose the scheme ("javascript:"); after
            // fixed text it can only extend the address.
            if (!ctx_.value_has_text) return Error("an insertion may not begin a URL attribute");
            return Escape::kUrl;
          default:
            return Error("no insertion is allowed in a script, style or URL-list attribute");
        }
      default:
        return InPlaceError("an insertion");
    }
  }

  // Builds messages such as "an insertion cannot stand inside a tag name". The return type is
  // written in full because the plain name Error means the method within this class.
  std::unexpected<inkloom::Error> InPlaceError(std::string_view what) {
    return Error(
        fmt::format("{} cannot stand inside {}", what, kStateNames[static_cast<int>(ctx_.st)]));
  }

  // Checks the form of a field path only; whether the fields exist is not known until a render.
  // ".Settings.Size" gives Settings and Size. "..Size" and "Size" are refused, as is ".Size.",
  // where an empty field is left after the last dot.
  Result<Path> ParsePath(std::string_view s) {
    Path p;
    p.text = std::string(s);
    if (s == ".") return p;
    if (!s.starts_with('.')) return Error(fmt::format("bad field {}", s));
    s.remove_prefix(1);
    while (true) {
      const size_t dot = s.find('.');
      std::string_view f = s.substr(0, dot);
      if (f.empty()) return Error(fmt::format("bad field {}", p.text));
      p.fields.emplace_back(f);
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return p;
  }

  std::unexpected<inkloom::Error> Error(std::string_view msg) const {
    return Fail(fmt::format("{}: line {}: {}", name_, line_, msg));
  }

  // Counts newlines from where the previous call stopped, so the whole text is scanned once.
  // Positions must therefore not go backwards; a smaller one would return the line already
  // reached.
  int LineAt(size_t pos) {
    for (; scanned_ < pos && scanned_ < text_.size(); ++scanned_)
      if (text_[scanned_] == '\n') ++scanned_line_;
    return scanned_line_;
  }

  static std::string JoinWords(const std::vector<std::string_view>& w) {
    std::string s;
    for (auto x : w) {
      if (!s.empty()) s.push_back(' ');
      s.append(x);
    }
    return s;
  }
  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return s;
  }
  static std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }
  static std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

  std::string_view name_;
  std::string_view text_;
  std::vector<Node> root_;
  std::vector<InlineBlock> blocks_;
  std::vector<Frame> stack_;
  Ctx ctx_;
  int line_ = 1;
  size_t scanned_ = 0;
  int scanned_line_ = 1;
};

}  // namespace

// ---------------------------------------------------------------------------
// Rendering.

struct Template::Impl {
  std::string name;
  std::vector<Node> nodes;
  std::vector<InlineBlock> blocks;  // the style and script contents, in page order

  std::unexpected<inkloom::Error> Error(const Node& n, std::string_view msg) const {
    return Fail(fmt::format("{}: line {}: {}", name, n.line, msg));
  }

  // Follows the node's path from the current value `dot`; an empty path gives `dot` itself. Each
  // step replaces the value, so .Settings.Size.Value goes from the menu model to the map, then to
  // the setting, then to its text. An unknown field fails here, when the node is reached, so one
  // in a branch that is not taken goes unnoticed.
  Result<Ref> Resolve(const Node& n, const Ref& dot) const {
    Ref r = dot;
    for (const std::string& f : n.path.fields) {
      // Checked before the lookup to give a clearer message. A template that may be rendered
      // without a model has to wrap its fields in {{if .}}, which is false for Nil.
      if (std::holds_alternative<Nil>(r))
        return Error(n, fmt::format("no view model to read {} from", n.path.text));
      std::optional<Ref> next = FieldOf(r, f);
      if (!next) return Error(n, fmt::format("{} has no field {}", kTypeNames[r.index()], f));
      r = *next;
    }
    return r;
  }

  // Writes the nodes in order and calls itself for branches and repeated parts. Output is appended
  // as it goes, so after an error `out` holds the page up to the failing node, and the caller
  // should not use it as a finished page. The tree is only read, which is why one template can be
  // rendered many times.
  Status Exec(const std::vector<Node>& list, const Ref& dot, std::string& out) const {
    for (const Node& n : list) {
      switch (n.kind) {
        case Node::kText:
          out.append(n.text);
          break;
        case Node::kInsert: {
          auto v = Resolve(n, dot);
          if (!v) return std::unexpected(v.error());
          std::string_view text;
          // Large enough for any int64_t: the longest, -9223372036854775808, has 20 characters.
          // That is why the error code from to_chars is not looked at.
          char digits[24];
          if (auto* s = std::get_if<std::string_view>(&*v)) {
            text = *s;
          } else if (auto* i = std::get_if<int64_t>(&*v)) {
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *i);
            text = std::string_view(digits, end - digits);
          } else if (auto* h = std::get_if<const SafeHtml*>(&*v); h && n.escape == Escape::kText) {
            // The one path without escaping. Both conditions above are needed: the value has the
            // type SafeHtml, and the insertion stands in element text. In an attribute or a title
            // the same value falls through to the error below.
            out.append((*h)->html());
            break;
          } else {
            return Error(n, fmt::format("{} ({}) cannot be written as text", n.path.text,
                                        kTypeNames[v->index()]));
          }
          // kText and kHtml are treated alike for plain text and numbers. The difference between
          // them matters only for SafeHtml above.
          if (n.escape == Escape::kUrl)
            AppendUrlEscaped(text, out);
          else
            AppendHtmlEscaped(text, out);
          break;
        }
        case Node::kIf: {
          auto v = Resolve(n, dot);
          if (!v) return std::unexpected(v.error());
          bool holds;
          if (n.equals) {
            if (auto* s = std::get_if<std::string_view>(&*v)) {
              holds = *s == *n.equals;
            } else if (auto* i = std::get_if<int64_t>(&*v)) {
              // Integers are compared by their decimal text, so 3 equals "3" but not "03".
              holds = std::to_string(*i) == *n.equals;
            } else {
              return Error(n, fmt::format("{} ({}) cannot be compared with text", n.path.text,
                                          kTypeNames[v->index()]));
            }
          } else {
            holds = Truthy(*v);
          }
          // The branches keep the same current value; unlike a range, an {{if}} does not move the
          // dot. Without an {{else}}, alt is empty and nothing is written.
          if (auto st = Exec(holds ? n.body : n.alt, dot, out); !st) return st;
          break;
        }
        case Node::kRange: {
          auto v = Resolve(n, dot);
          if (!v) return std::unexpected(v.error());
          // Inside the body each row becomes the current value, so .Title there means the row's
          // title. Paths begin at the current value, which leaves no way to name a field of the
          // outer view model from within the loop. Each list type needs its own loop because Ref
          // holds differently typed pointers.
          if (auto* rows = std::get_if<const std::vector<MangaViewModel>*>(&*v)) {
            for (const MangaViewModel& row : **rows)
              if (auto st = Exec(n.body, Ref(&row), out); !st) return st;
          } else if (auto* images = std::get_if<const std::vector<Image>*>(&*v)) {
            for (const Image& img : **images)
              if (auto st = Exec(n.body, Ref(&img), out); !st) return st;
          } else if (auto* chapters = std::get_if<const std::vector<ChapterRowViewModel>*>(&*v)) {
            for (const ChapterRowViewModel& row : **chapters)
              if (auto st = Exec(n.body, Ref(&row), out); !st) return st;
          } else if (auto* results = std::get_if<const std::vector<SearchResultViewModel>*>(&*v)) {
            for (const SearchResultViewModel& row : **results)
              if (auto st = Exec(n.body, Ref(&row), out); !st) return st;
          } else if (auto* downloads = std::get_if<const std::vector<DownloadRowViewModel>*>(&*v)) {
            for (const DownloadRowViewModel& row : **downloads)
              if (auto st = Exec(n.body, Ref(&row), out); !st) return st;
          } else {
            return Error(
                n, fmt::format("cannot repeat over {} ({})", n.path.text, kTypeNames[v->index()]));
          }
          break;
        }
      }
    }
    return {};
  }
};

// Either the whole template is accepted or the error is returned and nothing is built. The parser
// only views `name`, so the name is moved away after Run has finished, as error messages need it
// until then. The blocks are taken last, when they are complete.
Result<Template> Template::Parse(std::string name, std::string_view text) {
  Parser parser(name, text);
  auto nodes = parser.Run();
  if (!nodes) return std::unexpected(nodes.error());
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  impl->nodes = std::move(*nodes);
  impl->blocks = parser.TakeBlocks();
  return Template(std::unique_ptr<const Impl>(std::move(impl)));
}

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it. A template that has been moved from holds no Impl, so its name, blocks and
// Render must not be used until another is assigned to it.
Template::Template(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

const std::string& Template::name() const { return impl_->name; }
const std::vector<InlineBlock>& Template::InlineBlocks() const { return impl_->blocks; }

// The overloads differ only in the type that becomes the first current value. The tree is not tied
// to a model type, so rendering with the wrong one fails with "has no field" at the first field
// that model lacks.
Status Template::Render(const MenuViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const ImageViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const ErrorViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const TitleViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const SearchViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const AccountViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
Status Template::Render(const DownloadsViewModel& data, std::string& out) const {
  return impl_->Exec(impl_->nodes, Ref(&data), out);
}
// A null pointer is allowed here and becomes Nil, never a null ImageViewModel*, which FieldOf
// would dereference. The template can then ask {{if .}} and show something else in its {{else}}.
Status Template::Render(const ImageViewModel* data, std::string& out) const {
  return impl_->Exec(impl_->nodes, data ? Ref(data) : Ref(Nil{}), out);
}

}  // namespace inkloom::view
