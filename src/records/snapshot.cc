/*
 * Writes the Snapshot record as the page's JSON text: one object of fixed keys in call order, with
 * enums written as their names and absent parts written as null. serialize_snapshot writes
 * everything on each call. serialize_snapshot_reusing_lists first asks the gateway and device
 * SharedLists for their texts, reserves the buffer from those sizes, then splices any kept text in
 * as a raw value and writes the rest in place. Settings go through serialize_settings and are
 * spliced in the same way.
 */
#include "records/snapshot.h"

#include "json/writer.h"

namespace tavilon {

// An out-of-range value falls past the switch to "disconnected".
const char* client_state_text(ClientState state) {
  switch (state) {
    case ClientState::kDisconnected:
      return "disconnected";
    case ClientState::kConnecting:
      return "connecting";
    case ClientState::kConnected:
      return "connected";
    case ClientState::kGatewayOffline:
      return "gatewayOffline";
    case ClientState::kFallback:
      return "fallback";
    case ClientState::kNeedsAttention:
      return "needsAttention";
  }
  // Reached only by a value outside the enumerators listed above.
  return "disconnected";
}

// An out-of-range value gives "off".
const char* host_state_text(HostState state) {
  switch (state) {
    case HostState::kOff:
      return "off";
    case HostState::kStarting:
      return "starting";
    case HostState::kAwaitingApproval:
      return "awaitingApproval";
    case HostState::kOnline:
      return "online";
    case HostState::kNeedsAttention:
      return "needsAttention";
  }
  return "off";
}

// An out-of-range value gives "info".
const char* severity_text(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return "info";
    case Severity::kWarning:
      return "warning";
    case Severity::kBlocking:
      return "blocking";
  }
  return "info";
}

// Each key is written on every call, so the page always sees the full set.
void serialize_tailscale_info(JsonWriter& w, const TailscaleInfo& t) {
  w.begin_object();
  w.field("installed", t.installed);
  w.field("running", t.running);
  w.field("version", t.version);
  w.field("backendState", t.backend_state);
  w.field("authUrl", t.auth_url);
  w.field("loginName", t.login_name);
  w.field("displayName", t.display_name);
  w.field("tailnet", t.tailnet);
  w.field("selfId", t.self_id);
  w.field("selfName", t.self_name);
  w.field("selfDns", t.self_dns);
  w.field("selfIp", t.self_ip);
  w.field("selfOs", t.self_os);
  w.field("keyExpiry", t.key_expiry);
  w.field("keyExpiryDays", t.key_expiry_days);
  w.field("health", t.health);
  w.field("error", t.error);
  w.field("isAdmin", t.is_admin);
  w.field("canChange", t.can_change);
  w.field("unreadable", t.unreadable);
  w.field("stale", t.stale);
  w.end_object();
}

// The same object shape is used for client.gateway and for each element of gateways.
void serialize_gateway_entry(JsonWriter& w, const GatewayEntry& g) {
  w.begin_object();
  w.field("id", g.id);
  w.field("name", g.name);
  w.field("dnsName", g.dns_name);
  w.field("os", g.os);
  w.field("ip", g.ip);
  w.field("online", g.online);
  w.field("current", g.current);
  w.field("lastSeen", g.last_seen);
  w.field("location", g.location);
  w.end_object();
}

void serialize_client_status(JsonWriter& w, const ClientStatus& c) {
  w.begin_object();
  w.field("state", client_state_text(c.state));
  w.key("gateway");
  // No gateway is written as null, not as an empty object.
  if (c.gateway) {
    serialize_gateway_entry(w, *c.gateway);
  } else {
    w.null_value();
  }
  w.field("since", c.since);
  w.field("latencyMs", c.latency_ms);
  w.field("direct", c.direct);
  w.field("via", c.via);
  w.field("message", c.message);
  w.end_object();
}

void serialize_host_status(JsonWriter& w, const HostStatus& h) {
  w.begin_object();
  w.field("state", host_state_text(h.state));
  w.field("advertising", h.advertising);
  w.field("approved", h.approved);
  w.field("since", h.since);
  w.field("keepAwake", h.keep_awake);
  w.field("keepAwakeFailure", h.keep_awake_failure);
  w.field("unattended", h.unattended);
  w.field("message", h.message);
  w.end_object();
}

// One element of the devices array; list_text writes the same shape when a text is kept.
void serialize_device(JsonWriter& w, const Device& d) {
  w.begin_object();
  w.field("id", d.id);
  w.field("name", d.name);
  w.field("dnsName", d.dns_name);
  w.field("os", d.os);
  w.field("ip", d.ip);
  w.field("online", d.online);
  w.field("active", d.active);
  w.field("isGateway", d.is_gateway);
  w.field("usingAsGateway", d.using_as_gateway);
  w.field("lastSeen", d.last_seen);
  w.field("direct", d.direct);
  w.field("rxBytes", d.rx_bytes);
  w.field("txBytes", d.tx_bytes);
  w.field("keyExpiry", d.key_expiry);
  w.field("expired", d.expired);
  w.end_object();
}

void serialize_conflict(JsonWriter& w, const Conflict& c) {
  w.begin_object();
  w.field("product", c.product);
  // Severity goes out as its name, e.g. "blocking".
  w.field("severity", severity_text(c.severity));
  w.field("detail", c.detail);
  w.end_object();
}

void serialize_policies(JsonWriter& w, const Policies& p) {
  w.begin_object();
  w.field("managedBy", p.managed_by);
  w.field("exitNodeForced", p.exit_node_forced);
  w.field("exitNodeOverrideAllowed", p.exit_node_override_allowed);
  w.field("hostingBlocked", p.hosting_blocked);
  w.field("exitNodePickerHidden", p.exit_node_picker_hidden);
  w.key("entries");
  w.begin_array();
  // The entries array is always written, [] when there are none.
  for (const PolicyEntry& e : p.entries) {
    w.begin_object();
    w.field("name", e.name);
    w.field("value", e.value);
    w.field("origin", e.origin);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void serialize_network_info(JsonWriter& w, const NetworkInfo& n) {
  w.begin_object();
  w.field("interface", n.interface);
  w.field("kind", n.kind);
  w.field("localIp", n.local_ip);
  w.field("gatewayIp", n.gateway_ip);
  w.field("viaTailscale", n.via_tailscale);
  w.end_object();
}

void serialize_public_ip_field(JsonWriter& w, const std::optional<PublicIp>& public_ip) {
  // Writes its own key, unlike the other helpers, because the value is either null or an object.
  w.key("publicIp");
  if (!public_ip) {
    w.null_value();
    return;
  }
  w.begin_object();
  w.field("ip", public_ip->ip);
  w.field("city", public_ip->city);
  w.field("region", public_ip->region);
  w.field("country", public_ip->country);
  w.field("org", public_ip->org);
  w.field("checkedAt", public_ip->checked_at);
  w.field("through", public_ip->through);
  w.end_object();
}

template <typename T>
static void write_list(JsonWriter& w, const char* name, const std::vector<T>& items,
                       void (*write)(JsonWriter&, const T&)) {
  // Writes the key, then an array of each item through write, [] for none.
  w.key(name);
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
}

void serialize_desktop_info(JsonWriter& w, const DesktopInfo& d) {
  w.begin_object();
  w.field("trayShown", d.tray_shown);
  w.field("passwordPrompt", d.password_prompt);
  w.field("operatorCommand", d.operator_command);
  w.field("loginCommand", d.login_command);
  w.end_object();
}

// The arrays whose text a list keeps (see serialize_snapshot_reusing_lists), written alone.
template <typename T, void (*write)(JsonWriter&, const T&)>
static void list_text(const std::vector<T>& items, std::string& out) {
  // Writes exactly what write_list writes after its key, so a kept text and an in-place write give
  // the same bytes.
  JsonWriter w(out);
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
}

// A list's text up to this size is kept with it, so publishing the list again costs a copy. A
// longer one (a tailnet of thousands of peers) is written in place each time: kept, it would
// hold as much memory again as the list itself, between passes too.
constexpr size_t kKeptListTextBytes = 4 << 20;

// The texts of both lists, asked for before the snapshot is written.
struct ListTexts {
  // kept is null when the gateways' text was over kKeptListTextBytes; size is still its length.
  SharedList<GatewayEntry>::Text gateways;
  SharedList<Device>::Text devices;
};

template <typename T, void (*write)(JsonWriter&, const T&)>
static void write_shared_list(JsonWriter& w, const char* name, const SharedList<T>& list,
                              const typename SharedList<T>::Text* text) {
  // No texts (serialize_snapshot) or a text too long to keep: the items are written in place.
  if (!text || !text->kept) {
    write_list(w, name, list.items(), write);
    return;
  }
  w.key(name);
  // The kept text already holds the whole array, brackets included.
  w.raw_value(*text->kept);
}

// `texts`: the lists' texts to reuse, where kept.
static void serialize(const Snapshot& s, std::string& out, const ListTexts* texts) {
  JsonWriter w(out);
  w.begin_object();
  w.field("platform", s.platform);
  w.field("appVersion", s.app_version);
  w.key("tailscale");
  serialize_tailscale_info(w, s.tailscale);
  w.key("mode");
  // A missing mode is written as null.
  if (s.mode) {
    w.string_value(mode_text(*s.mode));
  } else {
    w.null_value();
  }
  w.key("client");
  serialize_client_status(w, s.client);
  w.key("host");
  serialize_host_status(w, s.host);
  write_shared_list<GatewayEntry, serialize_gateway_entry>(w, "gateways", s.gateways,
                                                           texts ? &texts->gateways : nullptr);
  write_shared_list<Device, serialize_device>(w, "devices", s.devices,
                                              texts ? &texts->devices : nullptr);
  write_list(w, "conflicts", s.conflicts, serialize_conflict);
  w.key("policies");
  serialize_policies(w, s.policies);
  w.key("network");
  serialize_network_info(w, s.network);
  serialize_public_ip_field(w, s.public_ip);
  w.key("settings");
  // serialize_settings writes into a string rather than into this writer, so its text is spliced
  // in raw.
  std::string settings;
  serialize_settings(s.settings, settings);
  // Only the compact settings are written; kept members of a stored row never reach the page.
  w.raw_value(settings);
  w.field("autostart", s.autostart);
  w.key("desktop");
  serialize_desktop_info(w, s.desktop);
  w.field("hasApiKey", s.has_api_key);
  w.key("signInFailure");
  // No failure is written as null; the same holds for signingIn below.
  if (s.sign_in_failure) {
    w.begin_object();
    w.field("message", s.sign_in_failure->message);
    w.field("at", s.sign_in_failure->at);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("signingIn");
  if (s.signing_in) {
    w.begin_object();
    w.field("openByHand", s.signing_in->open_by_hand);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("store");
  w.begin_object();
  w.field("trouble", s.store.trouble);
  w.field("notices", s.store.notices);
  w.end_object();
  w.field("busy", s.busy);
  w.field("updatedAt", s.updated_at);
  w.end_object();
}

void serialize_snapshot(const Snapshot& snapshot, std::string& out) {
  serialize(snapshot, out, nullptr);
}

// spare is added to the reservation to leave room for whatever the caller adds to out.
void serialize_snapshot_reusing_lists(const Snapshot& snapshot, std::string& out, size_t spare) {
  // Asked first, so the text is written into one buffer of its size and never regrown: a large
  // tailnet's would be copied each time it grew. The rest is far smaller than this.
  constexpr size_t kRestBytes = 64 * 1024;
  // For a list over the limit only the size comes back. That size sets the reservation, and the
  // list is then written in place by write_shared_list.
  const ListTexts texts = {
      snapshot.gateways.text(list_text<GatewayEntry, serialize_gateway_entry>, kKeptListTextBytes),
      snapshot.devices.text(list_text<Device, serialize_device>, kKeptListTextBytes)};
  // E.g. 5 MB of devices and 10 KB of gateways reserve out.size() plus about 5 MB, 10 KB, 64 KB
  // and spare.
  out.reserve(out.size() + texts.gateways.size + texts.devices.size + kRestBytes + spare);
  serialize(snapshot, out, &texts);
}

std::string snapshot_json(const Snapshot& snapshot) {
  std::string out;
  serialize_snapshot(snapshot, out);
  return out;
}

std::string short_name(std::string_view dns_name) {
  // "laptop.example" gives "laptop". With no dot, find gives npos and the whole name is returned.
  return std::string(dns_name.substr(0, dns_name.find('.')));
}

}  // namespace tavilon
