/*
 * Checks that marker_version keeps letters, digits, dots, plus and minus while dropping spaces,
 * quotes, backslashes and non-ASCII bytes, and that marker_script wraps that version in one exact
 * script.
 */
#include <gtest/gtest.h>

#include "app/main_window.hpp"

namespace ivra {
namespace {

TEST(MarkerVersion, KeepsOnlyVersionCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1.0", "0.1.0"},
      {"1.2.0+7", "1.2.0+7"},
      {"1.2.0-beta.1", "1.2.0-beta.1"},
      {"1.2.0 beta", "1.2.0beta"},
      {"1.2\"0", "1.20"},
      {"1.2\\0'", "1.20"},
      {"1.\xED\x95\x9C" "2", "1.2"},
      {"", ""},
  };
  // Streaming the input names the failing case, since each row runs through the same assertion.
  for (const auto& [input, expected] : cases) EXPECT_EQ(marker_version(input), expected) << input;
}

TEST(MarkerScript, IsExactlyTheDocumentedText) {
  // Any change to the script text, including the origin list or the frozen, non-writable property
  // flags, fails this exact comparison.
  EXPECT_EQ(marker_script("0.1.0"),
            "(function(){try{if([\"https://ivra.example\",\"https://www.ivra.example\"].indexOf("
            "window.location.origin)<0)return;Object.defineProperty(window,\"IvraQorShell\",{value:"
            "Object.freeze({kind:\"webkitgtk\",version:\"0.1.0\"}),writable:false,enumerable:false,"
            "configurable:false});}catch(_e){}})();");
}

}  // namespace
}  // namespace ivra
