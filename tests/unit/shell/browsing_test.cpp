// Zoom steps, the spelling languages and the shortcut texts of menu items, without a display.
#include <gtest/gtest.h>

#include "shell/browsing.hpp"
#include "shell/menu_bar.hpp"

namespace ivra::shell {
namespace {

TEST(Zoom, StepsThroughTheBrowserLevelsAndStaysWithinTheRange) {
  const struct {
    double from;
    ZoomChange change;
    double to;
  } cases[] = {
      {1.0, ZoomChange::In, 1.1},    {1.0, ZoomChange::Out, 0.9},   {1.1, ZoomChange::Out, 1.0},
      {0.67, ZoomChange::Out, 0.5},  {0.5, ZoomChange::Out, 0.5},   {3.0, ZoomChange::In, 3.0},
      {2.5, ZoomChange::In, 3.0},    {2.0, ZoomChange::Reset, 1.0}, {0.5, ZoomChange::Reset, 1.0},
      // Levels between steps, and a saved level beyond the range, move to the next step.
      {1.05, ZoomChange::In, 1.1},   {1.05, ZoomChange::Out, 1.0},  {4.0, ZoomChange::Out, 3.0},
      {4.0, ZoomChange::In, 3.0},    {0.2, ZoomChange::In, 0.5},    {0.2, ZoomChange::Out, 0.5},
      {1.0999999, ZoomChange::In, 1.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(zoomed(c.from, c.change), c.to) << c.from << " change " << static_cast<int>(c.change);
  }
}

TEST(Spelling, TheUsersLanguageComesFirstThenKoreanAndEnglish) {
  using Names = std::vector<const char*>;
  const struct {
    Names user;
    std::vector<std::string> languages;
  } cases[] = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C", nullptr}, {"de_DE", "ko_KR", "en_US"}},
      {{"ko_KR.UTF-8", "ko_KR", "ko", "C", nullptr}, {"ko_KR", "en_US"}},
      {{"en_US.UTF-8@euro", "en_US", "C", nullptr}, {"en_US", "ko_KR"}},
      {{"fr_FR@euro", "fr", "C", nullptr}, {"fr_FR", "ko_KR", "en_US"}},
      {{"C", nullptr}, {"ko_KR", "en_US"}},
      {{"POSIX", "C", nullptr}, {"ko_KR", "en_US"}},
      {{".UTF-8", nullptr}, {"ko_KR", "en_US"}},
      {{nullptr}, {"ko_KR", "en_US"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spelling_languages(c.user.data()), c.languages) << (c.user[0] ? c.user[0] : "(none)");
  }
  EXPECT_EQ(spelling_languages(nullptr), (std::vector<std::string>{"ko_KR", "en_US"}));
}

TEST(Shortcuts, ItemTextsNameKeysAsTheToolkitDoes) {
  const struct {
    const char* text;
    guint key;
    guint modifiers;
  } cases[] = {
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"Ctrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"Ctrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
      {"Ctrl+KP_Add", GDK_KEY_KP_Add, GDK_CONTROL_MASK},
      {"Ctrl+Shift+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK},
      {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK},
      {"ctrl+f5", GDK_KEY_F5, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(guint(parsed->modifiers), c.modifiers) << c.text;
  }
  for (const char* text : {"", "Ctrl+", "Hyper+Q", "Ctrl+NoSuchKey", "Ctrl+kp_add"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
  // A shortcut text the shell cannot read leaves the item without it, and the item is still made.
  auto item = MenuItem::create("zoom_in", "확대", true, std::nullopt, {"Ctrl++", "Hyper+Q", "Ctrl+="});
  ASSERT_TRUE(item);
  ASSERT_EQ((*item)->shortcuts().size(), 2u);
  EXPECT_EQ((*item)->shortcuts()[1].key, guint(GDK_KEY_equal));
}

}  // namespace
}  // namespace ivra::shell
