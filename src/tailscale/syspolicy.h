// The organization's system policies as the tool reports them.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

// The most settings a policy list may hold: Tailscale has about 60. A longer list is refused
// with kTooManyPolicies, never kept in part: the part left out could hold the one restriction
// that counts.
inline constexpr size_t kMostPolicies = 256;
// The longest policy name and origin: Tailscale's own words, its longest name some 40 bytes. A
// longer one is no list of Tailscale's, and refuses it with kPolicyNameTooLong.
inline constexpr size_t kMostPolicyNameBytes = 128;
// The longest policy value kept whole: values are words, node IDs, addresses, URLs, an
// organization's name or caption. A longer one is the organization's own, so it does not
// blank the list: it is kept cut, ending in "…", to be shown, and drives no field, as a cut
// node ID or address is no node's.
inline constexpr size_t kMostPolicyValueBytes = 4096;

inline constexpr std::string_view kTooManyPolicies =
    "Tailscale's policy list holds more than 256 settings, more than it has";
inline constexpr std::string_view kPolicyNameTooLong =
    "Tailscale's policy list holds a name of more than 128 bytes, longer than any it has";

// Policies from the standard output of `syspolicy list --json`, read from its first "{":
// "no policy output" when there is none, the JSON reader's message when it is not JSON, the
// default Policies when it has no "Settings" object, kTooManyPolicies or kPolicyNameTooLong.
Result<Policies> policies_from_output(std::string_view stdout_text);

// Runs `tailscale syspolicy list --json` (8 s). A non-zero exit code fails with the
// extracted error text.
Result<Policies> cli_syspolicy(const std::filesystem::path& tool);

}  // namespace tavilon
