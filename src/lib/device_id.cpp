/*
 * Returns a failure on every call, so callers always take their error path.
 */
#include "device_id.hpp"

namespace korvel {

Result<std::string> get_device_id() { return fail("Failed to get device ID: not implemented yet"); }

}  // namespace korvel
