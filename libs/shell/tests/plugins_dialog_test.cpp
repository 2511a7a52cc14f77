// The dialog plugin under a real display: each dialog is shown over the calling
// window and answered from the test, as a user would click it.

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop_plugin_calls.h"
#include "harness.h"
#include "plugins/dialog.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::Answer;
using testing::context_with;
using testing::DisplayTest;
using testing::poll_until;
using testing::rejected;
using testing::resolved;
using testing::serve;

// One dialog: the call that shows it, what the test does with it (called on every
// loop turn until it returns true, i.e. it answered the dialog), and the answer.
struct DialogStep {
  // Key of this step in `answers_` and `seen_`, so it must be unique within one run; a repeated
  // name would overwrite the earlier result.
  std::string name;
  std::string command;
  Json payload;
  // Runs only once a dialog is shown. A step whose call is rejected up front never gets here.
  std::function<bool(GtkDialog*)> act;
  Answer answer;
};

// Sends the response a button would send. GTK_RESPONSE_DELETE_EVENT stands for the user closing
// the dialog by its window frame.
std::function<bool(GtkDialog*)> respond(int response) {
  return [response](GtkDialog* dialog) {
    gtk_dialog_response(dialog, response);
    return true;
  };
}

// Chooses `file` in a file chooser once it has taken it (folders load in the
// background), then accepts.
std::function<bool(GtkDialog*)> choose(fs::path file) {
  // `asked` lives inside the returned function and survives from one poll to the next, which is
  // why the lambda is mutable. Each step needs its own `choose`, as a used one would not select
  // its file again.
  return [file, asked = false](GtkDialog* dialog) mutable {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (!asked) {
      gtk_file_chooser_set_filename(chooser, file.c_str());
      asked = true;
    }
    // Returns a newly allocated string, or null while nothing is selected yet; `g_free` accepts
    // both.
    gchar* now = gtk_file_chooser_get_filename(chooser);
    const bool taken = now != nullptr && file == now;
    g_free(now);
    // Accepting before the chooser reports the wanted file could answer with no path or another
    // one, so until then the function returns false and is tried again on the next poll.
    if (taken) gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    return taken;
  };
}

// Labels of the buttons in the widget tree, in order.
void collect_labels(GtkWidget* widget, std::vector<std::string>& out) {
  // Stops at the button, so the label widget inside it isn't visited. A button without a label
  // text adds nothing.
  if (GTK_IS_BUTTON(widget)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) out.emplace_back(label);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collect_labels(GTK_WIDGET(it->data), out);
  // Frees only the list; the widgets still belong to their container.
  g_list_free(children);
}

// For string properties only: `g_object_get` hands out a copy that must be freed here. A null
// value reads as an empty string.
std::string text_property(gpointer object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// What a shown dialog looked like.
struct Seen {
  // Copies rather than pointers into GTK, because the dialog is gone by the time the tests compare
  // them. `buttons`, `text` and `type` are filled for message dialogs and `filters` for file
  // choosers; the rest keep their defaults.
  std::string title, parent_title, text;
  bool modal = false;
  std::vector<std::string> buttons;
  std::vector<std::string> filters;
  GtkMessageType type = GTK_MESSAGE_OTHER;
};

Seen look_at(GtkDialog* dialog) {
  Seen seen;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  // A parent without a title also reads as "<no parent>", so the host window has to have one for
  // the check to mean anything.
  seen.parent_title = parent && gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "<no parent>";
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    collect_labels(GTK_WIDGET(dialog), seen.buttons);
    seen.text = text_property(dialog, "text");
    g_object_get(dialog, "message-type", &seen.type, nullptr);
  }
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = filters; it != nullptr; it = it->next) {
      seen.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
    }
    // The list is ours to free, but the filters in it belong to the chooser.
    g_slist_free(filters);
  }
  return seen;
}

class DialogPluginTest : public DisplayTest {
 protected:
  // The file chooser reaches for the session bus, and without one GLib starts a bus
  // tied to the X server. That bus ends with the X server at the process's exit, and
  // GLib ends a process whose session bus went away with SIGTERM. A bus address that
  // leads nowhere keeps the chooser off the bus.
  void SetUp() override {
    DisplayTest::SetUp();
    // Saves both variables before changing them, with an empty optional for one that wasn't set.
    // The value is copied at once, since `setenv` may invalidate the pointer from `getenv`. The
    // "memory" backend keeps GSettings values inside the process.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would inherit the dead bus
    // address. A variable that was absent is unset again, which is not the same as setting it to
    // an empty value.
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Runs the steps one after the other in one app run, each from the window "main";
  // fills answers_ and seen_ by step name.
  void run(std::vector<DialogStep> steps) {
    PluginRegistry registry;
    register_dialog_plugin(registry);
    // The locals from here on are captured by reference in the hook, the setup function and the
    // poll. That holds because `builder.run` below doesn't return until the app has ended.
    GtkDialog* shown = nullptr;
    auto hook = std::make_shared<plugins::dialogs::ShownHook>();
    // Files the look under `current_`, so the step's name must be set before its call starts.
    hook->on_shown = [&](GtkDialog* dialog) {
      shown = dialog;
      seen_[current_] = look_at(dialog);
    };

    // Index of the step to start next; the one in flight is therefore `next - 1`.
    std::size_t next = 0;
    std::optional<testing::PendingCall> pending;
    bool acted = false;
    Builder builder;
    builder.manage(std::move(hook));
    builder.setup([&](App& app) -> Status {
      // One run goes through many dialogs, so it gets 60 seconds instead of the default 30. If a
      // step never finishes, the net ends the run with kTimedOut and the exit code check below
      // fails.
      net_.arm(app, 60);
      auto window = app.get_window("main");
      poll_until([&, window] {
        // Collecting the answer comes first, so the same poll can go on to start the next step.
        if (pending && pending->answer->has_value()) {
          answers_[current_] = **pending->answer;
          pending.reset();
        }
        // `acted` stops further use of `shown` once the step has answered, since the dialog may
        // already be destroyed while its answer is still awaited.
        if (pending && shown && !acted) acted = steps[next - 1].act(shown);
        if (pending) return false;
        // Reached only with no call in flight, so the last answer is already stored. Returning
        // true removes the poll.
        if (next == steps.size()) {
          app.exit(0);
          return true;
        }
        // All of this must be reset before `start_call`: a dialog shown during that call sets
        // `shown` through the hook, and clearing it afterwards would lose the dialog and stall the
        // step.
        current_ = steps[next].name;
        shown = nullptr;
        acted = false;
        pending = testing::start_call(registry, app, steps[next].command, steps[next].payload, window);
        ++next;
        return false;
      });
      return {};
    });
    // The window's title is what the tests look for as `parent_title`, so changing it here means
    // changing those checks too.
    const int code = builder.run(context_with({WindowConfig{.label = "main", .title = "Dialog host"}},
                                              serve({{"/index.html", AssetResponse{.body = "<p>host</p>"}}})),
                                 {"app"});
    ASSERT_EQ(code, 0);
    // A step that left no answer reads as a default Answer, a rejection with an empty value, and
    // so fails under its own name.
    for (const auto& step : steps) EXPECT_EQ(answers_[step.name], step.answer) << step.name;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  // Name of the step in flight, shared by the hook and the poll.
  std::string current_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Seen> seen_;
};

// Besides plain button presses, this pins down what closing means: Cancel where there is such a
// button, No for YesNo, and Ok when that is the only button.
TEST_F(DialogPluginTest, MessageAnswersWithThePressedButton) {
  run({
      {"ok",
       "plugin:dialog|message",
       {{"message", "Saved."}, {"title", "Vorlix"}},
       respond(GTK_RESPONSE_OK),
       resolved("Ok")},
      {"ok-cancel: cancel",
       "plugin:dialog|message",
       {{"message", "Go?"}, {"buttons", "OkCancel"}, {"kind", "warning"}},
       respond(GTK_RESPONSE_CANCEL),
       resolved("Cancel")},
      {"yes-no: yes",
       "plugin:dialog|message",
       {{"message", "Sure?"}, {"buttons", "YesNo"}},
       respond(GTK_RESPONSE_YES),
       resolved("Yes")},
      {"yes-no-cancel: no",
       "plugin:dialog|message",
       {{"message", "Keep?"}, {"buttons", "YesNoCancel"}},
       respond(GTK_RESPONSE_NO),
       resolved("No")},
      {"custom labels answer the label",
       "plugin:dialog|message",
       {{"message", "Unsaved"}, {"kind", "error"}, {"buttons", {{"ok", "Save_all"}, {"cancel", "Discard"}}}},
       respond(GTK_RESPONSE_OK),
       resolved("Save_all")},
      {"closed yes-no-cancel is cancel",
       "plugin:dialog|message",
       {{"message", "x"}, {"buttons", "YesNoCancel"}},
       respond(GTK_RESPONSE_DELETE_EVENT),
       resolved("Cancel")},
      {"closed yes-no is no",
       "plugin:dialog|message",
       {{"message", "x"}, {"buttons", "YesNo"}},
       respond(GTK_RESPONSE_DELETE_EVENT),
       resolved("No")},
      {"closed ok is ok",
       "plugin:dialog|message",
       {{"message", "x"}},
       respond(GTK_RESPONSE_DELETE_EVENT),
       resolved("Ok")},
      {"destroyed without a response",
       "plugin:dialog|message",
       {{"message", "x"}, {"buttons", "OkCancel"}},
       [](GtkDialog* dialog) {
         // Destroying the widget skips the response a click would send. The call must still be
         // answered, or the step would wait until the safety net ends the run.
         gtk_widget_destroy(GTK_WIDGET(dialog));
         return true;
       },
       resolved("Cancel")},
  });

  struct Look {
    std::string_view step, title, text;
    GtkMessageType type;
    std::vector<std::string> buttons;
  };
  // In a GTK button label a single underscore marks the shortcut key and a double one shows a real
  // underscore. The caller's "Save_all" is therefore expected as "Save__all" on the button, while
  // the answer above stays "Save_all". A message without a title gives an empty one, and one
  // without a kind is an info message.
  const Look kLooks[] = {
      {"ok", "Vorlix", "Saved.", GTK_MESSAGE_INFO, {"_OK"}},
      {"ok-cancel: cancel", "", "Go?", GTK_MESSAGE_WARNING, {"_Cancel", "_OK"}},
      {"yes-no: yes", "", "Sure?", GTK_MESSAGE_INFO, {"_No", "_Yes"}},
      {"yes-no-cancel: no", "", "Keep?", GTK_MESSAGE_INFO, {"_Cancel", "_No", "_Yes"}},
      {"custom labels answer the label", "", "Unsaved", GTK_MESSAGE_ERROR, {"Discard", "Save__all"}},
  };
  for (const auto& look : kLooks) {
    // A step that showed no dialog gives a default Seen here, whose type GTK_MESSAGE_OTHER matches
    // none of the expected looks.
    const Seen& seen = seen_[std::string(look.step)];
    EXPECT_EQ(seen.title, look.title) << look.step;
    EXPECT_EQ(seen.text, look.text) << look.step;
    EXPECT_EQ(seen.type, look.type) << look.step;
    EXPECT_EQ(seen.buttons, look.buttons) << look.step;
    EXPECT_EQ(seen.parent_title, "Dialog host") << look.step << ": parented to the calling window";
    EXPECT_TRUE(seen.modal) << look.step;
  }
}

TEST_F(DialogPluginTest, BadArgumentsAreRejectedWithoutADialog) {
  // The responses here should never be used. They are given so that a dialog shown by mistake is
  // closed and the run still ends, leaving the check after it to report the fault. Each expected
  // text names the command first and then the place of the bad argument, as in "save: options:
  // filter:".
  run({
      {"no message", "plugin:dialog|message", Json::object(), respond(GTK_RESPONSE_OK),
       rejected("message: missing argument `message`")},
      {"unknown buttons",
       "plugin:dialog|message",
       {{"message", "x"}, {"buttons", "Maybe"}},
       respond(GTK_RESPONSE_OK),
       rejected("message: argument `buttons` must be Ok, OkCancel, YesNo, YesNoCancel or labels {ok, cancel, yes, "
                "no}, not string \"Maybe\"")},
      {"unknown custom key",
       "plugin:dialog|message",
       {{"message", "x"}, {"buttons", {{"maybe", "M"}}}},
       respond(GTK_RESPONSE_OK),
       rejected("message: argument `buttons` must be Ok, OkCancel, YesNo, YesNoCancel or labels {ok, cancel, yes, "
                "no}, not map")},
      {"unknown kind",
       "plugin:dialog|message",
       {{"message", "x"}, {"kind", "fatal"}},
       respond(GTK_RESPONSE_OK),
       rejected("message: argument `kind` must be info, warning or error, not string \"fatal\"")},
      {"filters not a list",
       "plugin:dialog|open",
       {{"options", {{"filters", "png"}}}},
       respond(GTK_RESPONSE_OK),
       rejected("open: options: argument `filters` must be a list of {name, extensions}, not string \"png\"")},
      {"filter without extensions",
       "plugin:dialog|save",
       {{"options", {{"filters", {{{"name", "Images"}}}}}}},
       respond(GTK_RESPONSE_OK),
       rejected("save: options: filter: missing argument `extensions`")},
      {"multiple not a flag",
       "plugin:dialog|open",
       {{"options", {{"multiple", "yes"}}}},
       respond(GTK_RESPONSE_OK),
       rejected("open: options: argument `multiple` must be true or false, not string \"yes\"")},
  });
  // This works because the hook adds an entry for each dialog shown. Don't read `seen_` with []
  // before this line, as that would insert an entry.
  EXPECT_TRUE(seen_.empty()) << "a dialog was shown for a bad call";
}

TEST_F(DialogPluginTest, FileDialogsAnswerWithTheChosenPaths) {
  const fs::path dir = home_.path() / "docs";
  // Creates `docs` and `sub` together. The files and folders to be opened must exist before the
  // run, because the chooser can only select what it finds on disk.
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "b.png") << "b";
  const Json filters =
      Json::array({{{"name", "Images"}, {"extensions", {"png", "jpg"}}}, {{"name", "Text"}, {"extensions", {"txt"}}}});
  // The shape of the answer follows the options: `multiple` gives an array even for one file, the
  // other choices give a plain string, and a cancelled or closed dialog gives null.
  run({
      {"open one file",
       "plugin:dialog|open",
       {{"options", {{"title", "Pick one"}, {"defaultPath", dir.string()}, {"filters", filters}}}},
       choose(dir / "b.png"),
       resolved((dir / "b.png").string())},
      {"open several",
       "plugin:dialog|open",
       {{"options", {{"multiple", true}, {"defaultPath", dir.string()}}}},
       choose(dir / "a.txt"),
       resolved(Json::array({(dir / "a.txt").string()}))},
      {"open a folder",
       "plugin:dialog|open",
       {{"options", {{"directory", true}, {"defaultPath", dir.string()}}}},
       choose(dir / "sub"),
       resolved((dir / "sub").string())},
      {"open cancelled",
       "plugin:dialog|open",
       {{"options", Json::object()}},
       respond(GTK_RESPONSE_CANCEL),
       resolved(nullptr)},
      {"save with a default name",
       "plugin:dialog|save",
       {{"options", {{"defaultPath", (dir / "report.csv").string()}, {"filters", filters}}}},
       [dir](GtkDialog* dialog) {
         // Selects nothing itself: it waits until the chooser reports the full default path, which
         // shows that both folder and name were taken from `defaultPath`. `report.csv` is never
         // created, as a save may name a new file.
         gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
         const bool ready = name != nullptr && dir / "report.csv" == name;
         g_free(name);
         if (ready) gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
         return ready;
       },
       resolved((dir / "report.csv").string())},
      {"save closed", "plugin:dialog|save", Json::object(), respond(GTK_RESPONSE_DELETE_EVENT), resolved(nullptr)},
  });

  EXPECT_EQ(seen_["open one file"].title, "Pick one");
  EXPECT_EQ(seen_["open one file"].filters, (std::vector<std::string>{"Images", "Text"}));
  // No title was passed for these steps, so they show the default, which depends on the command
  // and on `multiple` and `directory`.
  EXPECT_EQ(seen_["open several"].title, "Open Files");
  EXPECT_EQ(seen_["open a folder"].title, "Open Folder");
  EXPECT_EQ(seen_["open cancelled"].title, "Open File");
  EXPECT_EQ(seen_["save with a default name"].title, "Save File");
  EXPECT_EQ(seen_["save with a default name"].filters, (std::vector<std::string>{"Images", "Text"}));
  // Covers each dialog of the run, including "save closed", whose title isn't checked above.
  for (const auto& [name, seen] : seen_) {
    EXPECT_EQ(seen.parent_title, "Dialog host") << name;
    EXPECT_TRUE(seen.modal) << name;
  }
}

}  // namespace
}  // namespace vorlix::shell
