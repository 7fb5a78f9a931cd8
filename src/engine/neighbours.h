// What the engine needs of its neighbours: the other-VPN scan, the network reader, the public
// address lookup and the administration API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "records/result.h"
#include "records/snapshot.h"

namespace tavilon {

// A client of the administration API, held for one fetch.
class AdminApi {
 public:
  virtual ~AdminApi() = default;
  // The tailnet's devices, or one sentence that explains the failure.
  virtual Result<std::vector<ApiDevice>> list_devices() = 0;
};

class Services {
 public:
  virtual ~Services() = default;

  // Other VPN products in the way, blocking first; empty when the scan fails.
  virtual std::vector<Conflict> detect_conflicts(const std::vector<std::string>& tailscale_ips) = 0;
  // The interface of the default route; empty when there is none.
  virtual NetworkInfo read_network_info(const std::vector<std::string>& tailscale_ips) = 0;
  // None when no lookup service answers usably.
  virtual std::optional<PublicIp> lookup_public_ip() = 0;
  // The stored API token; none when there is none or it is blank.
  virtual std::optional<std::string> load_api_token() = 0;
  // Null when the client cannot be built.
  virtual std::unique_ptr<AdminApi> new_api_client(const std::string& token) = 0;
};

}  // namespace tavilon
