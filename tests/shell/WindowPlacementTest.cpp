/*
 * Tests placeWindow and PlacementFile. placeWindow decides a window's size, its minimum size and
 * an optional position from the wanted size, the minimum, whether the window is resizable, a saved
 * placement, the work area and the list of monitors. PlacementFile saves the placements of all
 * windows by label to a text file and loads them back, skipping lines it cannot use.
 */
#include "shell/WindowPlacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvora::shell {
namespace {

// A work area 1920 wide and 1050 high, in the toolkit's pixels.
const Rect kFullHd{0, 0, 1920, 1050};
// The same screen at a scale of 2: the toolkit's pixels are half as many.
const Rect kFullHdScaled{0, 0, 960, 525};

TEST(WindowPlacementTest, SizesFitTheWorkAreaAndKeepTheirMinimum) {
    struct Case {
        const char* what;
        Size wanted, minimum;
        bool resizable;
        std::optional<SavedPlacement> saved;
        Rect area;
        Size size, min;
    };
    // With kFullHdScaled, the wanted height 800 exceeds the 525 of the area. Both size and minimum
    // come out at 493, which is 32 below the area, while the width 920 fits within 960 and is
    // kept. A saved size is used only for a resizable window and never goes below the minimum. An
    // empty Rect means no cut is made.
    const Case cases[] = {
        {"fits as configured", {920, 800}, {320, 560}, true, std::nullopt, kFullHd, {920, 800}, {320, 560}},
        {"scale 2: cut to the work area",
         {920, 800},
         {320, 560},
         true,
         std::nullopt,
         kFullHdScaled,
         {920, 493},
         {320, 493}},
        {"the saved size of a resizable window",
         {920, 800},
         {320, 560},
         true,
         SavedPlacement{10, 10, 600, 700},
         kFullHd,
         {600, 700},
         {320, 560}},
        {"a saved size below the minimum grows to it",
         {920, 800},
         {320, 560},
         true,
         SavedPlacement{10, 10, 100, 100},
         kFullHd,
         {320, 560},
         {320, 560}},
        {"a fixed window keeps its own size",
         {500, 450},
         {500, 450},
         false,
         SavedPlacement{10, 10, 900, 900},
         kFullHd,
         {500, 450},
         {500, 450}},
        {"no work area known", {920, 800}, {320, 560}, true, std::nullopt, Rect{}, {920, 800}, {320, 560}},
    };
    for (const auto& c : cases) {
        // The work area doubles as the only monitor here, so any saved position is judged against
        // that same rect.
        const Placement p = placeWindow(c.wanted, c.minimum, c.resizable, c.saved, c.area, {c.area});
        EXPECT_EQ(p.size, c.size) << c.what;
        EXPECT_EQ(p.minimum, c.min) << c.what;
        // Whatever the inputs, the minimum never exceeds the size; the scale-2 case lowers the
        // minimum to keep that true.
        EXPECT_LE(p.minimum.width, p.size.width) << c.what;
        EXPECT_LE(p.minimum.height, p.size.height) << c.what;
    }
}

TEST(WindowPlacementTest, ASavedPositionCountsOnlyOnAMonitor) {
    // The second monitor covers x from 1920 to 3200, so (2000,50) is kept and (3300,50) lies past
    // its right edge.
    const std::vector<Rect> screens = {{0, 0, 1920, 1050}, {1920, 0, 1280, 1000}};
    struct Case {
        int x, y;
        bool kept;
    };
    // (100,1040) lies inside the first monitor's 1050 rows and is still refused, so a point that
    // is just barely inside is not enough.
    const Case cases[] = {{100, 80, true},   {2000, 50, true},   {3300, 50, false},
                          {-600, 40, false}, {100, 1040, false}, {100, -200, false}};
    for (const auto& c : cases) {
        const Placement p = placeWindow({920, 800}, {320, 560}, true, SavedPlacement{c.x, c.y, 920, 800},
                                        screens[0], screens);
        EXPECT_EQ(p.position.has_value(), c.kept) << c.x << "," << c.y;
        if (c.kept) {
            EXPECT_EQ(*p.position, std::make_pair(c.x, c.y));
        }
    }
    EXPECT_FALSE(placeWindow({920, 800}, {320, 560}, true, std::nullopt, screens[0], screens).position);
}

TEST(WindowPlacementTest, TheFileKeepsEachWindowAndSkipsWhatItCannotRead) {
    const auto dir = std::filesystem::temp_directory_path() / "kelvora-placement-test";
    std::filesystem::remove_all(dir);
    // Neither dir nor sub exists yet: load gives an empty map, and save has to create the missing
    // folders to succeed.
    PlacementFile file(dir / "sub" / "windows");
    EXPECT_TRUE(file.load().empty());

    const std::map<std::string, SavedPlacement> placements = {{"main", {40, 50, 700, 640}},
                                                              {"idle", {-10, 300, 500, 450}}};
    ASSERT_TRUE(file.save(placements));
    EXPECT_EQ(file.load(), placements);

    // A line that does not parse, one with a zero width and one with an extra field are all
    // skipped, while the earlier lines still load.
    std::ofstream(file.path(), std::ios::app) << "broken line\nquit 1 2 0 5\nwide 1 2 3 4 5\n";
    EXPECT_EQ(file.load(), placements);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvora::shell
