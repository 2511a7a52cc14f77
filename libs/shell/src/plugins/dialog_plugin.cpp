// The dialog plugin: message boxes and file choosers, modal to the calling window.
// Each is shown and left to the event loop; the call is answered from its response.

#include "dialog.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../core.h"
#include "command_args.h"
#include "vorlix/shell/main_thread.h"
#include "vorlix/shell/plugin.h"
#include "vorlix/text/ascii.h"

namespace vorlix::shell::plugins::dialogs {
namespace {

namespace fs = std::filesystem;
using json::Json;

// What a dialog answers with: `on_response` turns the response into the page's
// answer. A dialog destroyed without a response (its window went away) answers
// `when_dismissed`.
struct PendingDialog {
  // Shared ownership keeps the call answerable long after the command handler has returned.
  std::shared_ptr<Responder> responder;
  // Runs while the dialog still exists, because a file chooser has to be asked for its paths.
  std::function<Json(GtkDialog*, int response)> on_response;
  Json when_dismissed;
};

// Answers first and destroys second, since `on_response` may read from the live dialog. Destroying
// it drops the signal connection, which ends in forget(); `pending` is freed there, so it must not
// be deleted here as well.
void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  pending->responder->resolve(pending->on_response(dialog, response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the signal's closure goes away, whether a response came or the window was destroyed
// without one. It is the one place that deletes the PendingDialog.
void forget(gpointer data, GClosure*) {
  auto* pending = static_cast<PendingDialog*>(data);
  pending->responder->resolve(pending->when_dismissed);  // ignored after an answer
  delete pending;
}

// Modal to the calling window when it is one of the app's.
void show(App& app, GtkWidget* dialog, const std::shared_ptr<Window>& caller, PendingDialog pending) {
  detail::Core* core = detail::Core::of(app);
  // The parent is optional: without a core, a caller or a native window the dialog still opens,
  // just not tied to a window.
  if (GtkWindow* parent = core && caller ? core->native_window(*caller) : nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    // When the calling window closes, the dialog goes with it and gives no response; forget() then
    // answers with `when_dismissed`, so the page is not left waiting.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The closure takes over the new PendingDialog and gives it to forget() at its end. Connecting
  // before the dialog is shown means no response can be missed.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingDialog(std::move(pending)), forget,
                        GConnectFlags{});
  gtk_widget_show(dialog);
  // Kept as the last step because the hook may answer the dialog at once, and a response destroys
  // it; `dialog` must not be used after this.
  if (auto hook = app.state<ShownHook>(); hook && hook->on_shown) hook->on_shown(GTK_DIALOG(dialog));
}

// `response` ties the parts together: GTK reports that number, and show_message() looks the button
// up by it to find the answer.
struct Button {
  std::string label;  // as GTK shows it, mnemonics included
  int response;
  // What the page receives. For custom buttons this is the label as the page wrote it, without the
  // doubled underscores of `label`.
  std::string answer;
};

// The underscore marks the access key and is not displayed, so the answer is kept as a separate
// plain text.
const Button kOk{"_OK", GTK_RESPONSE_OK, "Ok"};
const Button kCancel{"_Cancel", GTK_RESPONSE_CANCEL, "Cancel"};
const Button kYes{"_Yes", GTK_RESPONSE_YES, "Yes"};
const Button kNo{"_No", GTK_RESPONSE_NO, "No"};

// A label shown as written: GTK reads "_" as a mnemonic mark unless doubled.
std::string literal_label(const std::string& text) {
  // For example "save_as" becomes "save__as", which GTK displays as "save_as".
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Buttons in the order they are shown, the affirmative one last.
Result<std::vector<Button>> buttons_of(const CommandArgs& args) {
  // A successful result holds at least one button, and show_message() relies on that when it calls
  // back().
  const Json* value = args.find("buttons");
  if (value == nullptr) return std::vector<Button>{kOk};
  if (value->is_string()) {
    const std::string name = value->get<std::string>();
    if (name == "Ok") return std::vector<Button>{kOk};
    if (name == "OkCancel") return std::vector<Button>{kCancel, kOk};
    if (name == "YesNo") return std::vector<Button>{kNo, kYes};
    if (name == "YesNoCancel") return std::vector<Button>{kCancel, kNo, kYes};
  } else if (value->is_object() && !value->empty()) {
    // Custom labels: {ok, cancel, yes, no}, each answering with its own label.
    std::vector<Button> out;
    // This list fixes the order, not the page's object: {ok: "Save", cancel: "Back"} gives Back,
    // then Save. Each custom label borrows the response number of its standard button.
    for (const auto& [key, base] : {std::pair{"cancel", kCancel}, {"no", kNo}, {"yes", kYes}, {"ok", kOk}}) {
      auto it = value->find(key);
      if (it == value->end()) continue;
      // A key that is present must carry a usable label; null and "" are refused, with the field
      // named as in `buttons.ok`.
      if (!it->is_string() || it->get<std::string>().empty()) {
        return args.wrong(std::string("buttons.") + key, "a label", *it);
      }
      out.push_back(Button{literal_label(it->get<std::string>()), base.response, it->get<std::string>()});
    }
    // One unknown key refuses the whole object: {ok: "Go", help: "?"} falls through to the error
    // below instead of silently losing a button.
    const bool only_known = std::ranges::all_of(value->items(), [](const auto& item) {
      return item.key() == "ok" || item.key() == "cancel" || item.key() == "yes" || item.key() == "no";
    });
    if (only_known) return out;
  }
  return args.wrong("buttons", "Ok, OkCancel, YesNo, YesNoCancel or labels {ok, cancel, yes, no}", *value);
}

// An absent or null kind means info, and case does not matter: "Warning" and "warning" give the
// same type.
Result<GtkMessageType> kind_of(const CommandArgs& args) {
  auto kind = args.optional_text("kind");
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return GTK_MESSAGE_INFO;
  const std::string name = text::ascii_lower(**kind);
  if (name == "info") return GTK_MESSAGE_INFO;
  if (name == "warning") return GTK_MESSAGE_WARNING;
  if (name == "error") return GTK_MESSAGE_ERROR;
  // find() cannot return null here, because optional_text() has already yielded a value for the
  // same key.
  return args.wrong("kind", "info, warning or error", *args.find("kind"));
}

// Reads every argument before creating the widget, so an early error return leaves no dialog
// behind. Success means the dialog is up, not that it has been answered; the answer comes later
// through the responder.
Status show_message(App& app, Invoke& call) {
  CommandArgs args("message", call.payload);
  auto text = args.text("message");
  if (!text) return std::unexpected(text.error());
  auto title = args.optional_text("title");
  if (!title) return std::unexpected(title.error());
  auto kind = kind_of(args);
  if (!kind) return std::unexpected(kind.error());
  auto buttons = buttons_of(args);
  if (!buttons) return std::unexpected(buttons.error());

  // The text goes in through "%s" because GTK takes a printf format here; a message such as "100%
  // done" would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, *kind, GTK_BUTTONS_NONE, "%s", text->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  for (const auto& button : *buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.response);
  // The last button is the affirmative one, so Enter confirms.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons->back().response);

  // Closing the box counts as its most negative button.
  std::string dismissed = buttons->back().answer;
  // A later match overwrites an earlier one, so Cancel wins over No, and No over the last button.
  // YesNoCancel yields "Cancel", YesNo yields "No", and a lone Ok yields "Ok".
  for (int response : {GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL}) {
    auto it = std::ranges::find(*buttons, response, &Button::response);
    if (it != buttons->end()) dismissed = it->answer;
  }
  show(app, dialog, call.window,
       PendingDialog{call.responder,
                     [buttons = *buttons, dismissed](GtkDialog*, int response) {
                       // The lambda holds its own copies, since the locals are gone when the
                       // response arrives. A response that belongs to no button, such as the one
                       // GTK sends when the box is closed, gives `dismissed`.
                       auto it = std::ranges::find(buttons, response, &Button::response);
                       return Json(it != buttons.end() ? it->answer : dismissed);
                     },
                     dismissed});
  return {};
}

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<Filter> filters;
  bool directory = false;
  bool multiple = false;
};

// Reads the nested `options` object shared by open and save. No object at all gives the defaults,
// while a single mistyped field fails the whole call.
Result<FileOptions> file_options(const CommandArgs& command_args) {
  auto object = command_args.object("options");
  if (!object) return std::unexpected(object.error());
  // The longer command name shows the nesting in error texts, for example "open: options: filter:
  // missing argument `name`".
  const CommandArgs args(command_args.command() + ": options", *object);
  FileOptions out;
  auto title = args.optional_text("title");
  if (!title) return std::unexpected(title.error());
  out.title = *title;
  auto default_path = args.optional_text("defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  out.default_path = *default_path;
  // Each key is paired with the address of its field, so both flags go through the same check.
  for (auto [key, flag] : {std::pair{"directory", &out.directory}, {"multiple", &out.multiple}}) {
    auto value = args.optional_boolean(key);
    if (!value) return std::unexpected(value.error());
    *flag = value->value_or(false);
  }
  if (const Json* filters = args.find("filters")) {
    if (!filters->is_array()) return args.wrong("filters", "a list of {name, extensions}", *filters);
    for (const auto& item : *filters) {
      if (!item.is_object()) return args.wrong("filters", "a list of {name, extensions}", item);
      const CommandArgs filter_args(args.command() + ": filter", item);
      auto name = filter_args.text("name");
      if (!name) return std::unexpected(name.error());
      auto extensions = filter_args.texts("extensions");
      if (!extensions) return std::unexpected(extensions.error());
      out.filters.push_back(Filter{std::move(*name), std::move(*extensions)});
    }
  }
  return out;
}

// "png" → "*.[pP][nN][gG]": extensions match in either case.
std::string pattern_of(const std::string& extension) {
  // Both "*" and an empty extension stand for all files, including those without a dot in their
  // name.
  if (extension == "*" || extension.empty()) return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // Other characters pass unchanged, so "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]".
    if (text::is_ascii_alpha(c)) {
      pattern += '[';
      pattern += text::ascii_lower(c);
      pattern += static_cast<char>(text::ascii_lower(c) - 'a' + 'A');
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a wildcard character stands for itself instead of acting as a wildcard.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // The patterns of one filter are alternatives: "png" and "jpg" together show both kinds of
    // file.
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, pattern_of(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Takes ownership of a string allocated by GLib: copies it, then frees it. Null gives an empty
// string, so callers who need to tell null apart must test first.
std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    // Null when the choice has no local file name; the page then gets null, just as for a
    // cancelled dialog.
    gchar* name = gtk_file_chooser_get_filename(chooser);
    return name ? Json(take_string(name)) : Json();
  }
  Json out = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) out.push_back(take_string(static_cast<gchar*>(it->data)));
  // Frees only the list nodes; take_string() has already freed each name.
  g_slist_free(names);
  return out;
}

// Created without a parent, because show() attaches the calling window later.
GtkWidget* file_chooser(const std::string& title, GtkFileChooserAction action, const char* accept_label) {
  return gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept_label,
                                     GTK_RESPONSE_ACCEPT, nullptr);
}

// Only the accept button yields paths. Cancelling, closing the chooser or losing its window gives
// null, even when `multiple` would have given a list.
PendingDialog file_answer(const std::shared_ptr<Responder>& responder, bool multiple) {
  return PendingDialog{responder,
                       [multiple](GtkDialog* dialog, int response) {
                         if (response != GTK_RESPONSE_ACCEPT) return Json();
                         return chosen_paths(GTK_FILE_CHOOSER(dialog), multiple);
                       },
                       Json()};
}

Status show_open(App& app, Invoke& call) {
  auto options = file_options(CommandArgs("open", call.payload));
  if (!options) return std::unexpected(options.error());
  const std::string title = options->title.value_or(options->directory  ? "Open Folder"
                                                    : options->multiple ? "Open Files"
                                                                        : "Open File");
  GtkWidget* dialog =
      file_chooser(title, options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                   options->directory ? "_Select" : "_Open");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options->multiple);
  // Uses the nearest place that exists: a directory is opened, an existing file is preselected,
  // and for a missing file its parent directory is opened. If none exists, the chooser keeps its
  // own starting folder. The error_code overloads keep an unreadable path from throwing.
  if (options->default_path) {
    std::error_code error;
    const fs::path path = *options->default_path;
    if (fs::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (fs::exists(path, error)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (fs::is_directory(path.parent_path(), error)) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
  }
  // Extension filters concern files, so a folder chooser gets none.
  if (!options->directory) add_filters(chooser, options->filters);
  show(app, dialog, call.window, file_answer(call.responder, options->multiple));
  return {};
}

Status show_save(App& app, Invoke& call) {
  auto options = file_options(CommandArgs("save", call.payload));
  if (!options) return std::unexpected(options.error());
  GtkWidget* dialog = file_chooser(options->title.value_or("Save File"), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before an existing file is chosen, so the page receives a path only after the
  // user has agreed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options->default_path) {
    std::error_code error;
    const fs::path path = *options->default_path;
    if (fs::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      // The target need not exist yet: "/tmp/new.txt" opens /tmp with "new.txt" filled in, while a
      // bare "new.txt" only fills in the name.
      if (path.has_parent_path() && fs::is_directory(path.parent_path(), error)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
  }
  add_filters(chooser, options->filters);
  show(app, dialog, call.window, file_answer(call.responder, false));
  return {};
}

// A command that shows a dialog answers later; only a bad argument answers at once.
PluginCommand shows(Status (*body)(App&, Invoke&)) {
  return [body](App& app, Invoke& call) {
    // On success nothing is answered here, because the shown dialog now owns that duty.
    if (auto shown = body(app, call); !shown) call.responder->reject(shown.error().message);
  };
}

}  // namespace

}  // namespace vorlix::shell::plugins::dialogs

namespace vorlix::shell {

void register_dialog_plugin(PluginRegistry& registry) {
  namespace dialogs = plugins::dialogs;
  registry.add("plugin:dialog|message", dialogs::shows(dialogs::show_message));
  registry.add("plugin:dialog|open", dialogs::shows(dialogs::show_open));
  registry.add("plugin:dialog|save", dialogs::shows(dialogs::show_save));
}

}  // namespace vorlix::shell
