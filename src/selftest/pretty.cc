/*
 * Builds the indented JSON text of a self-test result by hand. begin_pretty_object writes "{" and
 * returns a PrettyObject that carries the output string, the object's level and whether it has a
 * member yet. Every field writer first goes through write_pretty_key for the separator, line
 * break, indentation and key, then appends its value, and end_pretty_object closes the object.
 * Nested objects are opened at the parent's level + 1 right after their key, so their "}" lines up
 * with that key. Arrays are laid out inline, with elements two levels deeper than the object that
 * owns them, and self_test_json's call order is the key order of the report.
 */
#include "json/writer.h"
#include "selftest/selftest.h"

namespace tavilon {

namespace {

// Two blanks per level, so level 0 adds nothing and level 3 adds six blanks.
void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Written as the last member of the "report" object: null when there is no address, otherwise an
// object whose "{" continues the key's line.
void write_public_ip(PrettyObject& parent, const std::optional<PublicIp>& public_ip) {
  write_pretty_key(parent, "publicIp");
  if (!public_ip) {
    parent.out += "null";
    return;
  }
  // One level deeper than the parent: its members indent at parent.level + 2 and its closing "}"
  // stands under the "publicIp" key.
  PrettyObject object = begin_pretty_object(parent.out, parent.level + 1);
  write_pretty_string_field(object, "ip", public_ip->ip);
  write_pretty_string_field(object, "city", public_ip->city);
  write_pretty_string_field(object, "region", public_ip->region);
  write_pretty_string_field(object, "country", public_ip->country);
  write_pretty_string_field(object, "org", public_ip->org);
  write_pretty_int_field(object, "checkedAt", public_ip->checked_at);
  write_pretty_optional_string_field(object, "through", public_ip->through);
  end_pretty_object(object);
}

// One check object as an element of "checks", which stands at `level`.
void write_check(std::string& out, int level, const Check& check) {
  // The caller has already written the line break and indentation, so this "{" continues that
  // line.
  PrettyObject object = begin_pretty_object(out, level);
  write_pretty_string_field(object, "id", check.id);
  write_pretty_string_field(object, "group", check.group);
  write_pretty_string_field(object, "title", check.title);
  write_pretty_string_field(object, "status", check_status_text(check.status));
  write_pretty_string_field(object, "detail", check.detail);
  write_pretty_key(object, "fix");
  // A fix is an object one level in: a check at level 4 has its members at level 5, the fix's
  // members at level 6 and the fix's "}" at level 5.
  if (check.fix) {
    PrettyObject fix = begin_pretty_object(out, level + 1);
    write_pretty_string_field(fix, "label", check.fix->label);
    write_pretty_string_field(fix, "action", check.fix->action);
    end_pretty_object(fix);
  } else {
    out += "null";
  }
  end_pretty_object(object);
}

}  // namespace

PrettyObject begin_pretty_object(std::string& out, int level) {
  out += '{';
  // has_members starts false, so an object closed before any member is written comes out as "{}".
  return PrettyObject{out, level, false};
}

void write_pretty_key(PrettyObject& object, std::string_view key) {
  // Only the second and later members get a comma; the first gets just the line break.
  if (object.has_members) object.out += ',';
  object.out += '\n';
  indent(object.out, object.level + 1);
  append_json_string(object.out, key);
  object.out += ": ";
  // Set after the key, so the value appended next belongs to this member and the next key gets its
  // comma.
  object.has_members = true;
}

void write_pretty_bool_field(PrettyObject& object, std::string_view key, bool value) {
  write_pretty_key(object, key);
  object.out += value ? "true" : "false";
}

void write_pretty_string_field(PrettyObject& object, std::string_view key, std::string_view value) {
  write_pretty_key(object, key);
  append_json_string(object.out, value);
}

void write_pretty_optional_string_field(PrettyObject& object, std::string_view key,
                                        const std::optional<std::string>& value) {
  write_pretty_key(object, key);
  if (value) {
    append_json_string(object.out, *value);
  } else {
    object.out += "null";
  }
}

void write_pretty_int_field(PrettyObject& object, std::string_view key, int64_t value) {
  write_pretty_key(object, key);
  // std::to_string gives plain decimal, with a leading minus for negative values.
  object.out += std::to_string(value);
}

void write_pretty_gateways_field(PrettyObject& object, const std::vector<std::string>& gateways) {
  write_pretty_key(object, "gateways");
  // An empty list stays on the key's line as "[]", in the same way that an empty object stays
  // "{}".
  if (gateways.empty()) {
    object.out += "[]";
    return;
  }
  object.out += '[';
  for (size_t i = 0; i < gateways.size(); ++i) {
    // The key stands at level + 1, so elements go at level + 2: in the top object, the key has two
    // blanks, each name four and the closing "]" two.
    object.out += i == 0 ? "\n" : ",\n";
    indent(object.out, object.level + 2);
    append_json_string(object.out, gateways[i]);
  }
  object.out += '\n';
  indent(object.out, object.level + 1);
  object.out += ']';
}

void write_pretty_peers_field(PrettyObject& object, uint64_t peers) {
  write_pretty_key(object, "peers");
  object.out += std::to_string(peers);
}

void write_pretty_network_field(PrettyObject& object, const NetworkInfo& network) {
  write_pretty_key(object, "network");
  PrettyObject inner = begin_pretty_object(object.out, object.level + 1);
  write_pretty_string_field(inner, "interface", network.interface);
  write_pretty_string_field(inner, "kind", network.kind);
  write_pretty_optional_string_field(inner, "localIp", network.local_ip);
  write_pretty_optional_string_field(inner, "gatewayIp", network.gateway_ip);
  write_pretty_bool_field(inner, "viaTailscale", network.via_tailscale);
  end_pretty_object(inner);
}

void write_pretty_report_field(PrettyObject& object, const DiagnosticsReport& report) {
  write_pretty_key(object, "report");
  PrettyObject inner = begin_pretty_object(object.out, object.level + 1);
  write_pretty_int_field(inner, "ranAt", report.ran_at);
  write_pretty_string_field(inner, "platform", report.platform);
  write_pretty_string_field(inner, "appVersion", report.app_version);
  write_pretty_key(inner, "checks");
  // With the top at level 0 and the report at level 1, the "checks" key gets four blanks and each
  // check's "{" gets six, so its members get eight.
  const int element_level = inner.level + 2;
  if (report.checks.empty()) {
    inner.out += "[]";
  } else {
    inner.out += '[';
    for (size_t i = 0; i < report.checks.size(); ++i) {
      inner.out += i == 0 ? "\n" : ",\n";
      indent(inner.out, element_level);
      write_check(inner.out, element_level, report.checks[i]);
    }
    inner.out += '\n';
    // The "]" goes back to the indentation of the "checks" key.
    indent(inner.out, inner.level + 1);
    inner.out += ']';
  }
  write_public_ip(inner, report.public_ip);
  end_pretty_object(inner);
}

void end_pretty_object(PrettyObject& object) {
  // Without members no line break is written, so the brace closes on the line it opened.
  if (object.has_members) {
    object.out += '\n';
    indent(object.out, object.level);
  }
  object.out += '}';
}

// No line feed is added at the end: run_self_test_mode appends one only when it writes to standard
// output.
std::string self_test_json(const SelfTestResult& r) {
  std::string out;
  PrettyObject top = begin_pretty_object(out, 0);
  write_pretty_bool_field(top, "ok", r.ok);
  write_pretty_string_field(top, "appVersion", r.app_version);
  write_pretty_string_field(top, "platform", r.platform);
  write_pretty_optional_string_field(top, "tailscalePath", r.tailscale_path);
  write_pretty_optional_string_field(top, "tailscaleVersion", r.tailscale_version);
  write_pretty_optional_string_field(top, "backendState", r.backend_state);
  write_pretty_optional_string_field(top, "statusError", r.status_error);
  write_pretty_gateways_field(top, r.gateways);
  write_pretty_peers_field(top, r.peers);
  write_pretty_network_field(top, r.network);
  write_pretty_report_field(top, r.report);
  end_pretty_object(top);
  return out;
}

}  // namespace tavilon
