// The program's pages: which template a handler renders and how.
//
//   auto tmpl = view::GetViewTemplate(view::View::Menu);
//   if (!tmpl) { abort the request }
//   std::string body;
//   if (auto st = view::Render(**tmpl, model, body); !st) fmt::print("{}\n", st.error().message());
//   w.Write(body);  // "<!DOCTYPE html>..." is sniffed as text/html; charset=utf-8
//
// The templates are built from page texts compiled into the program, parsed
// and checked once on first use (thread-safe) and shared by every request
// for the life of the process.
//
// The style the pages share (themes, dark-theme links, the button, notices)
// is written once, in style.css. A page takes it with one line in its head,
// before its own <style>, and is parsed with ParsePage:
//
//   <title>{{.Title}}</title>
//   {{template "style"}}
//   <style> /* the page's own rules */ </style>
//
//   static const Result<Template> t = ParsePage("account", kAccount);
//
// The pages that list titles as cards (search results, the local library)
// share theirs too, results.css, taken with {{template "results"}}.
//
// It is an inline block like the page's own, so PageSecurityPolicy pins its
// one hash for every page (add the new page's template to the policy's
// list there); no style sheet is fetched, and nothing but the pages' own
// blocks may style a page.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "view/template.h"
#include "view/viewmodels.h"

namespace inkloom::view {

// Parses a page text as Template::Parse does, the shared style put in
// place of its mark ({{template "style"}}, the first one; a page without it
// gets none).
[[nodiscard]] Result<Template> ParsePage(std::string name, std::string_view text);

enum class View : int {
  Menu = 0,    // template "menu"
  Viewer = 1,  // template "viewer"
};

// The template of a page, or the error "invalid view" for any value other
// than Menu and Viewer. The template lives until the process ends.
[[nodiscard]] Result<const Template*> GetViewTemplate(View view);

// The short error page (template "error"), in the menu's look, that names a
// failure and links back to "/". The handler chooses the status (e.g. 502).
[[nodiscard]] const Template& GetErrorTemplate();

// The pages of finding and browsing: a title's page with its chapter list
// (template "title") and a page of search results (template "search").
[[nodiscard]] const Template& GetTitleTemplate();
[[nodiscard]] const Template& GetSearchTemplate();
// The Updates and History pages (template "activity"), rendered from a
// TitleViewModel: Title the heading, each row's Title the title's name,
// Number the chapter, Group the source, Date when, Url the chapter to open.
[[nodiscard]] const Template& GetActivityTemplate();
// The local library's titles (template "local"), rendered from a
// SearchViewModel.
[[nodiscard]] const Template& GetLocalTemplate();
// The MangaDex account page (template "account").
[[nodiscard]] const Template& GetAccountTemplate();
// The download queue (template "downloads").
[[nodiscard]] const Template& GetDownloadsTemplate();

// The Content-Security-Policy of every HTML page the reader sends, its own
// fixed pages included: scripts and style sheets only as the inline blocks
// of the page templates, each pinned by its SHA-256 hash (no other inline
// script, no event-handler attribute, no style attribute runs); images,
// fetches and form posts to the reader itself only; never inside a frame.
// Built once from the templates; lives until the process ends.
[[nodiscard]] const std::string& PageSecurityPolicy();

// Append the rendered page to `out`. On an error the output stops at the
// point of failure and the error is returned; the bytes before it stay.
[[nodiscard]] Status Render(const Template& tmpl, const MenuViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const ImageViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const ErrorViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const TitleViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const SearchViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const AccountViewModel& data, std::string& out);
[[nodiscard]] Status Render(const Template& tmpl, const DownloadsViewModel& data, std::string& out);
// The viewer for a session with no current view model (nullptr): fails at
// the first insertion, the page title, after writing the text before it.
[[nodiscard]] Status Render(const Template& tmpl, const ImageViewModel* data, std::string& out);

// A reading status as MangaDex spells it ("on_hold") in words ("On hold");
// a status it does not know, as it stands.
[[nodiscard]] std::string SiteStatusWords(std::string_view status);

}  // namespace inkloom::view
