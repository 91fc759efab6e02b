// The dashboard: GET "/" answers its page, GET "/ui/<name>" each of its
// other files (script, style, icon), all compiled into the program
// (ui_files.h); any other "/ui/" name gets 404 as every unknown path does.
// The page reads the JSON routes of the same port with GET and posts only
// "confirm now"; its answers forbid framing, caching and anything not
// served by this port (Content-Security-Policy default-src 'self', so no
// inline script or style either). The routes are pure; any thread.
#pragma once

#include <string_view>

#include "service/control/control_server.h"

// "text/javascript; charset=utf-8" for "app.js": by the name's extension,
// "application/octet-stream" for one the dashboard does not use.
std::string_view DashboardContentType(std::string_view name);

// The answer for one embedded file, with the dashboard's header lines.
ControlResponse DashboardFileResponse(std::string_view bytes, std::string_view name);

// Adds "/" and one "/ui/<name>" route per embedded file but the page.
void AddDashboardRoutes(ControlServer& server);
