// The neighbouring services the running program gives its engine.
#pragma once

#include <memory>

#include "engine/services.h"

namespace tavilon {

std::shared_ptr<Services> make_program_services(ApiClientOptions api = {});

}  // namespace tavilon
