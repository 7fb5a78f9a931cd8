#include "app/services.h"

namespace tavilon {

std::shared_ptr<Services> make_program_services() { return make_null_services(); }

}  // namespace tavilon
