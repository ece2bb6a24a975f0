// engine_urls: asks the web engine the shell runs how it serializes addresses, so that the URL
// parser can be checked against it (tests/unit/url/engine_round_trip_test.cpp).
//
// Reads the files named on the command line, each a JSON array in the web-platform-tests URL
// format (string entries are comments; from object entries only "input" and "base" are used),
// evaluates `new URL(input, base)` for every row in one page of a real web view, and writes a JSON
// array of the same format to the file after --out: {input, base, href, host, hostname} for a row
// the engine reads, {input, base, failure: true} for one it refuses. (Not to standard output: the
// accessibility bus the web process starts writes there.) Needs a display; see
// tests/data/url-engine/SOURCE.md for the command that made the committed table.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ivra::shell::adopt;
using ivra::shell::GCharPtr;
using ivra::shell::GErrorPtr;
using ivra::shell::GObjectPtr;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The page's own address: a secure context on the service's origin, as the shell's pages are.
constexpr const char* PAGE_ADDRESS = "https://ivra.example/";

std::optional<Json> read_rows(int argc, char** argv) {
  Json rows = Json::array();
  for (int i = 3; i < argc; ++i) {
    std::ifstream file(argv[i]);
    const Json document = Json::parse(file, nullptr, /*allow_exceptions=*/false);
    if (!document.is_array()) {
      std::cerr << "engine_urls: " << argv[i] << " is not a JSON array\n";
      return std::nullopt;
    }
    for (const Json& row : document) {
      if (!row.is_object() || !row.contains("input")) continue;
      rows.push_back(Json::array({row["input"], row.value("base", Json())}));
    }
  }
  return rows;
}

// One script for every row: the answer is a single JSON text, so the tool waits for exactly one
// reply and never for time.
std::string make_script(const Json& rows) {
  return "(() => JSON.stringify(" + rows.dump() +
         ".map(([input, base]) => {\n"
         "  try {\n"
         "    const url = base === null ? new URL(input) : new URL(input, base);\n"
         "    return [url.href, url.host, url.hostname];\n"
         "  } catch (e) { return null; }\n"
         "})))()";
}

struct Run {
  std::string script;
  GMainLoop* loop = nullptr;
  std::optional<std::string> answer;
  std::string error;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* raw_error = nullptr;
  const GObjectPtr<JSCValue> value =
      adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (error) {
    run->error = error->message;
  } else if (value && jsc_value_is_string(value.get())) {
    const GCharPtr text(jsc_value_to_string(value.get()));
    run->answer = text.get();
  } else {
    run->error = "the script did not answer with text";
  }
  g_main_loop_quit(run->loop);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* run = static_cast<Run*>(data);
  webkit_web_view_evaluate_javascript(view, run->script.c_str(), static_cast<gssize>(run->script.size()), nullptr,
                                      nullptr, nullptr, on_evaluated, run);
}

std::string engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

Json make_table(const Json& rows, const Json& answers) {
  Json table = Json::array();
  table.push_back("Made by tools/engine_urls with WebKitGTK " + engine_version() +
                  ": new URL(input, base) in a page at " + PAGE_ADDRESS + " of a real web view.");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json entry;
    entry["input"] = rows[i][0];
    entry["base"] = rows[i][1];
    const Json& answer = answers[i];
    if (answer.is_array()) {
      entry["href"] = answer[0];
      entry["host"] = answer[1];
      entry["hostname"] = answer[2];
    } else {
      entry["failure"] = true;
    }
    table.push_back(std::move(entry));
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "--out") {
    std::cerr << "usage: engine_urls --out TABLE.json FILE.json... (web-platform-tests URL format)\n";
    return EXIT_USAGE;
  }
  const std::optional<Json> rows = read_rows(argc, argv);
  if (!rows) return EXIT_USAGE;

  gtk_init(&argc, &argv);
  Run run;
  run.script = make_script(*rows);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  run.loop = loop;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>engine_urls</title>", PAGE_ADDRESS);
  g_main_loop_run(loop);
  gtk_widget_destroy(window);
  g_main_loop_unref(loop);

  if (!run.answer) {
    std::cerr << "engine_urls: " << run.error << "\n";
    return EXIT_FAILED;
  }
  const Json answers = Json::parse(*run.answer, nullptr, /*allow_exceptions=*/false);
  if (!answers.is_array() || answers.size() != rows->size()) {
    std::cerr << "engine_urls: the engine's answer does not match the rows\n";
    return EXIT_FAILED;
  }
  std::ofstream out(argv[2]);
  out << make_table(*rows, answers).dump(1, ' ', /*ensure_ascii=*/true) << "\n";
  if (!out.flush()) {
    std::cerr << "engine_urls: cannot write " << argv[2] << "\n";
    return EXIT_FAILED;
  }
  return 0;
}
