// The neighbouring services the running program gives its engine.
#pragma once

#include <memory>

#include "diagnostics/diagnostics.h"
#include "engine/neighbours.h"

namespace tavilon {

std::shared_ptr<Services> make_program_services(ApiClientOptions api = {},
                                                PublicIpSources public_ip = {});

}  // namespace tavilon
