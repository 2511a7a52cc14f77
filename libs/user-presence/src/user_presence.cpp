#include "vorlix/user_presence/user_presence.h"

#include <memory>
#include <string_view>

#include <unistd.h>

#include <gio/gio.h>

#include "vorlix/log/log.h"

namespace vorlix::user_presence {

namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kAuthorityInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// polkit keeps cancellation ids per caller; every check has a bus connection of its own,
// so the connection's unique name makes the id unique.
std::string cancellation_id(GDBusConnection* bus) {
  const char* name = g_dbus_connection_get_unique_name(bus);
  return std::string("vorlix-presence-") + (name != nullptr ? name : "");
}

// The subject is this process's own connection to the system bus, which polkit
// resolves to our pid and uid itself (nothing we state about ourselves is trusted).
GVariant* check_arguments(GDBusConnection* bus, const Check& check, const std::string& reason, bool with_reason,
                          const std::string& cancel_id) {
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(bus)));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  if (with_reason) g_variant_builder_add(&details, "{ss}", "polkit.message", reason.c_str());
  return g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, check.action_id.c_str(), &details,
                       kAllowUserInteraction, cancel_id.c_str());
}

}  // namespace

bool confirm_presence(const std::string& reason, const Check& check) {
  // A connection of its own: the check never shares state with other users of the
  // bus in this process, and follows the system bus address of the moment.
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw),
                                                    &g_free);
  ErrorPtr error(raw);
  BusPtr bus;
  if (address) {
    raw = nullptr;
    bus.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(raw);
  }
  if (!bus) {
    log::warn("[user-presence] no system bus: {}", error ? error->message : "unknown");
    return false;
  }
  struct Closer {
    GDBusConnection* bus;
    ~Closer() { g_dbus_connection_close_sync(bus, nullptr, nullptr); }
  } closer{bus.get()};
  const std::string cancel_id = cancellation_id(bus.get());
  const int limit_ms = static_cast<int>(check.limit.count());

  // polkit lets only trusted callers put their own text in the dialog; the action's
  // own message says the same, so a refusal of the text is asked again without it.
  for (bool with_reason : {true, false}) {
    raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kPolkitName, kAuthorityPath, kAuthorityInterface,
                                                 "CheckAuthorization",
                                                 check_arguments(bus.get(), check, reason, with_reason, cancel_id),
                                                 G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 limit_ms, nullptr, &raw));
    error.reset(raw);
    if (reply) {
      gboolean authorized = FALSE, challenge = FALSE;
      GVariant* details = nullptr;
      g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, &details);
      if (details) g_variant_unref(details);
      if (authorized != TRUE) log::info("[user-presence] not confirmed");
      return authorized == TRUE;
    }
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      // Withdraws the dialog the agent may still show.
      raw = nullptr;
      VariantPtr cancelled(g_dbus_connection_call_sync(bus.get(), kPolkitName, kAuthorityPath, kAuthorityInterface,
                                                       "CancelCheckAuthorization",
                                                       g_variant_new("(s)", cancel_id.c_str()), nullptr,
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &raw));
      ErrorPtr cancel_error(raw);
      log::info("[user-presence] no answer within {} ms", limit_ms);
      return false;
    }
    const bool text_refused = with_reason && error && g_dbus_error_is_remote_error(error.get()) &&
                              std::string_view(error->message).find("details") != std::string_view::npos;
    if (!text_refused) break;
  }
  log::info("[user-presence] not confirmed: {}", error ? error->message : "unknown");
  return false;
}

}  // namespace vorlix::user_presence

extern "C" int vorlix_verify_user_presence(const char* reason) {
  if (reason == nullptr) return 0;
  return vorlix::user_presence::confirm_presence(reason) ? 1 : 0;
}
