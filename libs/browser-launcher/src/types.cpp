// Reading both records the way a derived deserializer does: object members in the
// order they were written (so the first bad one is the one reported), null as unset,
// required fields checked after every present one was read.

#include "vorlix/browser_launcher/types.h"

#include <array>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlix/json/fields.h"

namespace vorlix::browser_launcher {
namespace {

using json::Json;

// A port: an integer of either JSON sign that fits in 16 bits; a larger one is refused,
// never cut down to its low bits.
Result<std::uint16_t> as_u16(const Json& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (!value.is_number_integer()) return fail("invalid type: " + json::describe_unexpected(value) + ", expected u16");
  bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
                                         : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= kMax;
  if (!fits) return fail("invalid value: " + json::describe_unexpected(value) + ", expected u16");
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

template <class T>
Result<T> read_value(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::as_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::as_boolean(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return json::as_f64(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return json::as_u32(value);
  } else {
    static_assert(std::is_same_v<T, std::uint16_t>);
    return as_u16(value);
  }
}

template <class T>
struct OptionalOf;
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

// Reads one field into its member; optional members take null as unset.
template <auto Member, class Record>
Status read_member(Record& record, const Json& value) {
  using Field = std::remove_cvref_t<decltype(record.*Member)>;
  if constexpr (requires { typename OptionalOf<Field>::type; }) {
    if (value.is_null()) {
      (record.*Member).reset();
      return {};
    }
    auto read = read_value<typename OptionalOf<Field>::type>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*Member = std::move(*read);
  } else {
    auto read = read_value<Field>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*Member = std::move(*read);
  }
  return {};
}

template <class Record>
struct FieldSpec {
  std::string_view name;
  Status (*read)(Record&, const Json&);
  bool required = false;
};

template <class Record, std::size_t N>
Result<Record> read_record(const Json& value, std::string_view struct_name,
                           const std::array<FieldSpec<Record>, N>& specs) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = specs[i].name;
  auto shape = json::Fields::of(value, {.struct_name = struct_name, .names = names, .accept_array = true});
  if (!shape) return std::unexpected(std::move(shape.error()));

  // (field index, value) in the order the reader meets them.
  std::vector<std::pair<std::size_t, const Json*>> order;
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (specs[i].name == key) order.emplace_back(i, &member);
      }
    }
  } else {
    for (std::size_t i = 0; i < N; ++i) order.emplace_back(i, &value[i]);
  }

  Record record;
  std::array<bool, N> seen{};
  for (const auto& [index, member] : order) {
    if (auto read = specs[index].read(record, *member); !read) return std::unexpected(std::move(read.error()));
    seen[index] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (specs[i].required && !seen[i]) return fail("missing field `" + std::string(specs[i].name) + "`");
  }
  return record;
}

using F = FingerprintConfig;
constexpr std::array<FieldSpec<F>, 32> kFingerprintFields = {{
    {"fpSeed", read_member<&F::fp_seed, F>},
    {"canvasSeed", read_member<&F::canvas_seed, F>},
    {"webglSeed", read_member<&F::webgl_seed, F>},
    {"audioSeed", read_member<&F::audio_seed, F>},
    {"fontSeed", read_member<&F::font_seed, F>},
    {"quotaSeed", read_member<&F::quota_seed, F>},
    {"cssSeed", read_member<&F::css_seed, F>},
    {"svgSeed", read_member<&F::svg_seed, F>},
    {"speechSeed", read_member<&F::speech_seed, F>},
    {"rectSeed", read_member<&F::rect_seed, F>},
    {"userAgent", read_member<&F::user_agent, F>},
    {"chromeVersion", read_member<&F::chrome_version, F>},
    {"customBrand", read_member<&F::custom_brand, F>},
    {"platformVersion", read_member<&F::platform_version, F>},
    {"lang", read_member<&F::lang, F>},
    {"language", read_member<&F::language, F>},
    {"acceptLang", read_member<&F::accept_lang, F>},
    {"timezone", read_member<&F::timezone, F>},
    {"screenResolution", read_member<&F::screen_resolution, F>},
    {"deviceScaleFactor", read_member<&F::device_scale_factor, F>},
    {"cpuCores", read_member<&F::cpu_cores, F>},
    {"gpuFingerprint", read_member<&F::gpu_fingerprint, F>},
    {"webrtcIpPolicy", read_member<&F::webrtc_ip_policy, F>},
    {"webrtc", read_member<&F::webrtc, F>},
    {"webrtcProxyIp", read_member<&F::webrtc_proxy_ip, F>},
    {"closePortscan", read_member<&F::close_portscan, F>},
    {"geolocation", read_member<&F::geolocation, F>},
    {"blockGeolocation", read_member<&F::block_geolocation, F>},
    {"fakeMediaDevice", read_member<&F::fake_media_device, F>},
    {"enableFeatures", read_member<&F::enable_features, F>},
    {"noCrash", read_member<&F::no_crash, F>},
    {"cookieSyncMode", read_member<&F::cookie_sync_mode, F>},
}};

using P = ProxyConfig;
constexpr std::array<FieldSpec<P>, 5> kProxyFields = {{
    {"host", read_member<&P::host, P>, true},
    {"port", read_member<&P::port, P>, true},
    {"username", read_member<&P::username, P>},
    {"password", read_member<&P::password, P>},
    {"protocol", read_member<&P::protocol, P>},
}};

template <class Record, class Read>
Result<Record> from_text(std::string_view text, Read read) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(*value);
}

}  // namespace

Result<FingerprintConfig> FingerprintConfig::from_json(const Json& value) {
  return read_record(value, "FingerprintConfig", kFingerprintFields);
}

Result<FingerprintConfig> FingerprintConfig::from_json_text(std::string_view text) {
  return from_text<FingerprintConfig>(text, &FingerprintConfig::from_json);
}

Result<ProxyConfig> ProxyConfig::from_json(const Json& value) {
  return read_record(value, "ProxyConfig", kProxyFields);
}

Result<ProxyConfig> ProxyConfig::from_json_text(std::string_view text) {
  return from_text<ProxyConfig>(text, &ProxyConfig::from_json);
}

}  // namespace vorlix::browser_launcher
