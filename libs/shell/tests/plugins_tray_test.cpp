// The tray plugin under a display without a tray host: trays are made, found by id,
// changed and removed; their icon files go where the page says and leave with them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core.h"
#include "desktop_plugin_calls.h"
#include "harness.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using detail::ResourceTable;
using json::Json;
using testing::Answer;
using testing::call_now;
using testing::context_with;
using testing::DisplayTest;
using testing::rejected;
using testing::resolved;

// Drives the tray commands from inside the setup callback of a running App and looks at the icon
// directories between the calls. The callback stores answers and directory listings in variables
// of the test, then asks the App to exit; the comparisons follow once `Builder::run` has returned.
// Trays, menus and images are passed from command to command as ids in the App's resource table,
// so the calls that make them come first. The second test repeats a run with the same registry and
// directory to show that nothing of the first one stays.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw on a directory it cannot open; the list is then
  // empty. An empty result therefore does not prove that the directory exists, which is why the
  // first test checks that separately.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

Json pixels(std::uint8_t red) {
  Json rgba = Json::array();
  // Four pixels of four bytes make the 16 numbers a 2x2 RGBA image needs. Changing `red` gives a
  // different picture of the same size.
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {red, 0, 0, 255});
  return {{"rgba", rgba}, {"width", 2}, {"height", 2}};
}

using TrayPluginTest = DisplayTest;

TEST_F(TrayPluginTest, TraysAreMadeFoundChangedAndRemovedById) {
  PluginRegistry registry;
  register_tray_plugin(registry);
  // The tray refers to its menu and icon by resource id, so the commands that make those resources
  // are needed in the same registry.
  register_menu_plugin(registry);
  register_image_plugin(registry);
  testsupport::TempDir icons, other_icons;

  std::map<std::string, Answer> steps;  // what each call answered, by step name
  // Later steps replace, move and delete the icon file, so each listing has to be taken right
  // after the step it belongs to.
  struct Files {
    std::vector<std::string> after_new, after_set_icon, after_no_icon, after_move_old, after_move_new, after_remove;
  } files;
  Json made, unnamed, image_rid;
  Answer unnamed_found, unnamed_after_close;

  Builder builder;
  // Runs during `builder.run` and captures the locals by reference; they are declared outside the
  // builder, so they are still there when the callback fills them.
  builder.setup([&](App& app) -> Status {
    net_.arm(app);
    auto call = [&](std::string_view command, Json payload) {
      return call_now(registry, app, std::string(command), std::move(payload));
    };
    auto step = [&](std::string name, std::string_view command, Json payload) {
      steps[std::move(name)] = call(command, std::move(payload));
    };
    ResourceTable& table = detail::Core::of(app)->plugin_tables().resources();
    // `image|new` answers the bare resource id, while the menu and tray commands answer an array
    // with the id first. That is why `image` is used whole below and `item`, `menu` and `made` are
    // indexed.
    const Json image = call("plugin:image|new", pixels(200)).value;
    image_rid = image;
    const Json item =
        call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "show"}, {"text", "Show"}}}}).value;
    // A menu entry is passed as a pair of resource id and kind, here the item made just before.
    const Json menu =
        call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "MenuItem"}}}}}}).value;

    auto answer = call("plugin:tray|new", {{"options",
                                            {{"id", "main-tray"},
                                             {"icon", image},
                                             {"menu", {menu[0], "Menu"}},
                                             {"tooltip", "Vorlix"},
                                             {"title", "3 new"},
                                             {"tempDirPath", icons.path().string()}}}});
    // A failure becomes an array too, so `made[0]` can still be read in the steps below. Its 0 is
    // a signed number, so the check for an unsigned id after the run fails and prints the error
    // held in the second place.
    made = answer.ok ? answer.value : Json::array({0, answer.value});
    files.after_new = files_in(icons.path());
    const Json rid = made[0];

    // Must come while the first tray lives, as the id is free again once that tray is removed.
    step("same id again", "plugin:tray|new", {{"options", {{"id", "main-tray"}}}});
    step("found by id", "plugin:tray|get_by_id", {{"id", "main-tray"}});
    step("unknown id", "plugin:tray|get_by_id", {{"id", "nope"}});
    step("tooltip", "plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Vorlix Seller"}});
    step("title", "plugin:tray|set_title", {{"rid", rid}, {"title", nullptr}});
    step("hidden", "plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
    step("shown", "plugin:tray|set_visible", {{"rid", rid}, {"visible", true}});
    step("template icon", "plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
    step("menu on left click", "plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
    // The item is a live resource of the wrong kind and is refused. The next two steps take the
    // menu away with null and put it back.
    step("an item as the menu", "plugin:tray|set_menu", {{"rid", rid}, {"menu", {item[0], "MenuItem"}}});
    step("no menu", "plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
    step("menu again", "plugin:tray|set_menu", {{"rid", rid}, {"menu", {menu[0], "Menu"}}});
    step("visible missing", "plugin:tray|set_visible", {{"rid", rid}});
    // The image's id is valid in the table but belongs to another type, so the error expected is
    // "not a tray icon" and not an invalid id.
    step("not a tray", "plugin:tray|set_icon", {{"rid", image}, {"icon", nullptr}});
    // One byte is given where 2 x 2 x 4 = 16 are needed.
    step("bad icon", "plugin:tray|set_icon", {{"rid", rid}, {"icon", {{"rgba", {1}}, {"width", 2}, {"height", 2}}}});
    step("new icon", "plugin:tray|set_icon", {{"rid", rid}, {"icon", pixels(10)}});
    files.after_set_icon = files_in(icons.path());
    step("no icon", "plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}});
    files.after_no_icon = files_in(icons.path());
    // The tray needs an icon again before the directory changes, or there would be no file whose
    // move could be seen.
    step("icon back", "plugin:tray|set_icon", {{"rid", rid}, {"icon", pixels(50)}});
    step("icons elsewhere", "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", other_icons.path().string()}});
    files.after_move_old = files_in(icons.path());
    files.after_move_new = files_in(other_icons.path());
    step("removed", "plugin:tray|remove_by_id", {{"id", "main-tray"}});
    step("gone", "plugin:tray|get_by_id", {{"id", "main-tray"}});
    // Removing an id that is already gone is expected to resolve, unlike closing a resource id
    // twice.
    step("removed twice", "plugin:tray|remove_by_id", {{"id", "main-tray"}});
    files.after_remove = files_in(other_icons.path());

    // A tray without an id gets one; closing its resource forgets the id.
    unnamed = call("plugin:tray|new", {{"options", Json::object()}}).value;
    // If the tray was not made, the answer is no array and must not be indexed here; the assertion
    // after the run then prints it.
    if (unnamed.is_array()) {
      unnamed_found = call("plugin:tray|get_by_id", {{"id", unnamed[1]}});
      // Closes the tray through the table and not through `remove_by_id`, to show that the id
      // lookup follows the resource.
      table.close(unnamed[0].get<ResourceTable::Rid>());
      unnamed_after_close = call("plugin:tray|get_by_id", {{"id", unnamed[1]}});
    }
    for (const Json& rid : {image, item[0], menu[0]}) table.close(rid.get<ResourceTable::Rid>());
    app.exit(0);
    return {};
  });
  // The checks below read what the callback stored, so they make sense only if the run got through
  // and ended with the code given to `exit`.
  ASSERT_EQ(builder.run(context_with({}), {"app"}), 0);

  ASSERT_TRUE(made[0].is_number_unsigned()) << made;
  EXPECT_EQ(made[1], "main-tray");
  const Json rid = made[0];
  const std::pair<std::string, Answer> expected[] = {
      {"same id again", rejected("new: a tray icon with id `main-tray` already exists")},
      {"found by id", resolved(rid)},
      {"unknown id", resolved(nullptr)},
      {"tooltip", resolved(nullptr)},
      {"title", resolved(nullptr)},
      {"hidden", resolved(nullptr)},
      {"shown", resolved(nullptr)},
      {"template icon", resolved(nullptr)},
      {"menu on left click", resolved(nullptr)},
      {"an item as the menu", rejected("set_menu: only a Menu or Submenu can be a tray menu")},
      {"no menu", resolved(nullptr)},
      {"menu again", resolved(nullptr)},
      {"visible missing", rejected("set_visible: missing argument `visible`")},
      {"not a tray", rejected("set_icon: resource id " + json::dump_compact(image_rid) + " is not a tray icon")},
      {"bad icon", rejected("image: 1 bytes do not make a 2x2 RGBA image")},
      {"new icon", resolved(nullptr)},
      {"no icon", resolved(nullptr)},
      {"icon back", resolved(nullptr)},
      {"icons elsewhere", resolved(nullptr)},
      {"removed", resolved(nullptr)},
      {"gone", resolved(nullptr)},
      {"removed twice", resolved(nullptr)},
  };
  for (const auto& [name, answer] : expected) {
    // Checked first because indexing a map with a missing name would quietly insert an empty
    // answer.
    ASSERT_TRUE(steps.contains(name)) << name;
    EXPECT_EQ(steps[name], answer) << name;
  }

  // The assertion on the size also guards the access to the first element in the next line.
  ASSERT_EQ(files.after_new.size(), 1u) << "the icon is written where the page asked";
  EXPECT_THAT(files.after_new[0], ::testing::EndsWith(".png"));
  ASSERT_EQ(files.after_set_icon.size(), 1u) << "a new icon replaces the old file";
  EXPECT_NE(files.after_set_icon, files.after_new) << "a new picture gets a new name";
  EXPECT_TRUE(files.after_no_icon.empty()) << "no icon, no file";
  EXPECT_TRUE(files.after_move_old.empty()) << "moving the icons takes the file along";
  EXPECT_EQ(files.after_move_new.size(), 1u);
  EXPECT_TRUE(files.after_remove.empty()) << "a removed tray takes its icon file along";
  EXPECT_TRUE(fs::is_directory(other_icons.path())) << "but not the page's directory";

  ASSERT_TRUE(unnamed.is_array()) << unnamed;
  EXPECT_THAT(unnamed[1].get<std::string>(), ::testing::StartsWith("vorlix-tray-"));
  EXPECT_EQ(unnamed_found, resolved(unnamed[0]));
  EXPECT_EQ(unnamed_after_close, resolved(nullptr));
}

// What the page made lives for one run of the App: its trays go (icon files with
// them) when the App shuts down, and their ids are free in the next run.
TEST_F(TrayPluginTest, TraysEndWithTheRunThatMadeThem) {
  // The registry outlives both runs, so a tray or id kept in it instead of in the App would make
  // the second run fail: `main-tray` would already exist.
  PluginRegistry registry;
  register_tray_plugin(registry);
  testsupport::TempDir icons;
  for (const char* run : {"first run", "second run"}) {
    Answer made;
    std::vector<std::string> files_while_running;
    // A weak pointer watches the object without keeping it alive. Once the callback's own `object`
    // goes out of scope, the resource table is what still holds it.
    std::weak_ptr<int> kept;
    Builder builder;
    builder.setup([&](App& app) -> Status {
      net_.arm(app);
      made =
          call_now(registry, app, "plugin:tray|new",
                   {{"options", {{"id", "main-tray"}, {"icon", pixels(90)}, {"tempDirPath", icons.path().string()}}}});
      // Read before the exit, so that the empty directory after the run means the file was removed
      // and not that it was never written.
      files_while_running = files_in(icons.path());
      auto object = std::make_shared<int>(1);
      detail::Core::of(app)->plugin_tables().resources().add(object);
      kept = object;
      app.exit(0);
      return {};
    });
    ASSERT_EQ(builder.run(context_with({}), {"app"}), 0) << run;
    EXPECT_TRUE(made.ok) << run << ": " << made.value;
    EXPECT_EQ(files_while_running.size(), 1u) << run;
    EXPECT_TRUE(files_in(icons.path()).empty()) << run << ": the tray outlived its run";
    // The builder is still in scope here, so the table has to be emptied by the end of the run and
    // not by the builder's destruction.
    EXPECT_TRUE(kept.expired()) << run << ": the resource table outlived its run";
  }
}

}  // namespace
}  // namespace vorlix::shell
