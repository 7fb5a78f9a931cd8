// How often the engine acts on its own, how long it waits, and how long its quiet windows last:
// every period of the monitor and the state machines, in one place.
#pragma once

#include <chrono>

namespace tavilon::periods {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The monitor's wait between passes, inside and outside a quiet window.
inline constexpr milliseconds kQuietPass{1200};
inline constexpr seconds kPass{4};

// Automatic start-up of Tailscale after the program starts.
inline constexpr seconds kStartWindow{180};

// Least time between two automatic actions of one kind. The option changes share one stamp
// (see Stamp::kAutoSet), so these are their periods after any automatic change.
inline constexpr seconds kHostAutoUp{60};
inline constexpr seconds kClientAutoUp{30};
inline constexpr seconds kAdvertise{15};
inline constexpr seconds kReconnect{8};
inline constexpr seconds kFallBack{10};
inline constexpr seconds kLanRepair{60};

// Keep-awake that the system refused is asked for again after this, while sharing goes on.
// Idle sleep comes after many minutes, so a minute loses nothing, and a refusal that stands
// (a policy) is not asked for at every pass.
inline constexpr seconds kKeepAwakeRetry{60};

// The slow refreshes after each pass.
inline constexpr seconds kVpnScan{30};
inline constexpr seconds kPolicyRead{300};
inline constexpr seconds kAdminFetch{60};
inline constexpr seconds kPing{15};

// The public address: looked up again when older than this, after a pause on a new route,
// and after a failure sooner on a new route than on the same one.
inline constexpr milliseconds kPublicIpStale{1'800'000};
inline constexpr milliseconds kRouteSettle{1500};
inline constexpr seconds kPublicIpRetryNewRoute{30};
inline constexpr minutes kPublicIpRetry{30};

// The sign-in expiry warning starts this many whole days before the expiry.
inline constexpr days kKeyExpiryWarning{8};

// A sign-in child whose outputs have both ended is exiting; its exit code tells a refusal from
// a sign-in under way. An exiting process is gone within milliseconds even on a loaded machine,
// so this is ample, and short enough that a child lingering with its outputs closed (taken as
// still signing in) holds up the reply only briefly.
inline constexpr seconds kSignInExitAfterOutput{5};

// Sleep seen between two passes: the wall clock ran ahead of the monotonic one, a pass came
// late, or the boot clock ran ahead.
inline constexpr seconds kWallJumpLimit{20};
inline constexpr seconds kGapLimit{24};
inline constexpr seconds kAsleepLimit{20};

// Quiet windows: changes the program itself just made are not read as changes made outside it.
inline constexpr seconds kQuietAfterStart{15};  // connecting, or starting to share
inline constexpr seconds kQuietAfterStop{8};    // disconnecting, or stopping sharing
inline constexpr seconds kQuietAfterModeSwitch{10};
inline constexpr seconds kQuietAfterTailscaleStart{20};
inline constexpr seconds kQuietAfterNetworkChange{20};
inline constexpr seconds kQuietAfterWake{30};
inline constexpr seconds kQuietAfterSignIn{120};
inline constexpr seconds kQuietAfterInstall{300};

}  // namespace tavilon::periods
