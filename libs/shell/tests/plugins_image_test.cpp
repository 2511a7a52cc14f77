// The image plugin: pixels, encoded bytes and files in, the same pixels out.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_plugin_calls.h"
#include "plugins/image.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ResourceTable = detail::ResourceTable;
using testing::Answer;
using testing::call_now;
using testing::HeadlessApp;
using testing::rejected;
using testing::resolved;
using ::testing::StartsWith;

// A 3×2 image whose every byte differs, so a swapped channel or row shows.
std::vector<std::uint8_t> pattern_rgba(bool opaque) {
  // Pixel `i` is `10i, 10i+1, 10i+2` and then its alpha: pixel 4 is 40, 41, 42, 104, or 40, 41,
  // 42, 255 when opaque. The largest colour byte is 52, so the casts lose nothing.
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 3 * 2; ++i) {
    out.insert(out.end(), {static_cast<std::uint8_t>(10 * i), static_cast<std::uint8_t>(10 * i + 1),
                           static_cast<std::uint8_t>(10 * i + 2), static_cast<std::uint8_t>(opaque ? 255 : 100 + i)});
  }
  return out;
}

// The pattern encoded by gdk-pixbuf: with alpha, or as 3-byte pixels (rows of 9
// bytes, padded to 12 in the pixbuf) when `with_alpha` is false.
std::vector<std::uint8_t> encoded(const char* format, bool with_alpha) {
  // Without alpha the opaque pattern is used, and its fourth byte is never copied. The decoder has
  // to supply 255, which is what the opaque pattern holds in the expected result.
  const auto rgba = pattern_rgba(!with_alpha);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, with_alpha, 8, 3, 2);
  // Rows must be addressed through the stride, because a padded row is longer than width times
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int channels = with_alpha ? 4 : 3;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // The source is tightly packed RGBA and the target is not. For x=2, y=1, c=0 with three
      // channels and a stride of 12, byte 12 + 6 = 18 takes source byte (3 + 2) * 4 = 20, which is
      // 50.
      for (int c = 0; c < channels; ++c) pixels[y * stride + x * channels + c] = rgba[(y * 3 + x) * 4 + c];
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // EXPECT is used because ASSERT cannot return from a function that has a result. The first null
  // declines the error details and the last one ends the list of save options.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr)) << format;
  // Copies the bytes out before the buffer is freed; the caller gets a vector and owns nothing
  // from GLib.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Images are made by a command and then live in the app's resource table; later commands name them
// by the id the first answer returned.
class ImagePluginTest : public ::testing::Test {
 protected:
  void SetUp() override { register_image_plugin(registry_); }

  Answer call(std::string_view command, Json payload) {
    return call_now(registry_, app_, "plugin:image|" + std::string(command), std::move(payload));
  }

  // A new image's pixels and size as the page reads them back.
  std::pair<Answer, Answer> read_back(const Answer& made) {
    // A failed creation is returned in both places, so both comparisons in the test fail with the
    // real error and no command is sent with an error text as its id.
    if (!made.ok) return {made, made};
    return {call("rgba", {{"rid", made.value}}), call("size", {{"rid", made.value}})};
  }

  // The table the commands themselves use, so a test can plant a resource in it or look up an
  // image that a command made.
  ResourceTable& table() { return app_.plugin_tables().resources(); }

  testsupport::TempDir dir_;
  HeadlessApp app_{"com.vorlix.imagetest"};
  PluginRegistry registry_;
};

TEST_F(ImagePluginTest, ImagesRoundTripToTheSamePixels) {
  const auto png = encoded("png", true);
  // Binary mode and an explicit length are needed because PNG data may hold zero bytes.
  std::ofstream(dir_.path() / "pattern.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  struct Case {
    std::string_view name, command;
    Json payload;
    std::vector<std::uint8_t> rgba;
  };
  // The formats here are lossless, so exact bytes can be expected. Sources with alpha must return
  // 100 to 105 in the fourth channel, and sources without it 255.
  const Case kCases[] = {
      {"raw pixels", "new", {{"rgba", pattern_rgba(false)}, {"width", 3}, {"height", 2}}, pattern_rgba(false)},
      {"PNG with alpha", "from_bytes", {{"bytes", png}}, pattern_rgba(false)},
      {"PNG without alpha gains an opaque channel",
       "from_bytes",
       {{"bytes", encoded("png", false)}},
       pattern_rgba(true)},
      {"BMP", "from_bytes", {{"bytes", encoded("bmp", false)}}, pattern_rgba(true)},
      {"PNG file", "from_path", {{"path", (dir_.path() / "pattern.png").string()}}, pattern_rgba(false)},
  };
  for (const auto& c : kCases) {
    // Each case leaves its image in the table under its own id, so the cases do not affect one
    // another.
    auto [rgba, size] = read_back(call(c.command, c.payload));
    EXPECT_EQ(rgba, resolved(c.rgba)) << c.name;
    EXPECT_EQ(size, resolved({{"width", 3}, {"height", 2}})) << c.name;
  }
}

TEST_F(ImagePluginTest, JpegDecodesToItsSize) {
  auto [rgba, size] = read_back(call("from_bytes", {{"bytes", encoded("jpeg", false)}}));
  ASSERT_TRUE(rgba.ok) << rgba.value;
  // JPEG is lossy, so only the amount is checked: 3 * 2 pixels of 4 bytes make 24, which also
  // shows that an alpha channel was added.
  EXPECT_EQ(rgba.value.size(), 3u * 2 * 4);
  EXPECT_EQ(size, resolved({{"width", 3}, {"height", 2}}));
}

TEST_F(ImagePluginTest, BadInputIsRejected) {
  // A live resource of another type. It separates a lookup that checks the type from one that
  // merely finds the id.
  const auto text_rid = table().add(std::make_shared<std::string>("not an image"));
  struct Case {
    std::string_view name, command;
    Json payload;
    Answer answer;
  };
  // The 2x1 case needs 2 * 1 * 4 = 8 bytes and gets 3. The large id fits 32 unsigned bits but not
  // 32 signed ones, so the message also shows that it is not turned negative on the way.
  const Case kCases[] = {
      {"pixels short of the size",
       "new",
       {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}},
       rejected("image: 3 bytes do not make a 2x1 RGBA image")},
      {"zero width",
       "new",
       {{"rgba", Json::array()}, {"width", 0}, {"height", 1}},
       rejected("new: the width and height must be from 1 to 65535")},
      {"a byte above 255",
       "new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       rejected("new: argument `rgba` must be a list of bytes (0-255), not one holding integer `256`")},
      {"rgba not a list",
       "new",
       {{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
       rejected("new: argument `rgba` must be a list of bytes, not string \"AAAA\"")},
      {"missing height", "new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}}, rejected("new: missing argument `height`")},
      {"unknown resource", "rgba", {{"rid", 4000000000u}}, rejected("rgba: resource id 4000000000 is not an image")},
      {"another kind of resource",
       "size",
       {{"rid", text_rid}},
       rejected("size: resource id " + std::to_string(text_rid) + " is not an image")},
      {"rid not a number",
       "size",
       {{"rid", "1"}},
       rejected("size: argument `rid` must be an integer, not string \"1\"")},
  };
  for (const auto& c : kCases) EXPECT_EQ(call(c.command, c.payload), c.answer) << c.name;

  auto garbage = call("from_bytes", {{"bytes", {1, 2, 3, 4, 5}}});
  EXPECT_FALSE(garbage.ok);
  // The rest of the message comes from the decoder and may differ between library versions, so
  // only the plugin's own beginning is compared.
  EXPECT_THAT(garbage.value.get<std::string>(), StartsWith("image: cannot decode the bytes: "));
  auto missing = call("from_path", {{"path", (dir_.path() / "none.png").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.value.get<std::string>(),
              StartsWith("image: cannot read " + (dir_.path() / "none.png").string()));
}

// Calls the helper directly, not through a command. The JSON type picks the form: a number is a
// resource id, a list is encoded bytes, a string is a path and an object holds raw pixels.
TEST_F(ImagePluginTest, ImageArgumentsComeInEveryForm) {
  const auto png = encoded("png", true);
  std::ofstream(dir_.path() / "p.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The image must exist before the table of cases is built, since the first case uses its id.
  auto made = call("new", {{"rgba", pattern_rgba(false)}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(made.ok);
  struct Case {
    std::string_view name;
    Json value;
  };
  const Case kCases[] = {
      {"resource id", made.value},
      {"encoded bytes", png},
      {"file path", (dir_.path() / "p.png").string()},
      {"pixels", {{"rgba", pattern_rgba(false)}, {"width", 3}, {"height", 2}}},
  };
  for (const auto& c : kCases) {
    // The last argument names the value in error messages, as the two failures below show.
    auto icon = plugins::images::image_from(table(), c.value, "icon");
    // The result is dereferenced next, so a failure has to end the test here.
    ASSERT_TRUE(icon) << c.name << ": " << icon.error().message;
    // With 24 bytes of pixels and a width of 3, the height can only be 2.
    EXPECT_EQ(icon->rgba, pattern_rgba(false)) << c.name;
    EXPECT_EQ(icon->width, 3u) << c.name;
  }
  // A boolean fits none of the accepted forms, so the message lists them all.
  auto wrong = plugins::images::image_from(table(), true, "icon");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "icon must be an image (a resource id, bytes, a path or RGBA pixels), not boolean `true`");
  auto unknown = plugins::images::image_from(table(), 4000000000u, "icon");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "icon: resource id 4000000000 is not an image");
}

}  // namespace
}  // namespace vorlix::shell
