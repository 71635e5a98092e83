// What the two pages are rendered from. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/records.h"

namespace inkloom::view {

// One page image of a chapter.
struct Image {
  std::string Path;   // the image key in the image buffer
  int64_t Index = 0;  // position in page order, from 0
  bool operator==(const Image&) const = default;
};

// What the viewer shows. Built complete once, never changed afterwards, and
// shared by reference between session slots.
struct ImageViewModel {
  std::string Title;  // e.g. "some title - ch 7"
  std::vector<Image> Images;
  // The sub-URL of the chapter these pages belong to. Not shown; lets the
  // viewer tell a slot whose sub-URL moved on (a failed open) from its pages.
  std::string SubUrl = {};
  // Shown under the heading: the source and the chapter's makers (MangaDex
  // and its scanlation groups); "" shows nothing.
  std::string Credit = {};
  // Shown instead of pages when the site's chapter page holds no page list
  // ("This chapter has no pages on the site"); "" shows nothing.
  std::string Notice = {};
  // Set for one page only: the chapter's own address in the reader
  // ("/read/..."), which the viewer shows in place of "/current/", and a
  // line about the move just refused ("That was the newest chapter of ...").
  std::string Address = {};
  std::string ReaderNotice = {};
  // With a notice of a failed move: the move that tries again ("next").
  std::string ReaderRetry = {};
};

// One row of the menu's table.
struct MangaViewModel {
  int64_t ID = 0;
  std::string Title;
  std::string Number;
  std::string LastNumber;
  std::string LastTime;
  std::string Url;
  std::string ThumbnailUrl;
  // The title page's path without its first "/" ("series/<id>"); "" none.
  std::string TitleUrl = {};
  // How many readable chapters wait after the one read last ("3 new"); ""
  // when none or not known yet.
  std::string NewCount = {};
  // The reading status the user's account on the site gives ("Reading"); "" none.
  std::string SiteStatus = {};
  // The volume of the chapter read furthest, where the source gives one.
  std::string Volume = {};
  // The title's source ("Bato", "MangaDex", "Local"); "" unknown.
  std::string Source = {};
};

struct MenuViewModel {
  std::map<std::string, database::Setting> Settings;  // by Name; the page reads "theme"
  std::vector<MangaViewModel> Mangas;                 // in display order
  // One line above the table, shown once ("That was the newest chapter of ...").
  // Also a failure the user must know of ("Could not save: database or disk
  // is full"), for as long as it lasts.
  std::string Notice = {};
  // While chapters download: one short line on it ("Downloading 3
  // chapters"); "" none.
  std::string Downloads = {};
  // The library's filter box and pages: the text filtered by ("" none), the
  // rows shown ("Titles 101-200 of 5000"; "" when one page holds every
  // title and none is filtered out), and the other pages' addresses after
  // the "/" ("?page=3", "?filter=moon"); "" when there is no such page.
  std::string Filter = {};
  std::string Showing = {};
  std::string PrevUrl = {};
  std::string NextUrl = {};
};

// HTML made safe before it reached the view (view/markdown.h builds it):
// written as it is, only in element text. No other code makes one.
class SafeHtml {
 public:
  SafeHtml() = default;
  const std::string& html() const { return html_; }

 private:
  friend SafeHtml MarkdownToSafeHtml(std::string_view markdown);
  explicit SafeHtml(std::string html) : html_(std::move(html)) {}
  std::string html_;
};

// One row of a title page's chapter list.
struct ChapterRowViewModel {
  std::string Number;  // "Ch. 7", "Oneshot"
  std::string Title;
  std::string Group;
  std::string Date;
  // The chapter's reference, opened at "/new" + Url; "" when it cannot be
  // read here.
  std::string Url;
  // A chapter published elsewhere: its address without the leading "http"
  // ("s://..." or "://..."), so that the page's link always starts with a
  // web scheme; "" none.
  std::string External;
  int64_t Read = 0;  // 1: this user has read it
  int64_t Last = 0;  // 1: the chapter read last
  // Downloads: 1 when the chapter's file is in the library (DownloadId its
  // row), else whether it waits or failed ("queued", "failed"; "" neither).
  int64_t Downloaded = 0;
  int64_t DownloadId = 0;
  std::string DownloadState = {};
  // The title's reference when its chapters can be downloaded; "" not.
  std::string DownloadTitle = {};
};

// A title's page: its details and chapter list.
struct TitleViewModel {
  std::string Theme;  // the body's class, as on the menu
  std::string Title;
  std::string Cover;        // image path on this server without its first "/" ("img/12/"); "" none
  std::string Description;  // plain text
  SafeHtml DescriptionHtml;  // the description as the site's Markdown shows it; empty: none
  std::string Status;
  std::string Year;
  std::string Rating;                         // content rating; "" unknown
  std::string Source;                         // "Bato", "MangaDex"
  std::string ContinueUrl;                    // a chapter reference; "" none readable
  std::string ContinueText;                   // "Continue: Ch. 7"
  std::string StartUrl;                       // the first readable chapter's reference
  std::string Summary;                        // "12 chapters in en, 3 read"
  std::string Notice;                         // a sentence shown above the list; "" none
  std::vector<ChapterRowViewModel> Chapters;  // newest first
  // MangaDex titles while signed in: the follow form's path without its
  // first "/" and its button's words ("Follow on MangaDex"); "" none.
  std::string FollowUrl = {};
  std::string FollowText = {};
  int64_t FollowOn = 0;  // the form's "follow" value: 1 follows, 0 unfollows
  // The reading status the user's account on the site gives ("Reading"); "" none.
  std::string SiteStatus = {};
  // A site's title whose chapters can be downloaded: its reference for the
  // Download forms; "" none (the local library's own titles).
  std::string DownloadRef = {};
  int64_t DownloadedCount = 0;  // chapters whose files are in the library
  int64_t Keepable = 0;  // 1: in the library, so it can be kept downloaded
  int64_t Kept = 0;      // 1: kept downloaded (new chapters are queued)
  // The title's reference and this page's path, for the rows' read marks.
  std::string TitleRef = {};
  std::string Back = {};
};

// The MangaDex account page.
struct AccountViewModel {
  std::string Theme;
  int64_t SignedIn = 0;  // 1: signed in
  std::string Username;  // signed in as
  std::string Notice;    // what the last action did, or why the sign-in ended; "" none
  std::string Detail;    // the technical line under a failure; "" none
};

// One title in search results.
struct SearchResultViewModel {
  std::string Title;
  std::string Cover;  // image path on this server without its first "/"; "" none
  std::string Year;
  std::string Status;
  std::string Rating;
  std::string Url;  // the title page's path without its first "/"
};

// A page of search results.
struct SearchViewModel {
  std::string Theme;
  std::string Heading;  // the page's title: "Find on MangaDex: moon"
  std::string Query;    // as typed
  std::string Notice;   // a sentence instead of or above the results; "" none
  std::string Summary;  // "Titles 1-20 of 143"
  // The reader's page where signing in lifts a refusal the notice tells of,
  // without its first "/" ("account/mangadex"); "" none.
  std::string SignIn = {};
  // The previous and next pages' paths with their query, without the first
  // "/"; "" none.
  std::string PrevUrl;
  std::string NextUrl;
  std::vector<SearchResultViewModel> Results;
};

// What the error page shows: a short heading naming the failure and its detail.
struct ErrorViewModel {
  std::string Title;    // e.g. "Could not load the chapter"
  std::string Message;  // the error's text, or a sentence saying what happened
  // The technical line shown below a sentence; "" none.
  std::string Detail = {};
  // An https address the reader may go on to (where an external chapter is
  // published), without its "https://" (the page puts the scheme in front,
  // so no other scheme can get into the link); "" none.
  std::string Link = {};
  // The stored theme ("dark", "white", ""), as the menu's body class.
  std::string Theme = {};
  // The reader's own page where signing in to the site lifts what it
  // refused, without its first "/" ("account/mangadex"); "" none.
  std::string SignIn = {};
};

// One chapter of the download queue.
struct DownloadRowViewModel {
  int64_t Id = 0;
  std::string Name;      // "Moonlit Harbor - Ch. 3"
  std::string State = {};     // "waiting", "downloading", "failed", "downloaded"
  std::string Progress = {};  // "12 / 60 pages"; "" not started
  std::string Error = {};     // failed: why, in words
  std::string File = {};      // downloaded: the file's name
  int64_t Failed = 0;
  int64_t Done = 0;
};

// The Downloads page.
struct DownloadsViewModel {
  std::string Theme;
  std::string Summary;    // "2 waiting, 1 failed"
  std::string DiskUsed;   // "12.4 MB in /home/u/.local/share/Inkloom/library"
  std::string Notice;     // what the last action did; "" none
  int64_t Active = 0;     // 1: a chapter is on its way (the page refreshes)
  std::vector<DownloadRowViewModel> Items;  // oldest first
};

}  // namespace inkloom::view
