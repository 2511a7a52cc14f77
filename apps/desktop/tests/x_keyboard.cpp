// Key presses on the test's X server through its test extension, as a person at the
// keyboard makes them. Kept apart from the tests: X's headers define names (Status,
// None, True) that the tests' own code uses.

#include "x_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "vorlix/testsupport/eventually.h"

namespace vorlix::desktop::testsupport_x {
namespace {

// The X server's windows, as a person at its keyboard reaches them.
class Keyboard {
 public:
  // A window may go between listing it and asking about it (a dialog closing): such a
  // request fails and the window is passed over, where Xlib's own handler would end the
  // test's process.
  Keyboard() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); }
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The window `dialog` belongs to (it stays above it), if it names one.
  std::optional<Window> owner(Window dialog) {
    Window owner = 0;
    if (!XGetTransientForHint(display_, dialog, &owner) || owner == 0) return std::nullopt;
    return owner;
  }
  void give_focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // The shown top-level window whose title is `title`.
  std::optional<Window> find(const std::string& title) {
    return find_below(DefaultRootWindow(display_), title);
  }

  // Gives `window` the keyboard and types into it, through the server's test extension,
  // as real key presses: `ctrl` with a key, then the text, then Enter.
  // Keys are paced as a person's are: a field that opens on a key takes keys only once
  // the dialog has drawn it, and keys that come sooner are dropped.
  void type_into(Window window, KeySym ctrl_with, const std::string& text) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    pause(1000);
    press(XK_Control_L, true);
    tap(ctrl_with);
    press(XK_Control_L, false);
    XSync(display_, False);
    pause(1500);
    for (unsigned char c : text) {
      tap(c == ' ' ? XK_space : static_cast<KeySym>(c));
      XSync(display_, False);
      pause(30);
    }
    pause(1000);
    tap(XK_Return);
    XSync(display_, False);
  }

  // The window's picture as a binary PPM, to see what a dialog showed.
  void keep_picture(Window window, const std::string& file) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return;
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return;
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        out.put(static_cast<char>((pixel >> 16) & 0xff)).put(static_cast<char>((pixel >> 8) & 0xff)).put(static_cast<char>(pixel & 0xff));
      }
    }
    XDestroyImage(image);
  }

 private:
  std::optional<Window> find_below(Window parent, const std::string& title) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
          title_of(children[i]) == title) {
        found = children[i];
      } else {
        found = find_below(children[i], title);
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::string title_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    std::string title;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return title;
  }

  void press(KeySym sym, bool down, bool shift = false) {
    if (shift) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Shift_L), down, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
  }
  void tap(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    // A character on the key's second level ("_", ":", upper case) takes Shift.
    const bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != sym && XkbKeycodeToKeysym(display_, code, 0, 1) == sym;
    if (shift) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Shift_L), True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Shift_L), False, CurrentTime);
  }

  static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  Display* display_;
};

}  // namespace

std::string choose_in_file_dialog(const std::string& title, const std::filesystem::path& file) {
  Keyboard keyboard;
  if (!keyboard.ok()) return "no X display";
  std::optional<Window> dialog;
  if (!testsupport::eventually([&] { return (dialog = keyboard.find(title)).has_value(); }, std::chrono::seconds(60))) {
    return "no dialog titled " + title;
  }
  // The keyboard goes back to the window the dialog belongs to once it is gone, as a
  // window manager gives it back; a test's X server has none, and a closed window hands
  // the keyboard to the screen's root, where the app's window no longer hears it.
  const auto belongs_to = keyboard.owner(*dialog);
  keyboard.type_into(*dialog, XK_l, file.string());
  if (!testsupport::eventually([&] { return !keyboard.find(title); }, std::chrono::seconds(60))) {
    const std::string picture = (std::filesystem::temp_directory_path() / "vorlix-file-dialog.ppm").string();
    if (auto still = keyboard.find(title)) keyboard.keep_picture(*still, picture);
    return "the dialog stays open after choosing " + file.string() + " (its picture: " + picture + ")";
  }
  if (belongs_to) keyboard.give_focus(*belongs_to);
  return {};
}

}  // namespace vorlix::desktop::testsupport_x
