/*
 * A Services that finds nothing: no conflicts, empty network info, and no public address, API
 * token or admin client, so callers get empty answers without touching the system or network;
 * make_null_services hands one out shared.
 */
#include "engine/services.h"

namespace tavilon {
namespace {

class NullServices final : public Services {
 public:
  std::vector<Conflict> detect_conflicts(const std::vector<std::string>&) override { return {}; }
  NetworkInfo read_network_info(const std::vector<std::string>&) override { return {}; }
  std::optional<PublicIp> lookup_public_ip() override { return std::nullopt; }
  std::optional<std::string> load_api_token() override { return std::nullopt; }
  std::unique_ptr<AdminApi> new_api_client(const std::string&) override { return nullptr; }
};

}  // namespace

std::shared_ptr<Services> make_null_services() { return std::make_shared<NullServices>(); }

}  // namespace tavilon
