#pragma once
// The media tests' bed: the application's route table over a real hub,
// capture and virtual display (on whichever platform backend the program
// links), and a phone's "/ws" connection. Shared by the tests and the
// benchmarks.

#include <chrono>
#include <string>

#include "server/auth.h"
#include "support/app_bed.h"
#include "support/ws_page.h"

namespace mediatest {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using rt::Json;

using Bed = testsupport::AppBed;

// A phone's "/ws" connection, blocking, every read bounded.
class Phone : public testsupport::WsPage {
 public:
  explicit Phone(std::uint16_t port) : WsPage(port, Bed::current_key()) {}
  // The next message of this type (other types are skipped); null when none
  // came within `limit`.
  Json next_of(const std::string& type, std::chrono::steady_clock::duration limit = 20s) {
    return next_of_skipping(type, limit);
  }
};

}  // namespace mediatest
