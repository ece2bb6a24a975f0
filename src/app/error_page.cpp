/*
 * Produces the self-contained HTML page shown when a load fails: a fixed style block, a sentence
 * chosen by the kind of failure, and a retry button. Both the sentence and the failing address go
 * through escape_html before they are inserted, so the address stays inside one quoted attribute
 * value and cannot open new markup.
 */
#include "app/error_page.hpp"

#include <string_view>

namespace ivra {
namespace {

// Replaces the five characters that are special in HTML text and quoted attributes, so `a"b<c`
// becomes `a&quot;b&lt;c`; every other byte, including UTF-8 sequences, is copied unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* sentence(shell::LoadFailure why) {
  switch (why) {
    case shell::LoadFailure::Network:
      return "네트워크에 연결할 수 없어 페이지를 불러오지 못했습니다. 연결을 확인한 뒤 다시 시도해 주세요.";
    case shell::LoadFailure::Certificate:
      return "서버의 보안 인증서를 확인할 수 없어 연결을 중단했습니다.";
    case shell::LoadFailure::RepeatedCrash:
      return "페이지를 표시하는 프로세스가 반복해서 종료되었습니다. 잠시 후 다시 시도해 주세요.";
    case shell::LoadFailure::Other:
      break;
  }
  // Other, and any value outside the listed cases, falls through the switch to this generic
  // sentence.
  return "페이지를 불러오는 중 문제가 발생했습니다. 잠시 후 다시 시도해 주세요.";
}

}  // namespace

std::string error_page_html(const std::string& failing_uri, shell::LoadFailure why) {
  return std::string(
             "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\">"
             "<title>페이지를 열 수 없습니다</title><style>"
             "body{font-family:sans-serif;background:#f6f7f9;color:#222;display:flex;align-items:center;"
             "justify-content:center;height:100vh;margin:0}"
             "main{max-width:32em;text-align:center}h1{font-size:1.4em;margin-bottom:.5em}"
             "p{color:#555;line-height:1.5}button{margin-top:1em;padding:.6em 1.6em;font-size:1em;border:0;"
             "border-radius:6px;background:#1f7f8c;color:#fff;cursor:pointer}"
             "</style></head><body><main><h1>페이지를 열 수 없습니다</h1><p>") +
         escape_html(sentence(why)) + "</p><button id=\"retry\" data-href=\"" + escape_html(failing_uri) +
         "\" onclick=\"location.href=this.dataset.href\">다시 시도</button></main></body></html>";
}

}  // namespace ivra
