#include "tailscale/status.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "json/record.h"
#include "json/utf8.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

// What a status may still hold while it is read: the counts of its maps and lists, whose
// entries cost far more memory than their text (an empty peer `"k":{}` takes 7 bytes to write
// and some 600 to hold), stop the read as soon as one passes its most, and so does a text
// longer than any the tool writes.
struct Room {
  size_t texts = kMostListTexts;
  std::string_view refused;  // the sentence the read stopped with, if it stopped for a count
  // Called at the end of each peer and user, where no view into the text read so far is left,
  // so the text may be let go of as the read goes on.
  std::function<void(JsonReader&)> read_past;
};

bool refuse(JsonReader& r, Room& room, std::string_view sentence) {
  room.refused = sentence;
  return r.fail(sentence);
}

// A text, refused past kMostTextBytes: such a text is no status's, and every copy of it the
// program would make later costs its whole size again.
bool read_text(JsonReader& r, Room& room, std::string* out) {
  if (!r.read_string(out)) return false;
  if (out->size() > kMostTextBytes) return refuse(r, room, kTextTooLong);
  return true;
}

// A node's ID or address, refused past kMostIdentifierBytes.
bool read_identifier(JsonReader& r, Room& room, std::string* out) {
  if (!read_text(r, room, out)) return false;
  if (out->size() > kMostIdentifierBytes) return refuse(r, room, kIdentifierTooLong);
  return true;
}

// A text that is only shown, dropped past `most`.
bool read_shown_text(JsonReader& r, Room& room, size_t most, std::string* out) {
  if (!read_text(r, room, out)) return false;
  if (out->size() > most) std::string().swap(*out);
  return true;
}

// `null` gives none; otherwise a text as read_text reads it, none past `most`.
bool read_optional_text(JsonReader& r, Room& room, size_t most, std::optional<std::string>* out) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  if (!read_text(r, room, &out->emplace())) return false;
  if ((*out)->size() > most) out->reset();
  return true;
}

enum class ListOf {
  kTexts,
  kAddresses,  // addresses or routes, each read as read_identifier reads it
  kMessages,   // shown as they are: each cut to a readable length, kMostHealthMessages kept
};

// Which texts of a list are kept; every one is read and counted all the same.
enum class Keep {
  kAll,
  kExitRoutes,  // of kExitRoutes only: whether a node offers to be a gateway
  kNone,        // the list is left as none
};

// An optional list of texts, counted against the room's texts.
bool read_texts(JsonReader& r, std::optional<std::vector<std::string>>* out, Room& room,
                ListOf kind = ListOf::kTexts, Keep keep = Keep::kAll) {
  if (r.peek() == JsonReader::Kind::kNull) {
    out->reset();
    return r.read_null();
  }
  if (!r.begin_array()) return false;
  std::vector<std::string>* texts = nullptr;
  if (keep == Keep::kNone) {
    out->reset();
  } else {
    texts = &out->emplace();
  }
  std::string text;  // each in turn; a kept one is copied at its size
  while (r.next_element()) {
    if (room.texts == 0) return refuse(r, room, kTooManyTexts);
    --room.texts;
    if (!(kind == ListOf::kAddresses ? read_identifier(r, room, &text)
                                     : read_text(r, room, &text))) {
      return false;
    }
    if (!texts || (keep == Keep::kExitRoutes && !is_default_route(text)) ||
        (kind == ListOf::kMessages && texts->size() == kMostHealthMessages)) {
      continue;
    }
    if (kind == ListOf::kMessages && text.size() > kReadableBytes) {
      texts->push_back(utf8_excerpt(text, kReadableBytes));
    } else {
      texts->emplace_back(text);
    }
  }
  return r.ok();
}

// A text that is read, and refused as read_text refuses it, but not kept.
bool skip_text(JsonReader& r, Room& room) {
  std::string text;
  return read_text(r, room, &text);
}

// A map of records, refused once it holds more than kMostPeers; its keys are texts like any.
template <typename T, typename ReadRecord>
bool read_counted_map(JsonReader& r, std::optional<std::map<std::string, T>>* out, Room& room,
                      ReadRecord&& read) {
  size_t members = 0;
  const auto admit = [&](std::string_view key) {
    if (++members > kMostPeers) return refuse(r, room, kTooManyPeers);
    if (key.size() > kMostTextBytes) return refuse(r, room, kTextTooLong);
    return true;
  };
  return read_record_map(r, out, admit, [&](JsonReader& in, T* value) {
    if (!read(in, value)) return false;
    if (room.read_past) room.read_past(in);
    return true;
  });
}

constexpr FieldTable<3> kLocationFields({"Country"sv, "CountryCode"sv, "City"sv});

bool read_location(JsonReader& r, Location* out, Room& room) {
  return read_record(r, kLocationFields, "struct Location", [&](int i) {
    switch (i) {
      case 0:
        return read_shown_text(r, room, kMostPlaceBytes, &out->country);
      case 1:
        return read_text(r, room, &out->country_code);
      default:
        return read_shown_text(r, room, kMostPlaceBytes, &out->city);
    }
  });
}

constexpr FieldTable<22> kPeerFields({
    "ID"sv,           "HostName"sv,       "DNSName"sv,
    "OS"sv,           "UserID"sv,         "TailscaleIPs"sv,
    "AllowedIPs"sv,   "Tags"sv,           "Relay"sv,
    "CurAddr"sv,      "RxBytes"sv,        "TxBytes"sv,
    "LastSeen"sv,     "LastHandshake"sv,  "Online"sv,
    "ExitNode"sv,     "ExitNodeOption"sv, "Active"sv,
    "KeyExpiry"sv,    "Expired"sv,        "Location"sv,
    "Capabilities"sv,
});

// `self`: the node is this computer, whose capabilities are kept.
bool read_peer(JsonReader& r, Peer* out, Room& room, bool self) {
  return read_record(r, kPeerFields, "struct Peer", [&](int i) {
    switch (i) {
      case 0:
        return read_identifier(r, room, &out->id);
      case 1:
        return read_shown_text(r, room, kMostHostNameBytes, &out->host_name);
      case 2:
        return read_shown_text(r, room, kMostDnsNameBytes, &out->dns_name);
      case 3:
        return read_shown_text(r, room, kMostOsBytes, &out->os);
      case 4:
        return r.read_json_int(&out->user_id);
      case 5:
        return read_texts(r, &out->tailscale_ips, room, ListOf::kAddresses);
      case 6:
        return read_texts(r, &out->allowed_ips, room, ListOf::kAddresses, Keep::kExitRoutes);
      case 7: {
        std::optional<std::vector<std::string>> tags;
        return read_texts(r, &tags, room, ListOf::kTexts, Keep::kNone);
      }
      case 8:
        return skip_text(r, room);
      case 9:
        return read_text(r, room, &out->cur_addr);
      case 10:
        return r.read_json_uint(&out->rx_bytes);
      case 11:
        return r.read_json_uint(&out->tx_bytes);
      case 12:
        return read_shown_text(r, room, kMostTimeBytes, &out->last_seen);
      case 13:
        return skip_text(r, room);
      case 14:
        return r.read_bool(&out->online);
      case 15:
        return r.read_bool(&out->exit_node);
      case 16:
        return r.read_bool(&out->exit_node_option);
      case 17:
        return r.read_bool(&out->active);
      case 18:
        return read_optional_text(r, room, kMostTimeBytes, &out->key_expiry);
      case 19:
        return r.read_bool(&out->expired);
      case 20:
        return read_optional_record(r, &out->location, [&room](JsonReader& in, Location* place) {
          return read_location(in, place, room);
        });
      default:
        return read_texts(r, &out->capabilities, room, ListOf::kTexts,
                          self ? Keep::kAll : Keep::kNone);
    }
  });
}

constexpr FieldTable<3> kTailnetFields({"Name"sv, "MagicDNSSuffix"sv, "MagicDNSEnabled"sv});

bool read_tailnet(JsonReader& r, Tailnet* out, Room& room) {
  return read_record(r, kTailnetFields, "struct Tailnet", [&](int i) {
    switch (i) {
      case 0:
        return read_text(r, room, &out->name);
      case 1:
        return read_text(r, room, &out->magic_dns_suffix);
      default:
        return r.read_bool(&out->magic_dns_enabled);
    }
  });
}

constexpr FieldTable<3> kUserFields({"ID"sv, "LoginName"sv, "DisplayName"sv});

bool read_user(JsonReader& r, UserProfile* out, Room& room) {
  return read_record(r, kUserFields, "struct UserProfile", [&](int i) {
    switch (i) {
      case 0:
        return r.read_json_int(&out->id);
      case 1:
        return read_text(r, room, &out->login_name);
      default:
        return read_text(r, room, &out->display_name);
    }
  });
}

constexpr FieldTable<3> kExitNodeFields({"ID"sv, "Online"sv, "TailscaleIPs"sv});

bool read_exit_node_status(JsonReader& r, ExitNodeStatus* out, Room& room) {
  return read_record(r, kExitNodeFields, "struct ExitNodeStatus", [&](int i) {
    switch (i) {
      case 0:
        return read_identifier(r, room, &out->id);
      case 1:
        return r.read_bool(&out->online);
      default:
        return read_texts(r, &out->tailscale_ips, room, ListOf::kAddresses);
    }
  });
}

constexpr FieldTable<13> kStatusFields({
    "Version"sv,
    "TUN"sv,
    "BackendState"sv,
    "HaveNodeKey"sv,
    "AuthURL"sv,
    "TailscaleIPs"sv,
    "Self"sv,
    "Health"sv,
    "MagicDNSSuffix"sv,
    "CurrentTailnet"sv,
    "Peer"sv,
    "User"sv,
    "ExitNodeStatus"sv,
});

bool read_status(JsonReader& r, Status* out, Room& room) {
  return read_record(r, kStatusFields, "struct Status", [&](int i) {
    switch (i) {
      case 0:
        return read_text(r, room, &out->version);
      case 1:
        return r.read_bool(&out->tun);
      case 2: {
        std::string text;
        if (!read_text(r, room, &text)) return false;
        out->backend_state = BackendState(std::move(text));
        return true;
      }
      case 3:
        return r.read_bool(&out->have_node_key);
      case 4:
        return read_text(r, room, &out->auth_url);
      case 5:
        return read_texts(r, &out->tailscale_ips, room, ListOf::kAddresses);
      case 6:
        return read_optional_record(r, &out->self, [&room](JsonReader& in, Peer* peer) {
          return read_peer(in, peer, room, true);
        });
      case 7:
        return read_texts(r, &out->health, room, ListOf::kMessages);
      case 8:
        return read_text(r, room, &out->magic_dns_suffix);
      case 9:
        return read_optional_record(
            r, &out->current_tailnet,
            [&room](JsonReader& in, Tailnet* tailnet) { return read_tailnet(in, tailnet, room); });
      case 10:
        return read_counted_map(r, &out->peer, room, [&room](JsonReader& in, Peer* peer) {
          return read_peer(in, peer, room, false);
        });
      case 11:
        return read_counted_map(r, &out->user, room, [&room](JsonReader& in, UserProfile* user) {
          return read_user(in, user, room);
        });
      default:
        return read_optional_record(r, &out->exit_node_status,
                                    [&room](JsonReader& in, ExitNodeStatus* exit) {
                                      return read_exit_node_status(in, exit, room);
                                    });
    }
  });
}

}  // namespace

BackendState::BackendState(std::string text) : text_(std::move(text)) {
  // Exact names only: "running" is no state the tool writes.
  static constexpr std::pair<std::string_view, Backend> kNames[] = {
      {"NoState", Backend::kNoState},       {"InUseOtherUser", Backend::kInUseOtherUser},
      {"NeedsLogin", Backend::kNeedsLogin}, {"NeedsMachineAuth", Backend::kNeedsMachineAuth},
      {"Stopped", Backend::kStopped},       {"Starting", Backend::kStarting},
      {"Running", Backend::kRunning},
  };
  for (const auto& [name, kind] : kNames) {
    if (text_ == name) kind_ = kind;
  }
}

namespace {

Result<Status> parse_status(std::string_view json, Room& room) {
  JsonReader r(json);
  Status status;
  if (!read_status(r, &status, room) || !r.expect_end()) {
    if (!room.refused.empty()) return Error{std::string(room.refused)};
    return Error{r.error()};
  }
  return status;
}

}  // namespace

Result<Status> parse_status(std::string_view json) {
  Room room;
  return parse_status(json, room);
}

namespace {

// How much of a large answer is read before the memory of what was read goes back.
constexpr size_t kGiveBackStep = size_t{1} << 20;

// status_from_output; `refused` says whether a limit refused the status. `answer`, where
// given, is out's standard output: where it has a mapping of its own (an answer of some
// thousands of peers), its memory goes back to the system as the read is done with it, so a
// large answer and the status read from it are never held whole at once.
Result<Status> status_from_output(const CliOutput& out, bool& refused, OutputBytes* answer) {
  const size_t brace = out.stdout_text.find('{');
  std::string fallback;
  // The tool's words for a failure, taken before its answer goes.
  std::optional<std::string> words;
  if (brace == std::string::npos) {
    fallback = "Tailscale returned no status";
  } else {
    Room room;
    size_t given_back = brace;
    if (answer && answer->mapped()) {
      words = extract_cli_error_text(out);
      room.read_past = [&](JsonReader& r) {
        const size_t read = brace + r.offset();
        if (read - given_back < kGiveBackStep) return;
        r.forget_read_text();
        answer->give_back(given_back, read);
        given_back = read;
      };
    }
    Result<Status> status = parse_status(std::string_view(out.stdout_text).substr(brace), room);
    refused = !room.refused.empty();
    // A status too large to be a tailnet's is said as such: its text would only show JSON.
    if (status || refused) return status;
    fallback = status.error();
  }
  std::string text = words ? std::move(*words) : extract_cli_error_text(out);
  return Error{text.empty() ? std::move(fallback) : std::move(text)};
}

}  // namespace

Result<Status> status_from_output(const CliOutput& out) {
  bool refused = false;
  return status_from_output(out, refused, nullptr);
}

bool status_unread_while_running(std::string_view error) {
  return error.starts_with(kUnreadableStatus) || error.starts_with(kDidNotAnswer);
}

Result<Status> cli_status(const std::filesystem::path& tool, size_t* answer_bytes,
                          std::chrono::seconds limit) {
  bool refused = false;
  // A Tailscale that is not running fails the call; one that ended well answered, however
  // garbled or cut short its answer.
  bool answered = false;
  Result<Status> status = read_tailscale_cli(
      tool, {"status", "--json"}, limit,
      [&](CliOutput& out) {
        answered = out.exit_code == 0;
        return status_from_output(out, refused, &out.stdout_text);
      },
      answer_bytes);
  if (status || !(refused || answered || status.error().starts_with(kAnswerTooLarge) ||
                  status.error().starts_with(kOutOfMemory))) {
    return status;
  }
  return Error{std::string(kUnreadableStatus) + status.error()};
}

}  // namespace tavilon
