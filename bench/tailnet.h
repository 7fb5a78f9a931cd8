// A tailnet of any size for the fake tool, as the benchmarks that run a whole pass use it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/state.h"
#include "records/settings.h"
#include "support/fake_tool.h"

namespace tavilon::bench {

// The default tailnet grown to `peers` peers: its online gateway first, then every seventh
// peer an exit node with a location, every third offline, a few names beyond ASCII. The fake
// fills in the keys a real peer carries.
inline test::Json big_tailnet(int peers) {
  test::Json state = test::default_tailnet();
  test::Json list = test::Json::array();
  list.push_back(state["peers"][0]);
  for (int i = 1; i < peers; ++i) {
    const bool offers = i % 7 == 0;
    const std::string id = "nPeer" + std::to_string(i) + "CNTRL";
    std::string host = (offers ? "gw-" : "host-") + std::to_string(i);
    if (i % 50 == 0) host = "Büro-Ölmühle-" + std::to_string(i);
    const std::string ip = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250);
    test::Json peer =
        test::make_peer(test::FakeNode{id.c_str(), host.c_str(), ip.c_str()}, offers, i % 3 != 0);
    peer["OS"] = i % 4 == 0 ? "windows" : "linux";
    if (offers) {
      peer["Location"] = {{"Country", "Germany"}, {"CountryCode", "DE"}, {"City", "Frankfurt"},
                          {"CityCode", "FRA"},    {"Latitude", 50.11},   {"Longitude", 8.68},
                          {"Priority", 100}};
    }
    list.push_back(std::move(peer));
  }
  state["peers"] = std::move(list);
  return state;
}

// The stored settings of a user who chose the tailnet's online gateway in client mode and left
// it connected, as the benchmarks that run a whole pass start from.
inline void choose_online_gateway(Engine& engine) {
  Settings s = engine.db->load_settings();
  s.mode = Mode::kClient;
  s.gateway_id = test::kOnlineGateway.id;
  s.gateway_name = test::kOnlineGateway.host_name;
  s.want_connected = true;
  if (auto saved = engine.db->write_settings(s); !saved) throw std::runtime_error(saved.error());
}

}  // namespace tavilon::bench
