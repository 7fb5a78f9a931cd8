/*
 * Builds the Services the engine runs against in the real program. Each call is passed straight to
 * the matching free function. The API options and public-address sources are fixed at
 * construction, and one network reader is kept for the object's life. The admin API is handed out
 * as a new object per token, wrapping the ApiClient built from that token.
 */
#include "app/services.h"

#include "api/api.h"
#include "api/token_store.h"
#include "diagnostics/diagnostics.h"
#include "vpn/vpn.h"

namespace tavilon {

namespace {

// Adapts an ApiClient to the AdminApi interface; it owns the client and lists devices through it.
class ProgramAdminApi : public AdminApi {
 public:
  explicit ProgramAdminApi(ApiClient client) : client_(std::move(client)) {}
  Result<std::vector<ApiDevice>> list_devices() override { return tavilon::list_devices(client_); }

 private:
  ApiClient client_;
};

// The real neighbours: the other-VPN scan, the network reader, the public address lookup,
// the token in the system keyring and the administration API.
class ProgramServices : public Services {
 public:
  ProgramServices(ApiClientOptions api, PublicIpSources public_ip)
      : api_(std::move(api)), public_ip_(std::move(public_ip)) {}

  std::vector<Conflict> detect_conflicts(const std::vector<std::string>& ips) override {
    return tavilon::detect_conflicts(ips);
  }
  NetworkInfo read_network_info(const std::vector<std::string>& ips) override {
    return network_.read(ips);
  }
  std::optional<PublicIp> lookup_public_ip() override {
    return tavilon::lookup_public_ip(public_ip_);
  }
  std::optional<std::string> load_api_token() override { return tavilon::load_api_token(); }
  std::unique_ptr<AdminApi> new_api_client(const std::string& token) override {
    auto client = tavilon::new_api_client(token, api_);
    // A token that no client can be built from gives a null pointer, so callers must check before
    // use.
    if (!client.ok()) return nullptr;
    return std::make_unique<ProgramAdminApi>(std::move(*client));
  }

 private:
  const ApiClientOptions api_;
  const PublicIpSources public_ip_;
  NetworkInfoReader network_;
};

}  // namespace

std::shared_ptr<Services> make_program_services(ApiClientOptions api, PublicIpSources public_ip) {
  return std::make_shared<ProgramServices>(std::move(api), std::move(public_ip));
}

}  // namespace tavilon
