#pragma once

#include <filesystem>

#include "api/settings.hpp"
#include "http/app.hpp"

namespace vz::api {

// The one HTTP application of the process, built on first use and kept for
// the life of the process: metadata, CORS, the routers in their fixed order,
// the root and health endpoints, and the front end when it is present. The
// settings of the first call are the ones used.
http::App& create_app(const ServiceSettings& settings);

// Builds a fresh application from `settings` (tests build several). Plug-in
// discovery and the process-wide objects the settings configure are set up
// by the first application built.
std::unique_ptr<http::App> build_app(const ServiceSettings& settings = {});

// Where the built front end is looked for.
std::filesystem::path locate_frontend();

}  // namespace vz::api
