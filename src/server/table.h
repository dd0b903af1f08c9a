#pragma once
// The application's route table, in registration order.

#include <vector>

#include "server/routes.h"

namespace server {

std::vector<Route> app_routes();

}  // namespace server
