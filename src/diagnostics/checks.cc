/*
 * Builds and serializes diagnostics rows. make_check copies its detail text and passes it to
 * make_check_owned, which moves it into the row. with_fix attaches a suggested action, while
 * push_check and insert_check add rows to a report's list. serialize_report writes the report's
 * fields, then each row through serialize_check, then the public address, all into one JsonWriter.
 * report_json wraps that into a string.
 */
#include <utility>

#include "diagnostics/diagnostics.h"

namespace tavilon {

const char* check_status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::kPass:
      return "pass";
    case CheckStatus::kWarn:
      return "warn";
    case CheckStatus::kFail:
      return "fail";
    case CheckStatus::kInfo:
      // kInfo breaks out to share the final return, which also answers for any value outside the
      // four enumerators.
      break;
  }
  return "info";
}

Check make_check(std::string_view id, std::string_view group, std::string_view title,
                 CheckStatus status, std::string_view detail) {
  return make_check_owned(id, group, title, status, std::string(detail));
}

Check make_check_owned(std::string_view id, std::string_view group, std::string_view title,
                       CheckStatus status, std::string detail) {
  Check check;
  check.id = id;
  check.group = group;
  check.title = title;
  check.status = status;
  check.detail = std::move(detail);
  return check;
}

Check with_fix(Check check, std::string_view label, std::string_view action) {
  check.fix = Fix{std::string(label), std::string(action)};
  return check;
}

void push_check(std::vector<Check>& checks, Check check) { checks.push_back(std::move(check)); }

void insert_check(std::vector<Check>& checks, size_t position, Check check) {
  // A position past the end is clamped, so the row is appended. For example, with three rows,
  // position 9 puts it at index 3.
  if (position > checks.size()) position = checks.size();
  checks.insert(checks.begin() + static_cast<std::ptrdiff_t>(position), std::move(check));
}

void serialize_check(JsonWriter& w, const Check& check) {
  w.begin_object();
  w.field("id", check.id);
  w.field("group", check.group);
  w.field("title", check.title);
  w.field("status", check_status_text(check.status));
  w.field("detail", check.detail);
  // The fix key is always written, as null when there is none, so every row carries the same set
  // of keys.
  w.key("fix");
  if (check.fix) {
    w.begin_object();
    w.field("label", check.fix->label);
    w.field("action", check.fix->action);
    w.end_object();
  } else {
    w.null_value();
  }
  w.end_object();
}

void serialize_report(JsonWriter& w, const DiagnosticsReport& report) {
  w.begin_object();
  w.field("ranAt", report.ran_at);
  w.field("platform", report.platform);
  w.field("appVersion", report.app_version);
  w.key("checks");
  w.begin_array();
  for (const Check& check : report.checks) serialize_check(w, check);
  w.end_array();
  // The public address goes last, after the checks array, and is written by its own helper.
  serialize_public_ip_field(w, report.public_ip);
  w.end_object();
}

std::string report_json(const DiagnosticsReport& report) {
  std::string out;
  JsonWriter w(out);
  serialize_report(w, report);
  return out;
}

}  // namespace tavilon
