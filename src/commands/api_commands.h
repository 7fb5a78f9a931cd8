// The commands that use the Tailscale administration API: save the access token after it has
// proved itself, remove it, list the tailnet's devices, and act on one device.
#pragma once

#include <memory>
#include <string>

#include "api/api.h"
#include "commands/dispatcher.h"
#include "platform/credential_store.h"

namespace tavilon {

// Where the token lives and where the API answers. The program uses the system keyring and
// the official address; tests pass their own.
struct ApiAccess {
  std::shared_ptr<CredentialStore> store;
  ApiClientOptions options;
};

// Replies with the number of devices the token can see.
CommandReply cmd_set_api_key(Engine& engine, const ApiAccess& access, const std::string& key);
// Replies with the device list; keeps a copy for the engine.
CommandReply cmd_admin_devices(Engine& engine, const ApiAccess& access);
CommandReply cmd_device_action(Engine& engine, const ApiAccess& access, const std::string& node_id,
                               const std::string& action);
CommandReply cmd_clear_api_key(Engine& engine, const ApiAccess& access);

// Deletes the stored token (none stored counts as deleted), forgets the cached device list,
// logs and publishes `hasApiKey` false. On failure nothing else changes.
Result<void> remove_api_token(Engine& engine, CredentialStore& store);

}  // namespace tavilon
