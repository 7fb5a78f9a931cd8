/*
 * Checks how a Snapshot of the engine's state becomes what the tray shows, how that reaches the
 * platform tray, and how the tray icon is drawn. tray_shown turns a Snapshot into a TrayShown:
 * status line, detail line, toggle label, look and whether the toggle is enabled. The engine
 * fixture runs passes against a scripted tool to see what the tray ends up showing after status
 * calls fail. TrayItems sits between numbered Snapshot copies and a TrayView: it forwards only the
 * items that changed and ignores a copy numbered below one already shown. tray_icon_rgba draws the
 * RGBA image for each look and each panel size.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fixture.h"

namespace tavilon {

// Lets gtest print a whole TrayShown when an EXPECT_EQ on two of them fails. The look is cast to
// int because the enum has no printer of its own.
void PrintTo(const TrayShown& shown, std::ostream* os) {
  *os << "{" << shown.status << " | " << shown.detail << " | " << shown.toggle << " | look "
      << static_cast<int>(shown.look) << (shown.enabled ? " | enabled}" : " | disabled}");
}

namespace {

// Tailscale installed and running, every other field at its default, so each case below states
// only what sets it apart.
Snapshot running() {
  Snapshot s;
  s.tailscale.installed = true;
  s.tailscale.running = true;
  return s;
}

// A gateway entry with only its name set, which is what the toggle label and the connected status
// read.
GatewayEntry gateway(const char* name) {
  GatewayEntry g;
  g.name = name;
  return g;
}

// Each case is checked field by field with its description attached, so a failure names both the
// case and the one field that differs.
TEST(TrayShownTest, DecisionTable) {
  struct Case {
    const char* what;
    Snapshot s;
    TrayShown want;
  };
  std::vector<Case> cases;
  {
    // An unknown tool state comes before everything else: host mode and a busy text are both set
    // here, yet the status is "Starting…" and the toggle is disabled.
    Snapshot s;
    s.tailscale.unknown = true;
    s.mode = Mode::kHost;
    s.busy = "Connecting…";
    cases.push_back({"before a pass has looked for the tool, the menu as built",
                     s,
                     {"Starting\u2026", "", "Connect", TrayLook::kOff, false}});
  }
  {
    // installed defaults to false, so this case shows that the not-installed sentence replaces
    // both the host mode and the busy text.
    Snapshot s;
    s.mode = Mode::kHost;
    s.busy = "Connecting…";
    cases.push_back({"not installed wins",
                     s,
                     {"Tailscale isn't installed", "Open Tavilon to set it up", "Connect",
                      TrayLook::kAttention, false}});
  }
  {
    Snapshot s;
    s.tailscale.installed = true;
    cases.push_back({"not running",
                     s,
                     {"Tailscale isn't running", "", "Connect", TrayLook::kAttention, false}});
  }
  {
    // When the tool's answer can't be read, its error sentence becomes the status word for word,
    // with the attention look and a disabled toggle.
    Snapshot s;
    s.tailscale.installed = true;
    s.tailscale.unreadable = true;
    s.tailscale.error = "Couldn't read Tailscale's answer: too large";
    s.mode = Mode::kHost;
    cases.push_back({"its answer unreadable: it runs, and the sentence says why",
                     s,
                     {"Couldn't read Tailscale's answer: too large", "", "Connect",
                      TrayLook::kAttention, false}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    cases.push_back({"host off", s, {"Not sharing", "", "Start sharing", TrayLook::kOff, true}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    s.host.state = HostState::kStarting;
    cases.push_back({"host starting",
                     s,
                     {"Starting gateway\u2026", "", "Stop sharing", TrayLook::kBusy, true}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    s.host.state = HostState::kOnline;
    // Three devices with two online give the detail "2 device(s) online"; the offline one is not
    // counted.
    for (bool online : {true, false, true}) {
      Device d;
      d.online = online;
      s.devices.push_back(d);
    }
    cases.push_back({"host online",
                     s,
                     {"Gateway online", "2 device(s) online in your tailnet", "Stop sharing",
                      TrayLook::kOn, true}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    s.host.state = HostState::kAwaitingApproval;
    // The awaiting-approval look stays kBusy, and the busy text only disables the toggle.
    s.busy = "Stopping…";
    cases.push_back({"host awaiting, busy",
                     s,
                     {"Waiting for approval", "", "Stop sharing", TrayLook::kBusy, false}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    // With no message, attention falls back to "Needs attention"; the next case shows that a
    // message replaces it.
    s.host.state = HostState::kNeedsAttention;
    cases.push_back({"host attention without message",
                     s,
                     {"Needs attention", "", "Stop sharing", TrayLook::kAttention, true}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kHost;
    s.host.state = HostState::kNeedsAttention;
    s.host.message = "Tailscale is turned off.";
    cases.push_back({"host attention with message",
                     s,
                     {"Tailscale is turned off.", "", "Stop sharing", TrayLook::kAttention, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kConnecting;
    s.client.gateway = gateway("nas");
    cases.push_back(
        {"connecting", s, {"Connecting\u2026", "", "Disconnect", TrayLook::kBusy, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kConnected;
    s.client.gateway = gateway("nas");
    // 23.4 ms is shown rounded to a whole number, "23 ms", after the word "Relayed" because direct
    // is false.
    s.client.latency_ms = 23.4;
    s.client.direct = false;
    cases.push_back({"connected relayed",
                     s,
                     {"Connected · nas", "Relayed · 23 ms", "Disconnect", TrayLook::kOn, true}});
  }
  {
    Snapshot s = running();
    s.mode = Mode::kClient;
    s.client.state = ClientState::kConnected;
    // 12.5 becomes 12, not 13, so a half rounds to the even neighbour. With no gateway set, the
    // status keeps its separator and ends in an empty name.
    s.client.latency_ms = 12.5;
    s.client.direct = true;
    cases.push_back({"connected, no gateway, half to even",
                     s,
                     {"Connected · ", "Direct · 12 ms", "Disconnect", TrayLook::kOn, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kConnected;
    s.client.gateway = gateway("nas");
    // latency_ms is left unset, so the detail line stays empty rather than showing a route word
    // alone.
    cases.push_back({"connected without latency",
                     s,
                     {"Connected · nas", "", "Disconnect", TrayLook::kOn, true}});
  }
  {
    Snapshot s = running();
    cases.push_back({"disconnected, none chosen",
                     s,
                     {"Not connected", "", "Choose a gateway…", TrayLook::kOff, true}});
  }
  {
    // With a gateway chosen, the disconnected toggle names it ("Connect to nas") instead of asking
    // the user to choose one.
    Snapshot s = running();
    s.client.gateway = gateway("nas");
    cases.push_back(
        {"disconnected, chosen", s, {"Not connected", "", "Connect to nas", TrayLook::kOff, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kNeedsAttention;
    cases.push_back({"client attention",
                     s,
                     {"Needs attention", "", "Choose a gateway…", TrayLook::kAttention, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kNeedsAttention;
    s.client.gateway = gateway("nas");
    s.client.message = "Sign in to Tailscale to connect.";
    cases.push_back(
        {"client attention with message, chosen",
         s,
         {"Sign in to Tailscale to connect.", "", "Connect to nas", TrayLook::kAttention, true}});
  }
  // Both backend states count as signed out: with a gateway chosen, the toggle reads "Connect to
  // nas" but is disabled.
  for (const char* backend : {"NeedsLogin", "NoState"}) {
    Snapshot s = running();
    s.tailscale.backend_state = backend;
    s.client.state = ClientState::kNeedsAttention;
    s.client.gateway = gateway("nas");
    s.client.message = "Sign in to Tailscale to connect.";
    cases.push_back(
        {"signed out, chosen: nothing to connect with until the sign-in",
         s,
         {"Sign in to Tailscale to connect.", "", "Connect to nas", TrayLook::kAttention, false}});
  }
  {
    // Signed out with no gateway chosen keeps the toggle enabled, because its label is "Choose a
    // gateway…" instead of a connect.
    Snapshot s = running();
    s.tailscale.backend_state = "NeedsLogin";
    s.client.state = ClientState::kNeedsAttention;
    s.client.message = "Sign in to Tailscale to connect.";
    cases.push_back({"signed out, none chosen: choosing opens the window, which asks for it",
                     s,
                     {"Sign in to Tailscale to connect.", "", "Choose a gateway…",
                      TrayLook::kAttention, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kGatewayOffline;
    s.client.gateway = gateway("nas");
    // Unlike an attention state, the gateway-offline status ignores the message and shows its own
    // fixed words.
    s.client.message = "The gateway is offline. Tavilon connects as soon as it's back.";
    cases.push_back(
        {"gateway offline", s, {"Gateway offline", "", "Disconnect", TrayLook::kAttention, true}});
  }
  {
    Snapshot s = running();
    s.client.state = ClientState::kFallback;
    cases.push_back(
        {"fallback",
         s,
         {"Gateway offline · using local internet", "", "Disconnect", TrayLook::kAttention, true}});
  }
  // Runs every case against tray_shown alone; no engine or view is involved.
  for (const Case& c : cases) {
    const TrayShown got = tray_shown(c.s);
    EXPECT_EQ(got.status, c.want.status) << c.what;
    EXPECT_EQ(got.detail, c.want.detail) << c.what;
    EXPECT_EQ(got.toggle, c.want.toggle) << c.what;
    EXPECT_EQ(got.look, c.want.look) << c.what;
    EXPECT_EQ(got.enabled, c.want.enabled) << c.what;
  }
}

// What the tray shows once passes could not read the status, in the middle of a session: a
// Tailscale that refused the call is not running; one that took it and did not answer in time
// runs, and once it was late twice in a row the tray says what happened instead.
class TrayAfterAFailedStatusTest : public test::EngineFixture {};

// With the last ping's result.
const TrayShown kConnectedToFrankfurt = {"Connected \u00b7 gateway-frankfurt",
                                         "Relayed \u00b7 34 ms", "Disconnect", TrayLook::kOn, true};

// Each row runs on the same connected session. It first restores a good status and the normal
// limit, then asserts the connected tray, so rows don't leak into each other.
TEST_F(TrayAfterAFailedStatusTest, SaysWhyTheStatusWasNotRead) {
  // The "hang" knob makes the status call take longer than a 1 s limit. One such pass keeps the
  // last tray; two or more in a row show the sentence below.
  const test::Json late = {{"hang", true}};
  // The sentence carries the 1 s limit set for these rows and the command that was run.
  const TrayShown said = {"Tailscale did not answer within 1s (tailscale status --json)", "",
                          "Connect", TrayLook::kAttention, false};
  const struct {
    const char* why;
    test::Json knobs;
    std::chrono::seconds limit;
    int passes;
    TrayShown want;
  } rows[] = {
      {"refused",
       {{"exit_code", 1},
        {"stdout", ""},
        {"stderr", "failed to connect to local tailscaled; it doesn't appear to be running"}},
       kStatusLimit,
       1,
       {"Tailscale isn't running", "", "Connect", TrayLook::kAttention, false}},
      {"taken, but not answered in time once: the last state stands", late, std::chrono::seconds(1),
       1, kConnectedToFrankfurt},
      {"taken, but not answered in time twice in a row", late, std::chrono::seconds(1), 2, said},
      {"and more", late, std::chrono::seconds(1), 3, said},
      {"answered, cut short once: the last state stands",
       {{"stdout", "{\"Version\": "}},
       kStatusLimit,
       1,
       kConnectedToFrankfurt},
  };
  connected_client();
  for (const auto& row : rows) {
    // Knobs set for the previous row are cleared before the reset pass, or that pass would fail
    // too.
    tool.clear_knobs("status");
    engine->status_limit = kStatusLimit;
    next();
    ASSERT_EQ(tray_shown(shell->trays().back()), kConnectedToFrankfurt) << row.why;
    tool.knob("status", row.knobs);
    engine->status_limit = row.limit;
    // Counts consecutive passes: "and more" shows that a third late pass keeps the same sentence.
    for (int pass = 0; pass < row.passes; ++pass) next();
    EXPECT_EQ(tray_shown(shell->trays().back()), row.want) << row.why;
  }
}

// A Tailscale late every other status: the tray never changes, and nothing is logged.
TEST_F(TrayAfterAFailedStatusTest, ALateStatusNowAndThenChangesNothing) {
  connected_client();
  // shown_before is taken after these calls, so only trays published during the rounds below are
  // checked.
  next();
  settle();
  const size_t shown_before = shell->trays().size();
  engine->status_limit = std::chrono::seconds(1);
  // Late and answered passes alternate, so no two late passes are ever consecutive.
  for (int round = 0; round < 3; ++round) {
    tool.knob("status", {{"hang", true}});
    next();
    tool.clear_knobs("status");
    next();
  }
  const std::vector<Snapshot> trays = shell->trays();
  // Makes sure the rounds published trays at all, so the loop below can't pass by checking
  // nothing.
  ASSERT_GT(trays.size(), shown_before);
  for (size_t i = shown_before; i < trays.size(); ++i) {
    EXPECT_EQ(tray_shown(trays[i]), kConnectedToFrankfurt) << i;
  }
  EXPECT_EQ(new_log(), std::vector<test::LogLine>{});
}

// Records each TrayView call as one string, in call order, so a test can compare the exact
// sequence of calls the tray received.
class RecordingView : public TrayView {
 public:
  void set_item_text(const char* id, const std::string& text) override {
    calls.push_back(std::string(id) + "=" + text);
  }
  void set_toggle_enabled(bool enabled) override {
    calls.push_back(enabled ? "enabled" : "disabled");
  }
  void set_look(TrayLook look) override {
    calls.push_back("look=" + std::to_string(static_cast<int>(look)));
  }
  void set_tooltip(const std::string& text) override { calls.push_back("tooltip=" + text); }
  std::vector<std::string> calls;
};

// The first update sets every item. The same Snapshot under a new number sends nothing. A change
// to busy alone rewrites the texts and tooltip, disables the toggle, and sends no look call.
TEST(TrayItemsTest, TouchesTheTrayOnlyForChanges) {
  auto view = std::make_shared<RecordingView>();
  TrayItems items(view);
  Snapshot s = running();
  s.client.state = ClientState::kConnected;
  s.client.gateway = gateway("nas");

  items.update_tray(1, s);
  // "look=1" is kOn cast to int, and the tooltip is "Tavilon · " followed by the status.
  EXPECT_EQ(view->calls,
            (std::vector<std::string>{"status=Connected · nas", "detail=", "toggle=Disconnect",
                                      "enabled", "look=1", "tooltip=Tavilon · Connected · nas"}));
  EXPECT_EQ(items.last_shown()->detail, "");

  view->calls.clear();
  items.update_tray(2, s);
  EXPECT_TRUE(view->calls.empty());

  // busy alone: texts and tooltip again, the toggle disabled, the image left alone.
  s.busy = "Disconnecting…";
  items.update_tray(3, s);
  EXPECT_EQ(view->calls,
            (std::vector<std::string>{"status=Connected · nas", "detail=", "toggle=Disconnect",
                                      "disabled", "tooltip=Tavilon · Connected · nas"}));
}

// Two publishers hand their copies over in the other order than they changed the Snapshot:
// the later change stays shown.
TEST(TrayItemsTest, ACopyThatComesLateChangesNothing) {
  auto view = std::make_shared<RecordingView>();
  TrayItems items(view);
  Snapshot older = running();
  older.busy = "Connecting…";
  Snapshot newer = running();
  newer.client.state = ClientState::kConnected;
  newer.client.gateway = gateway("nas");

  items.update_tray(8, newer);
  view->calls.clear();
  // 7 is below the 8 already shown, so this copy sends no calls and last_shown stays the newer
  // one.
  items.update_tray(7, older);
  EXPECT_TRUE(view->calls.empty());
  EXPECT_EQ(items.last_shown(), tray_shown(newer));
  // What comes after the newer one is shown again.
  items.update_tray(9, older);
  EXPECT_EQ(items.last_shown(), tray_shown(older));
}

// Each size a panel may ask for is drawn at that size, not scaled from the icon's own: the
// rounded square fills it, its corners clear and its middle solid, in the look's colour.
TEST(TrayIconTest, EachSizeIsDrawnWhole) {
  // The icon drawn at its own size, compared below with the kTrayIconSize rendering.
  const auto own = tray_icon_rgba(TrayLook::kOn);
  for (const int n : kTrayIconSizes) {
    const auto image = tray_icon_rgba(TrayLook::kOn, n);
    // n*n RGBA pixels of 4 bytes each; alpha is byte 3 of each pixel.
    ASSERT_EQ(image.size(), static_cast<size_t>(n) * n * 4) << n;
    const auto alpha = [&](int x, int y) {
      return image[(static_cast<size_t>(y) * n + x) * 4 + 3];
    };
    // Corners are transparent while the middle of each edge is opaque, so the rounded square
    // reaches the image edges.
    EXPECT_EQ(alpha(0, 0), 0) << n;
    EXPECT_EQ(alpha(n - 1, n - 1), 0) << n;
    EXPECT_EQ(alpha(n / 2, n - 1), 255) << n;
    EXPECT_EQ(alpha(n - 1, n / 2), 255) << n;
    // The green of the on look, where the route does not run (the lower right).
    const size_t green = ((static_cast<size_t>(n) * 3 / 4) * n + n * 3 / 4) * 4;
    EXPECT_LT(image[green], image[green + 1]) << n;
    if (n == kTrayIconSize) {
      EXPECT_EQ(image, own);
    }
  }
}

// Renders the four looks at the default size of 32 px. Each must have a transparent top-left
// corner and an opaque centre, and all 6 pairs of looks must differ.
TEST(TrayIconTest, LooksDifferAndCornersAreTransparent) {
  std::vector<std::vector<uint8_t>> images;
  for (int look = 0; look < 4; ++look) {
    images.push_back(tray_icon_rgba(static_cast<TrayLook>(look)));
    ASSERT_EQ(images.back().size(), 32u * 32u * 4u);
    EXPECT_EQ(images.back()[3], 0) << "top-left corner of look " << look;
    // Pixel (16, 16) of a 32-wide image: (16*32+16)*4 = 2112.
    const size_t centre = (16 * 32 + 16) * 4;
    EXPECT_EQ(images.back()[centre + 3], 255) << "centre of look " << look;
  }
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(images[a], images[b]) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace tavilon
