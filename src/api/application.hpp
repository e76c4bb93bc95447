#pragma once

#include <filesystem>

#include "http/app.hpp"

namespace vz::api {

// The one HTTP application of the process, built on first use and kept for
// the life of the process: metadata, CORS, the routers in their fixed order,
// the root and health endpoints, and the front end when it is present.
http::App& create_app();

// Builds a fresh application (tests use this to read settings anew).
std::unique_ptr<http::App> build_app();

// Where the built front end is looked for.
std::filesystem::path locate_frontend();

}  // namespace vz::api
